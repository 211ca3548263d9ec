// The service's long-lived background threads as one group: the notification thread, ten async workers, the schedule
// trigger, the backup and restore worker and a poller that wakes a worker for events whose retry time has come.
// None of them has a stop request of its own: the group is stopped by setting the service stop flag first.
#pragma once

#include <array>
#include <future>
#include <memory>
#include <thread>

#include "orvik/threads/annotated_mutex.h"

class AsyncWorker;
class BackupRestoreWorker;
class ScheduleTaskBackupTrigger;

class ThreadManager {
public:
    static constexpr size_t kAsyncWorkers = 10;

    static ThreadManager& instance();

    // Nothing when already started. A thread that cannot be created leaves the group started, so that stopAll
    // joins the threads that were.
    void startAll();
    // Nothing when not started; blocks until the stop flag has ended every thread.
    void stopAll();
    bool isStarted();

    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

private:
    ThreadManager();
    ~ThreadManager();

    static void pollAsyncEvents();

    orvik::threads::Mutex _mutex;
    bool _started ORVIK_GUARDED_BY(_mutex) = false;
    std::future<void> _poller ORVIK_GUARDED_BY(_mutex);
    std::array<std::unique_ptr<AsyncWorker>, kAsyncWorkers> _workers ORVIK_GUARDED_BY(_mutex);
    std::array<std::thread, kAsyncWorkers> _workerThreads ORVIK_GUARDED_BY(_mutex);
    std::unique_ptr<ScheduleTaskBackupTrigger> _trigger ORVIK_GUARDED_BY(_mutex);
    std::thread _triggerThread ORVIK_GUARDED_BY(_mutex);
    std::unique_ptr<BackupRestoreWorker> _backupRestoreWorker ORVIK_GUARDED_BY(_mutex);
    std::thread _backupRestoreThread ORVIK_GUARDED_BY(_mutex);
    std::thread _notificationThread ORVIK_GUARDED_BY(_mutex);
};
