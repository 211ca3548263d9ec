// The process-wide status of the service that its threads share: status code and detail, progress and speed of the
// running job, the stop request, the cached plan, the next backup time and the synchronisation and update flags.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "orvik/threads/annotated_mutex.h"
#include "orvik/transfer_agent/swift_info.h"
#include "records/backup_plan.h"

// Status codes; the group of a code is code & kStatusGroupMask.
inline constexpr int kStatusGroupMask = 0xF000;
inline constexpr int kStatusNotConnected = 0x1001;
inline constexpr int kStatusIdle = 0x2000;
inline constexpr int kStatusBackupRunning = 0x3000;
inline constexpr int kStatusBackupStarting = 0x3001;
inline constexpr int kStatusBackupSnapshot = 0x3002;
inline constexpr int kStatusBackupTransferring = 0x3003;
inline constexpr int kStatusFileRestoreRunning = 0x4000;
inline constexpr int kStatusHaltedByServer = 0xF000;
// Detail of a backup that waits to resume: the time it resumes, in seconds since the epoch.
inline constexpr const char* kStatusResumeTime = "resume_time";
// Service error codes of the detail {"error": {"code": N}}: the data folder has no room for what must be stored; a
// fetched plan could not be stored (with "reason", the store's error text), so that backups wait for it.
inline constexpr int kServiceErrorDataFolderFull = 31;
inline constexpr int kServiceErrorPlanNotStored = 32;

// Stop reasons: 0 none, 1 service stop, 2 sign-out, 3 to 9 the server ended the service.
inline constexpr int kStopReasonServiceStop = 1;
inline constexpr int kStopReasonSignOut = 2;

struct LastBackupResult {
    uint64_t time = 0;
    int status = 0;

    // {"last_backup_time", "last_backup_status"}.
    Json::Value toJson() const
    {
        Json::Value json;
        json["last_backup_time"] = static_cast<Json::UInt64>(time);
        json["last_backup_status"] = status;
        return json;
    }
};

// Per-step sums (elapsed time, bytes) of one running backup.
struct VolumeStatistics {
    static constexpr uint64_t kNoId = std::numeric_limits<uint64_t>::max();
    uint64_t id = kNoId;
    std::map<std::string, std::pair<uint64_t, uint64_t>> steps;
};

class BackupDataManager {
public:
    static BackupDataManager& getInstance();

    void getStatus(int& code, Json::Value& detail);
    void setStatus(int code, const Json::Value& detail);
    void setStatusDetail(const Json::Value& detail);
    // Replaces the "error" member of the detail (null removes it) and keeps the rest, such as a resume time.
    void setStatusError(const Json::Value& error);

    // Also true from the service's end (ServiceEnd) on.
    bool isStopRequested() const;
    // A sign-out's reason (2) outlives a later stop request; clearing the flag clears the reason, but for the service's
    // end (ServiceEnd), which nothing clears.
    void setStopRequested(bool flag, int reason);
    int getStopReason();
    // Waits up to `bound` on the wait clock; a stop request ends the wait at once, and so does `until` once it holds,
    // looked at again at each wakeStopWaits(). True when stop is requested.
    bool waitStopRequested(std::chrono::milliseconds bound, const std::function<bool()>& until = nullptr);
    // The waits of waitStopRequested look at their `until` again.
    void wakeStopWaits();
    // Polled without the mutex by loops and the snapshot driver.
    const std::atomic<bool>* getStopFlagAddress() const;
    bool isAbnormalExit();
    void setAbnormalExit(bool value);

    void updateProgress(uint64_t transferred, uint64_t total);
    void resetProgress();
    void setDeltaUpload(uint64_t bytes);
    void setStartTime(uint64_t time);
    void getProgress(uint64_t& transferred, uint64_t& deltaUpload, uint64_t& total, int& speed, uint64_t& startTime);

    LastBackupResult getLastBackupResult();
    void setLastBackupResult(const LastBackupResult& result);
    // -1 when no time is known (both outputs still written), else 0.
    int getNextBackupTime(uint32_t& time, int& offset);
    void setNextBackupTime(uint32_t time, int offset);

    // -1 (plan untouched) when no plan is cached, else 0.
    int getBackupPlan(BackupPlan& plan);
    // Stores the plan in the system database first; the cache keeps the old plan when that fails (false, with the
    // store's reason in `failure` when given).
    bool updateBackupPlan(const BackupPlan& plan, std::string* failure = nullptr);

    bool isRunningTaskUpdated();
    void setRunningTaskUpdated(bool value);
    bool isTaskUpdated();
    void setTaskUpdated(bool value);
    bool isBackedUp();
    void setBackedUp(bool value);
    bool isAgentUpdating();
    void setAgentUpdating(bool value);
    bool isOutOfBackupWindow();
    void setOutOfBackupWindow(bool value);
    // Server clock minus agent clock, seconds.
    int64_t getTimeOffset();
    void setTimeOffset(int64_t seconds);
    // Seconds since the epoch at which the account's billing information was last stored; 0 when never.
    int64_t getBillingInfoTime();
    void setBillingInfoTime(int64_t seconds);

    std::string getDeviceUuid();
    void setDeviceUuid(const std::string& uuid);
    std::string getDeviceId();
    void setDeviceId(const std::string& id);
    orvik::SwiftInfo getSwiftInfo();
    void setSwiftInfo(const orvik::SwiftInfo& info);

    // A new id discards the sums of the previous one.
    void addVolumeStatistic(uint64_t id, const std::string& step, uint64_t first, uint64_t second);
    // The sums so far; afterwards none and no id.
    VolumeStatistics takeVolumeStatistics();

    // Back to the start of a connection: no next time, device id, plan, progress, flags, clock offset, plan store
    // failures or runs of failed answer checks.
    void reset();

    static std::string getSystemRootPath() { return "/"; }

private:
    BackupDataManager();
    void clearProgress() ORVIK_REQUIRES(_mutex);
    void updateSpeed(uint64_t previous, int64_t previousSample, int64_t now) ORVIK_REQUIRES(_mutex);

    orvik::threads::Mutex _mutex;
    uint64_t _total ORVIK_GUARDED_BY(_mutex) = 0;
    uint64_t _transferred ORVIK_GUARDED_BY(_mutex) = 0;
    uint64_t _deltaUpload ORVIK_GUARDED_BY(_mutex) = 0;
    int64_t _lastSampleTime ORVIK_GUARDED_BY(_mutex) = 0;
    int _speed ORVIK_GUARDED_BY(_mutex) = 0;
    uint64_t _startTime ORVIK_GUARDED_BY(_mutex) = 0;
    // Written under the mutex together with the reason, read without it.
    std::atomic<bool> _stopRequested{false};
    // Signalled with `_mutex` when a stop is requested.
    std::condition_variable _stopChanged;
    int _stopReason ORVIK_GUARDED_BY(_mutex) = 0;
    bool _abnormalExit ORVIK_GUARDED_BY(_mutex) = false;
    Json::Value _statusDetail ORVIK_GUARDED_BY(_mutex);
    int _statusCode ORVIK_GUARDED_BY(_mutex) = 0;
    std::string _machineUuid ORVIK_GUARDED_BY(_mutex);
    std::string _deviceId ORVIK_GUARDED_BY(_mutex);
    bool _runningTaskUpdated ORVIK_GUARDED_BY(_mutex) = false;
    bool _taskUpdated ORVIK_GUARDED_BY(_mutex) = false;
    LastBackupResult _lastBackupResult ORVIK_GUARDED_BY(_mutex);
    uint32_t _nextBackupTime ORVIK_GUARDED_BY(_mutex) = 0;
    int _nextBackupTimeOffset ORVIK_GUARDED_BY(_mutex) = 0;
    VolumeStatistics _statistics ORVIK_GUARDED_BY(_mutex);
    BackupPlan _plan ORVIK_GUARDED_BY(_mutex);
    bool _outOfBackupWindow ORVIK_GUARDED_BY(_mutex) = false;
    orvik::SwiftInfo _swiftInfo ORVIK_GUARDED_BY(_mutex);
    bool _backedUp ORVIK_GUARDED_BY(_mutex) = false;
    bool _agentUpdating ORVIK_GUARDED_BY(_mutex) = false;
    int64_t _timeOffset ORVIK_GUARDED_BY(_mutex) = 0;
    int64_t _billingInfoTime ORVIK_GUARDED_BY(_mutex) = 0;
};
