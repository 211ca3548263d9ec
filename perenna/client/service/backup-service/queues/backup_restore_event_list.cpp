#include "queues/backup_restore_event_list.h"

#include <algorithm>

#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "queues/worker_wake_up.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"

namespace {

constexpr const char* kComponent = "event_list";

uint32_t nowSeconds()
{
    return static_cast<uint32_t>(orvik::threads::wallClockSeconds());
}

bool isDue(const BackupRestoreEvent& event, uint32_t now)
{
    return event.next_retry_time == 0 || now >= event.next_retry_time;
}

struct SkippedEvent {
    uint64_t id;
    std::string taskUuid;
    int32_t eventType;
};

} // namespace

BackupRestoreEventList& BackupRestoreEventList::getInstance()
{
    static BackupRestoreEventList instance;
    return instance;
}

BackupRestoreEventList::BackupRestoreEventList()
{
    orvik::threads::MutexLock lock(_mutex);
    std::vector<BackupRestoreEvent> stored;
    if (SystemDB::getBackupRestoreEventList(stored) != 0) {
        PERENNA_LOG_WARNING(kComponent, "BackupRestoreEventList SystemDB::getBackupRestoreEventList failed ");
        _queue.assign(stored.begin(), stored.end());
    } else {
        for (const BackupRestoreEvent& event : stored) {
            PERENNA_LOG_INFO(kComponent, "BackupRestoreEventList initial add event: '%s' ", event.toLogText().c_str());
            _queue.push_back(event);
        }
    }
    if (!_queue.empty()) {
        _nextEventId = _queue.back().id + 1;
    }
}

void BackupRestoreEventList::addEventInternal(BackupRestoreEvent& event)
{
    event.id = _nextEventId++;
    PERENNA_LOG_INFO(kComponent, "Add event: %s", event.toLogText().c_str());
    _queue.push_back(event);
    if (SystemDB::addBackupRestoreEvent(event) != 0) {
        PERENNA_LOG_WARNING(kComponent, "SystemDB::addBackupRestoreEvent failed");
    }
}

void BackupRestoreEventList::addEvent(BackupRestoreEvent& event)
{
    const WorkerWakeUp wakeUp;
    orvik::threads::MutexLock lock(_mutex);
    addEventInternal(event);
}

void BackupRestoreEventList::removeEventInternal(const BackupRestoreEvent& event)
{
    if (SystemDB::removeBackupRestoreEvent(event) != 0) {
        PERENNA_LOG_WARNING(kComponent, "removeEventInternal SystemDB::removeBackupRestoreEvent failed ");
    }
    const auto queued =
        std::find_if(_queue.begin(), _queue.end(), [&](const BackupRestoreEvent& e) { return e.id == event.id; });
    if (queued != _queue.end()) {
        PERENNA_LOG_INFO(kComponent, "Remove event: %s", queued->toLogText().c_str());
        _queue.erase(queued);
    } else if (_runningEvent.id == event.id) {
        PERENNA_LOG_INFO(kComponent, "Remove event: %s", _runningEvent.toLogText().c_str());
        _runningEvent.reset();
    }
}

void BackupRestoreEventList::removeEvent(const BackupRestoreEvent& event)
{
    orvik::threads::MutexLock lock(_mutex);
    removeEventInternal(event);
}

void BackupRestoreEventList::removeNotRunningEvent(const std::string& taskUuid)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto found = std::find_if(_queue.begin(), _queue.end(),
                                    [&](const BackupRestoreEvent& e) { return e.task_uuid == taskUuid; });
    if (found == _queue.end() || found->running_task_id != 0) {
        return;
    }
    if (SystemDB::removeBackupRestoreEvent(*found) != 0) {
        PERENNA_LOG_WARNING(kComponent, "removeBackupRestoreEvent failed: %s", found->toLogText().c_str());
        return;
    }
    PERENNA_LOG_INFO(kComponent, "remove event not running: %s", found->toLogText().c_str());
    _queue.erase(found);
}

void BackupRestoreEventList::removeIdleEvents()
{
    orvik::threads::MutexLock lock(_mutex);
    for (const BackupRestoreEvent& event : _queue) {
        if (SystemDB::removeBackupRestoreEvent(event) != 0) {
            PERENNA_LOG_WARNING(kComponent, "remove idle event failed: %llu", (unsigned long long)event.id);
        }
    }
    _queue.clear();
}

void BackupRestoreEventList::removeBackupEvents()
{
    orvik::threads::MutexLock lock(_mutex);
    _queue.remove_if([](const BackupRestoreEvent& event) {
        if (event.event_type != EVENT_TYPE_BACKUP) {
            return false;
        }
        if (SystemDB::removeBackupRestoreEvent(event) != 0) {
            PERENNA_LOG_WARNING(kComponent, "removeEventInternal SystemDB::removeBackupRestoreEvent failed ");
        }
        return true;
    });
}

void BackupRestoreEventList::clearAllEvents()
{
    orvik::threads::MutexLock lock(_mutex);
    _queue.clear();
    _runningEvent.reset();
    if (SystemDB::removeAllBackupRestoreEvent() != 0) {
        PERENNA_LOG_WARNING(kComponent, "clearAllEvents SystemDB::removeAllBackupRestoreEvent failed ");
    }
}

bool BackupRestoreEventList::isPreferredEvent(const BackupRestoreEvent& candidate, const BackupRestoreEvent& other)
{
    const bool candidateWaits = candidate.running_task_status == RUNNING_TASK_STATUS_WAITING ||
                                candidate.running_task_status == RUNNING_TASK_STATUS_PAUSING;
    const int32_t status = other.running_task_status;
    const bool otherActive = status == RUNNING_TASK_STATUS_RUNNING || status == RUNNING_TASK_STATUS_CANCELING ||
                             status == RUNNING_TASK_STATUS_FORCE_STOPPING || status == RUNNING_TASK_STATUS_ERROR;
    return candidateWaits && otherActive;
}

bool BackupRestoreEventList::takeNextEvent(BackupRestoreEvent& event, bool take)
{
    if (_queue.empty()) {
        return false;
    }
    const uint32_t now = nowSeconds();
    std::vector<SkippedEvent> skipped;
    auto candidate = _queue.end();
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
        if (it->event_type == EVENT_TYPE_BACKUP) {
            const auto earlierBackup = std::find_if(
                skipped.begin(), skipped.end(), [](const SkippedEvent& s) { return s.eventType == EVENT_TYPE_BACKUP; });
            if (earlierBackup != skipped.end()) {
                PERENNA_LOG_DEBUG(kComponent,
                                  "exclude backup event(task_uuid: %s) because of previous backup event(task_uuid: "
                                  "%s) has been processing",
                                  it->task_uuid.c_str(), earlierBackup->taskUuid.c_str());
                skipped.push_back({it->id, it->task_uuid, it->event_type});
                continue;
            }
        }
        if (!isDue(*it, now)) {
            skipped.push_back({it->id, it->task_uuid, it->event_type});
            continue;
        }
        // The candidate is the earliest due event unless a later one's server task is already active.
        if (candidate == _queue.end() || isPreferredEvent(*candidate, *it)) {
            candidate = it;
        }
    }
    if (candidate == _queue.end()) {
        return false;
    }
    event = *candidate;
    event.next_retry_time = 0;
    if (take) {
        _queue.erase(candidate);
        _runningEvent = event;
    }
    return true;
}

bool BackupRestoreEventList::popNextEvent(BackupRestoreEvent& event)
{
    orvik::threads::MutexLock lock(_mutex);
    return takeNextEvent(event, true);
}

bool BackupRestoreEventList::peekNextEvent(BackupRestoreEvent& event)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_runningEvent.event_type == EVENT_TYPE_NONE || _runningEvent.event_type == EVENT_TYPE_RESTORE) {
        return takeNextEvent(event, false);
    }
    event = _runningEvent;
    return true;
}

uint32_t BackupRestoreEventList::getNextRetryTime(int32_t abortReason) const
{
    if (abortReason == ABORT_REASON_PAUSED) {
        return kEventPausedRetryTime;
    }
    const uint32_t now = nowSeconds();
    switch (abortReason) {
    case ABORT_REASON_RETRY:
    case ABORT_REASON_RETRY_SHORT:
        return now + static_cast<uint32_t>(_retryShort);
    case ABORT_REASON_CUSTOM:
        return now + static_cast<uint32_t>(_retryMedium);
    case ABORT_REASON_RESUME:
        return now + static_cast<uint32_t>(_retryLong);
    case ABORT_REASON_DISCONNECTED:
    case ABORT_REASON_INCOMPATIBLE_VERSION:
        return now + static_cast<uint32_t>(_retryVeryLong);
    default:
        return now;
    }
}

uint32_t BackupRestoreEventList::returnEvent(BackupRestoreEvent event, int32_t abortReason)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_runningEvent.id != event.id) {
        return 0;
    }
    std::string token = _runningEvent.dedup_stream_token;
    event.next_retry_time = getNextRetryTime(abortReason);
    event.running_task_status = abortReason == ABORT_REASON_DISCONNECTED || abortReason == ABORT_REASON_PAUSED
                                    ? RUNNING_TASK_STATUS_PAUSING
                                    : _runningEvent.running_task_status;
    const auto twin = std::find_if(_queue.begin(), _queue.end(), [&](const BackupRestoreEvent& queued) {
        return queued.running_task_id != 0 && queued.running_task_id == event.running_task_id;
    });
    if (twin != _queue.end()) {
        PERENNA_LOG_INFO(kComponent, "Merge event: %s", twin->toLogText().c_str());
        token = twin->dedup_stream_token;
        event.running_task_status = twin->running_task_status;
        // The twin's row goes too: it would come back as a second event of the task after a restart.
        if (SystemDB::removeBackupRestoreEvent(*twin) != 0) {
            PERENNA_LOG_WARNING(kComponent, "removeEventInternal SystemDB::removeBackupRestoreEvent failed ");
        }
        _queue.erase(twin);
    }
    event.setDedupStreamToken(token);
    PERENNA_LOG_INFO(kComponent, "Return event: %s", event.toLogText().c_str());
    const auto later =
        std::find_if(_queue.begin(), _queue.end(), [&](const BackupRestoreEvent& e) { return e.id > event.id; });
    _queue.insert(later, event);
    _runningEvent.reset();
    return event.next_retry_time;
}

bool BackupRestoreEventList::resumeBackupEventFromPaused()
{
    const WorkerWakeUp wakeUp;
    orvik::threads::MutexLock lock(_mutex);
    const auto paused = std::find_if(_queue.begin(), _queue.end(), [](const BackupRestoreEvent& e) {
        return e.event_type == EVENT_TYPE_BACKUP && e.next_retry_time == kEventPausedRetryTime;
    });
    if (paused == _queue.end()) {
        return false;
    }
    paused->next_retry_time = 0;
    PERENNA_LOG_INFO(kComponent, "resumeBackupEventFromPaused plan_uuid: %s", paused->plan.uuid.c_str());
    return true;
}

void BackupRestoreEventList::resetRetryTime(const EventPredicate& predicate)
{
    const WorkerWakeUp wakeUp;
    orvik::threads::MutexLock lock(_mutex);
    for (BackupRestoreEvent& event : _queue) {
        if ((!predicate || predicate(event)) && event.next_retry_time != kEventPausedRetryTime) {
            event.next_retry_time = 0;
        }
    }
}

bool BackupRestoreEventList::takeUpWaitingBackup(const std::string& taskUuid)
{
    const WorkerWakeUp wakeUp;
    orvik::threads::MutexLock lock(_mutex);
    const uint32_t now = nowSeconds();
    const auto waiting = std::find_if(_queue.begin(), _queue.end(), [&](const BackupRestoreEvent& e) {
        return e.event_type == EVENT_TYPE_BACKUP && e.task_uuid == taskUuid && e.next_retry_time != 0 &&
               e.next_retry_time != kEventPausedRetryTime && now < e.next_retry_time;
    });
    if (waiting == _queue.end()) {
        return false;
    }
    PERENNA_LOG_INFO(kComponent, "Take up waiting event now: %s", waiting->toLogText().c_str());
    waiting->next_retry_time = 0;
    return true;
}

bool BackupRestoreEventList::getRunningEvent(BackupRestoreEvent& event)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_runningEvent.id == 0) {
        return false;
    }
    event = _runningEvent;
    return true;
}

bool BackupRestoreEventList::hasBackupEvent(const std::string& taskUuid)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto matches = [&](const BackupRestoreEvent& e) {
        return e.event_type == EVENT_TYPE_BACKUP && (taskUuid.empty() || e.task_uuid == taskUuid);
    };
    return std::any_of(_queue.begin(), _queue.end(), matches) || matches(_runningEvent);
}

bool BackupRestoreEventList::isIdle()
{
    orvik::threads::MutexLock lock(_mutex);
    return _runningEvent.id == 0 && _runningEvent.event_type == EVENT_TYPE_NONE && _queue.empty();
}

void BackupRestoreEventList::setRunningTaskId(uint64_t eventId, uint64_t runningTaskId)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_runningEvent.id == eventId) {
        _runningEvent.running_task_id = runningTaskId;
    }
}

void BackupRestoreEventList::setRunningFinishSent(uint64_t eventId, const Json::Value& request)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_runningEvent.id == eventId) {
        _runningEvent.sent_finish = request;
    }
}

uint64_t BackupRestoreEventList::getRunningTaskId()
{
    orvik::threads::MutexLock lock(_mutex);
    return _runningEvent.running_task_id;
}

void BackupRestoreEventList::setRunningEventType(uint64_t eventId, int32_t eventType)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_runningEvent.id == eventId) {
        _runningEvent.event_type = eventType;
    }
}

int32_t BackupRestoreEventList::getRunningEventType()
{
    orvik::threads::MutexLock lock(_mutex);
    return _runningEvent.event_type;
}

bool BackupRestoreEventList::isRunningTaskRunning()
{
    orvik::threads::MutexLock lock(_mutex);
    return _runningEvent.running_task_status == RUNNING_TASK_STATUS_RUNNING;
}

bool BackupRestoreEventList::isRunningTaskCanceling()
{
    orvik::threads::MutexLock lock(_mutex);
    return _runningEvent.running_task_status == RUNNING_TASK_STATUS_CANCELING;
}

bool BackupRestoreEventList::isRunningTaskError()
{
    orvik::threads::MutexLock lock(_mutex);
    return _runningEvent.running_task_status == RUNNING_TASK_STATUS_ERROR;
}

bool BackupRestoreEventList::isBackupEventRunning()
{
    // The status singleton's lock is let go before this list's is taken.
    const bool outside = BackupDataManager::getInstance().isOutOfBackupWindow();
    orvik::threads::MutexLock lock(_mutex);
    return _runningEvent.event_type == EVENT_TYPE_BACKUP && outside;
}

void BackupRestoreEventList::setRetryIntervalShort(int32_t seconds)
{
    orvik::threads::MutexLock lock(_mutex);
    _retryShort = seconds;
}

void BackupRestoreEventList::setRetryIntervalMedium(int32_t seconds)
{
    orvik::threads::MutexLock lock(_mutex);
    _retryMedium = seconds;
}

void BackupRestoreEventList::setRetryIntervalLong(int32_t seconds)
{
    orvik::threads::MutexLock lock(_mutex);
    _retryLong = seconds;
}

void BackupRestoreEventList::setRetryIntervalVeryLong(int32_t seconds)
{
    orvik::threads::MutexLock lock(_mutex);
    _retryVeryLong = seconds;
}
