#include "state/backup_data_manager.h"

#include "orvik/threads/wait_clock.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "state/answer_check_runs.h"
#include "state/locked_accessors.h"
#include "state/plan_store_failures.h"
#include "state/service_end.h"
#include "system-db/system_db.h"

using orvik::threads::MutexLock;

// The members read and written alone.
PERENNA_LOCKED_SETTER(BackupDataManager, const Json::Value&, setStatusDetail, _statusDetail)
PERENNA_LOCKED_GETTER(BackupDataManager, int, getStopReason, _stopReason)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, bool, bool, isAbnormalExit, setAbnormalExit, _abnormalExit)
PERENNA_LOCKED_SETTER(BackupDataManager, uint64_t, setDeltaUpload, _deltaUpload)
PERENNA_LOCKED_SETTER(BackupDataManager, uint64_t, setStartTime, _startTime)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, LastBackupResult, const LastBackupResult&, getLastBackupResult,
                         setLastBackupResult, _lastBackupResult)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, bool, bool, isRunningTaskUpdated, setRunningTaskUpdated,
                         _runningTaskUpdated)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, bool, bool, isTaskUpdated, setTaskUpdated, _taskUpdated)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, bool, bool, isBackedUp, setBackedUp, _backedUp)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, bool, bool, isAgentUpdating, setAgentUpdating, _agentUpdating)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, bool, bool, isOutOfBackupWindow, setOutOfBackupWindow, _outOfBackupWindow)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, int64_t, int64_t, getTimeOffset, setTimeOffset, _timeOffset)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, int64_t, int64_t, getBillingInfoTime, setBillingInfoTime, _billingInfoTime)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, std::string, const std::string&, getDeviceUuid, setDeviceUuid, _machineUuid)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, std::string, const std::string&, getDeviceId, setDeviceId, _deviceId)
PERENNA_LOCKED_ACCESSORS(BackupDataManager, orvik::SwiftInfo, const orvik::SwiftInfo&, getSwiftInfo, setSwiftInfo,
                         _swiftInfo)

BackupDataManager& BackupDataManager::getInstance()
{
    static BackupDataManager manager;
    return manager;
}

BackupDataManager::BackupDataManager()
{
    reset();
}

void BackupDataManager::getStatus(int& code, Json::Value& detail)
{
    MutexLock lock(_mutex);
    code = _statusCode;
    detail = _statusDetail;
}

void BackupDataManager::setStatus(int code, const Json::Value& detail)
{
    MutexLock lock(_mutex);
    _statusCode = code;
    _statusDetail = detail;
}

bool BackupDataManager::isStopRequested() const
{
    // The service's end is raised in the stop signal's handler, before anything can raise the request.
    return _stopRequested.load() || ServiceEnd::flag()->load();
}

void BackupDataManager::setStopRequested(bool flag, int reason)
{
    MutexLock lock(_mutex);
    // Nothing undoes the service's end: a sign-out that ends after it keeps the stop.
    if (!flag && ServiceEnd::flag()->load()) {
        return;
    }
    _stopRequested = flag;
    if (!flag) {
        _stopReason = 0;
    } else if (_stopReason != kStopReasonSignOut) {
        _stopReason = reason;
    }
    _stopChanged.notify_all();
}

bool BackupDataManager::waitStopRequested(std::chrono::milliseconds bound, const std::function<bool()>& until)
{
    orvik::threads::WaitableMutexLock lock(_mutex);
    orvik::threads::waitUntil(_stopChanged, lock.native(), orvik::threads::waitClockNow() + bound,
                              [&] { return isStopRequested() || (until && until()); });
    return isStopRequested();
}

void BackupDataManager::wakeStopWaits()
{
    // Under the mutex: between a waiter's look and its sleep no wake-up can pass unseen.
    {
        MutexLock lock(_mutex);
    }
    _stopChanged.notify_all();
}

const std::atomic<bool>* BackupDataManager::getStopFlagAddress() const
{
    return &_stopRequested;
}

void BackupDataManager::clearProgress()
{
    _total = 0;
    _transferred = 0;
    _deltaUpload = 0;
    _lastSampleTime = 0;
    _speed = 0;
    _startTime = 0;
}

void BackupDataManager::updateProgress(uint64_t transferred, uint64_t total)
{
    MutexLock lock(_mutex);
    if (transferred == 0 && total == 0) {
        clearProgress();
        return;
    }
    const uint64_t previous = _transferred;
    const int64_t previousSample = _lastSampleTime;
    _total = total;
    _transferred = transferred;
    const int64_t now = orvik::threads::wallClockSeconds();
    if (now == previousSample || transferred == previous) {
        return;
    }
    _lastSampleTime = now;
    updateSpeed(previous, previousSample, now);
}

// Smoothed bytes per second since the previous sample.
void BackupDataManager::updateSpeed(uint64_t previous, int64_t previousSample, int64_t now)
{
    // A clock set back gives no rate either.
    if (previousSample == 0 || _transferred < previous || now < previousSample) {
        _speed = 0;
        return;
    }
    const uint64_t rate = (_transferred - previous) / static_cast<uint64_t>(now - previousSample);
    if (_speed != 0 && rate != 0) {
        _speed = static_cast<int>(0.9 * _speed + 0.1 * static_cast<double>(rate));
    } else {
        _speed = static_cast<int>(rate);
    }
}

void BackupDataManager::resetProgress()
{
    updateProgress(0, 0);
}

void BackupDataManager::getProgress(uint64_t& transferred, uint64_t& deltaUpload, uint64_t& total, int& speed,
                                    uint64_t& startTime)
{
    MutexLock lock(_mutex);
    transferred = _transferred;
    deltaUpload = _deltaUpload;
    total = _total;
    speed = _speed;
    startTime = _startTime;
}

int BackupDataManager::getNextBackupTime(uint32_t& time, int& offset)
{
    MutexLock lock(_mutex);
    time = _nextBackupTime;
    offset = _nextBackupTimeOffset;
    return _nextBackupTime == 0 ? -1 : 0;
}

void BackupDataManager::setNextBackupTime(uint32_t time, int offset)
{
    MutexLock lock(_mutex);
    _nextBackupTime = time;
    _nextBackupTimeOffset = offset;
}

int BackupDataManager::getBackupPlan(BackupPlan& plan)
{
    MutexLock lock(_mutex);
    if (_plan.uuid.empty()) {
        return -1;
    }
    plan = _plan;
    return 0;
}

void BackupDataManager::setStatusError(const Json::Value& error)
{
    MutexLock lock(_mutex);
    if (!error.isNull()) {
        if (!_statusDetail.isObject()) {
            _statusDetail = Json::Value(Json::objectValue);
        }
        _statusDetail["error"] = error;
        return;
    }
    if (_statusDetail.isObject()) {
        _statusDetail.removeMember("error");
    }
    if (!_statusDetail.isObject() || _statusDetail.empty()) {
        _statusDetail = Json::Value();
    }
}

bool BackupDataManager::updateBackupPlan(const BackupPlan& plan, std::string* failure)
{
    MutexLock lock(_mutex);
    if (SystemDB::setBackupPlan(plan, failure) != 0) {
        PERENNA_LOG_ERROR("default_component", "Failed to update backup plan into db\n");
        return false;
    }
    _plan = plan;
    return true;
}

void BackupDataManager::addVolumeStatistic(uint64_t id, const std::string& step, uint64_t first, uint64_t second)
{
    MutexLock lock(_mutex);
    if (id != _statistics.id) {
        _statistics.steps.clear();
        _statistics.id = id;
    }
    auto& sums = _statistics.steps[step];
    sums.first += first;
    sums.second += second;
}

VolumeStatistics BackupDataManager::takeVolumeStatistics()
{
    MutexLock lock(_mutex);
    VolumeStatistics taken = std::move(_statistics);
    _statistics = VolumeStatistics{};
    return taken;
}

void BackupDataManager::reset()
{
    PlanStoreFailures::instance().clear();
    AnswerCheckRuns::instance().clear();
    MutexLock lock(_mutex);
    _nextBackupTime = 0;
    _deviceId.clear();
    _plan.uuid.clear();
    clearProgress();
    _runningTaskUpdated = false;
    _taskUpdated = false;
    _backedUp = false;
    _agentUpdating = false;
    _timeOffset = 0;
    _billingInfoTime = 0;
}
