// The queue of backup and restore work: the idle events in id order and the one event the backup/restore worker
// carries out. It picks the next event, delays returned ones by their abort reason, follows the server's running
// tasks, and keeps every queued event as a row of the system database so that the queue survives a restart.
// Lock order: this list's mutex, then the status singleton's, then the system database's.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "records/backup_restore_event.h"
#include "records/running_task.h"

// Why the worker gave an event back; the reason chooses the retry delay.
enum EventAbortReason : int32_t {
    ABORT_REASON_NONE = 0,
    ABORT_REASON_RETRY = 1,
    ABORT_REASON_DISCONNECTED = 2,
    ABORT_REASON_CUSTOM = 3,
    ABORT_REASON_PAUSED = 4,
    ABORT_REASON_DONE = 5,
    ABORT_REASON_RETRY_SHORT = 6,
    ABORT_REASON_RESUME = 7,
    ABORT_REASON_AT_ONCE = 8,
    ABORT_REASON_INCOMPATIBLE_VERSION = 9,
};

// Whether a handler's result ends its event (the row is removed) rather than giving it back.
inline bool endsEvent(int result)
{
    return result == ABORT_REASON_NONE || result == ABORT_REASON_DONE;
}

class BackupRestoreEventList {
public:
    using EventPredicate = std::function<bool(const BackupRestoreEvent&)>;

    static BackupRestoreEventList& getInstance();

    // Loads every stored event; the process uses the one instance of getInstance.
    BackupRestoreEventList();
    BackupRestoreEventList(const BackupRestoreEventList&) = delete;
    BackupRestoreEventList& operator=(const BackupRestoreEventList&) = delete;

    // The event receives its id.
    void addEvent(BackupRestoreEvent& event);
    void removeEvent(const BackupRestoreEvent& event);
    void removeNotRunningEvent(const std::string& taskUuid);
    void removeIdleEvents();
    void removeBackupEvents();
    void clearAllEvents();

    bool popNextEvent(BackupRestoreEvent& event);
    bool peekNextEvent(BackupRestoreEvent& event);
    // The time the event waits for, 0 when it was not the running one.
    uint32_t returnEvent(BackupRestoreEvent event, int32_t abortReason);
    bool resumeBackupEventFromPaused();
    // Every event without a predicate; paused events stay paused. The predicate runs under the list's mutex.
    void resetRetryTime(const EventPredicate& predicate = {});
    // The queued backup event of the task that waits for its retry time becomes due; false when none waits.
    bool takeUpWaitingBackup(const std::string& taskUuid);

    bool getRunningEvent(BackupRestoreEvent& event);
    // An empty uuid matches any task.
    bool hasBackupEvent(const std::string& taskUuid);
    bool isIdle();
    void setRunningTaskId(uint64_t eventId, uint64_t runningTaskId);
    // The running event's finish report went to the server (its `sent_finish`).
    void setRunningFinishSent(uint64_t eventId, const Json::Value& request);
    uint64_t getRunningTaskId();
    void setRunningEventType(uint64_t eventId, int32_t eventType);
    int32_t getRunningEventType();
    bool isRunningTaskRunning();
    bool isRunningTaskCanceling();
    bool isRunningTaskError();
    // The backup window has closed while a backup runs.
    bool isBackupEventRunning();

    void setRetryIntervalShort(int32_t seconds);
    void setRetryIntervalMedium(int32_t seconds);
    void setRetryIntervalLong(int32_t seconds);
    void setRetryIntervalVeryLong(int32_t seconds);

    // The server's running tasks, in its order. An event whose finish went to the server is no cancel when the server
    // no longer lists its task: the server took that finish, or its answer to the same report decides.
    void updateRunningTaskStatus(const std::vector<RunningTaskInfo>& tasks);
    bool isRunningTaskStatusChanged(const std::vector<RunningTaskInfo>& tasks);

private:
    void addEventInternal(BackupRestoreEvent& event) ORVIK_REQUIRES(_mutex);
    void removeEventInternal(const BackupRestoreEvent& event) ORVIK_REQUIRES(_mutex);
    bool takeNextEvent(BackupRestoreEvent& event, bool take) ORVIK_REQUIRES(_mutex);
    uint32_t getNextRetryTime(int32_t abortReason) const ORVIK_REQUIRES(_mutex);
    bool updateRunningEventStatus(const RunningTaskInfo& task) ORVIK_REQUIRES(_mutex);
    void addEventForTask(const RunningTaskInfo& task, const BackupPlan& plan) ORVIK_REQUIRES(_mutex);
    static bool isPreferredEvent(const BackupRestoreEvent& candidate, const BackupRestoreEvent& other);

    orvik::threads::Mutex _mutex;
    uint64_t _nextEventId ORVIK_GUARDED_BY(_mutex) = 1;
    std::list<BackupRestoreEvent> _queue ORVIK_GUARDED_BY(_mutex);
    BackupRestoreEvent _runningEvent ORVIK_GUARDED_BY(_mutex);
    int32_t _retryShort ORVIK_GUARDED_BY(_mutex) = 0;
    int32_t _retryVeryLong ORVIK_GUARDED_BY(_mutex) = 0;
    int32_t _retryMedium ORVIK_GUARDED_BY(_mutex) = 0;
    int32_t _retryLong ORVIK_GUARDED_BY(_mutex) = 0;
};
