#include "utility/backup_data_manager.h"

#include "orvik/threads/wait_clock.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "system-db/system_db.h"

using orvik::threads::MutexLock;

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

void BackupDataManager::setStatusDetail(const Json::Value& detail)
{
    MutexLock lock(_mutex);
    _statusDetail = detail;
}

bool BackupDataManager::isStopRequested() const
{
    return _stopRequested.load();
}

void BackupDataManager::setStopRequested(bool flag, int reason)
{
    MutexLock lock(_mutex);
    _stopRequested = flag;
    if (!flag) {
        _stopReason = 0;
    } else if (_stopReason != kStopReasonSignOut) {
        _stopReason = reason;
    }
    _stopChanged.notify_all();
}

bool BackupDataManager::waitStopRequested(std::chrono::milliseconds bound)
{
    orvik::threads::WaitableMutexLock lock(_mutex);
    return orvik::threads::waitUntil(_stopChanged, lock.native(), orvik::threads::waitClockNow() + bound,
                                     [this] { return _stopRequested.load(); });
}

int BackupDataManager::getStopReason()
{
    MutexLock lock(_mutex);
    return _stopReason;
}

const std::atomic<bool>* BackupDataManager::getStopFlagAddress() const
{
    return &_stopRequested;
}

bool BackupDataManager::isAbnormalExit()
{
    MutexLock lock(_mutex);
    return _abnormalExit;
}

void BackupDataManager::setAbnormalExit(bool value)
{
    MutexLock lock(_mutex);
    _abnormalExit = value;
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

void BackupDataManager::setDeltaUpload(uint64_t bytes)
{
    MutexLock lock(_mutex);
    _deltaUpload = bytes;
}

void BackupDataManager::setStartTime(uint64_t time)
{
    MutexLock lock(_mutex);
    _startTime = time;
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

LastBackupResult BackupDataManager::getLastBackupResult()
{
    MutexLock lock(_mutex);
    return _lastBackupResult;
}

void BackupDataManager::setLastBackupResult(const LastBackupResult& result)
{
    MutexLock lock(_mutex);
    _lastBackupResult = result;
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

void BackupDataManager::updateBackupPlan(const BackupPlan& plan)
{
    MutexLock lock(_mutex);
    if (SystemDB::setBackupPlan(plan) != 0) {
        PERENNA_LOG_ERROR("default_component", "Failed to update backup plan into db\n");
        return;
    }
    _plan = plan;
}

bool BackupDataManager::isRunningTaskUpdated()
{
    MutexLock lock(_mutex);
    return _runningTaskUpdated;
}

void BackupDataManager::setRunningTaskUpdated(bool value)
{
    MutexLock lock(_mutex);
    _runningTaskUpdated = value;
}

bool BackupDataManager::isTaskUpdated()
{
    MutexLock lock(_mutex);
    return _taskUpdated;
}

void BackupDataManager::setTaskUpdated(bool value)
{
    MutexLock lock(_mutex);
    _taskUpdated = value;
}

bool BackupDataManager::isBackedUp()
{
    MutexLock lock(_mutex);
    return _backedUp;
}

void BackupDataManager::setBackedUp(bool value)
{
    MutexLock lock(_mutex);
    _backedUp = value;
}

bool BackupDataManager::isAgentUpdating()
{
    MutexLock lock(_mutex);
    return _agentUpdating;
}

void BackupDataManager::setAgentUpdating(bool value)
{
    MutexLock lock(_mutex);
    _agentUpdating = value;
}

bool BackupDataManager::isOutOfBackupWindow()
{
    MutexLock lock(_mutex);
    return _outOfBackupWindow;
}

void BackupDataManager::setOutOfBackupWindow(bool value)
{
    MutexLock lock(_mutex);
    _outOfBackupWindow = value;
}

int64_t BackupDataManager::getTimeOffset()
{
    MutexLock lock(_mutex);
    return _timeOffset;
}

void BackupDataManager::setTimeOffset(int64_t seconds)
{
    MutexLock lock(_mutex);
    _timeOffset = seconds;
}

int64_t BackupDataManager::getBillingInfoTime()
{
    MutexLock lock(_mutex);
    return _billingInfoTime;
}

void BackupDataManager::setBillingInfoTime(int64_t seconds)
{
    MutexLock lock(_mutex);
    _billingInfoTime = seconds;
}

std::string BackupDataManager::getDeviceUuid()
{
    MutexLock lock(_mutex);
    return _machineUuid;
}

void BackupDataManager::setDeviceUuid(const std::string& uuid)
{
    MutexLock lock(_mutex);
    _machineUuid = uuid;
}

std::string BackupDataManager::getDeviceId()
{
    MutexLock lock(_mutex);
    return _deviceId;
}

void BackupDataManager::setDeviceId(const std::string& id)
{
    MutexLock lock(_mutex);
    _deviceId = id;
}

orvik::SwiftInfo BackupDataManager::getSwiftInfo()
{
    MutexLock lock(_mutex);
    return _swiftInfo;
}

void BackupDataManager::setSwiftInfo(const orvik::SwiftInfo& info)
{
    MutexLock lock(_mutex);
    _swiftInfo = info;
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
