// The engine's tunables, kept in a JSON configuration file. Every tunable is optional: an empty
// result means the caller's built-in behaviour applies. ConfigLoader keeps one parsed copy per file
// path until it is erased or the file is updated through ConfigWriter in this process. A file is
// only trusted when it belongs to root (or to this process's user) and neither group nor others
// may write it; otherwise it reads as empty, with a warning.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "orvik/path.h"

namespace DedupEngine {

struct CompactThreshold {
    std::optional<uint32_t> reducePercent{};
    std::optional<uint64_t> minimalReduceSize{};
    std::optional<uint32_t> reducePercentWorm{};
    std::optional<uint64_t> minimalReduceSizeWorm{};
    std::optional<uint32_t> estimatedCompressPercent{};
    std::optional<uint32_t> maxUnlinkFilesPerJob{};

    bool operator==(const CompactThreshold&) const = default;
};

struct JobQueueRotate {
    const std::optional<uint64_t> keepRecord{};
    const std::optional<uint64_t> keepTime{};
    const std::optional<uint64_t> updateFreq{};
};

struct JobQueueCronJobSetting {
    std::optional<uint64_t> triggerInterval{};

    bool operator==(const JobQueueCronJobSetting&) const = default;
};

struct JobQueueSpaceMonitorSetting {
    std::optional<uint64_t> triggerInterval{};

    bool operator==(const JobQueueSpaceMonitorSetting&) const = default;
};

struct LegacySaasBackupdSetting {
    std::optional<uint64_t> saasCacheSizeLimit{};
    std::optional<uint64_t> saasSizeCheckIntervalSec{};
    std::optional<uint64_t> saasWorkerLimit{};

    bool operator==(const LegacySaasBackupdSetting&) const = default;
};

struct SaasSetting {
    std::optional<uint64_t> punchSizeThreshold{};
    std::optional<uint64_t> cleanDistributionPeriod{};
    std::optional<uint64_t> segmentThreshold{};

    bool operator==(const SaasSetting&) const = default;
};

class ConfigLoader {
public:
    static inline const std::string PortalMountLimitKey = "portal_mount_limit";
    static inline const std::string CompactAccumulatedBucketKey = "compact_accumulated_bucket";
    static inline const std::string CompactThresholdKey = "compact_threshold";
    static inline const std::string CompressPercentageKey = "estimated_compress_percent";
    static inline const std::string NoWormKey = "no_worm";
    static inline const std::string WormKey = "worm";
    static inline const std::string CompactPercentageKey = "reduce_percent";
    static inline const std::string CompactMinSizeKey = "reduce_minimal_bytes";
    static inline const std::string CompressMaxUnlinkFilesPerJobKey = "max_unlink_files_per_job";
    static inline const std::string JobQueueRotateKey = "jobqueue_rotate";
    static inline const std::string JobQueueRotateKeepRecordKey = "keep_record";
    static inline const std::string JobQueueRotateKeepTimeKey = "keep_time";
    static inline const std::string JobQueueRotateFreqKey = "rotata_freq";
    static inline const std::string JobQueueCronJobSettingKey = "jobqueue_cron_job_setting";
    static inline const std::string JobQueueCronJobTriggerIntervalKey = "trigger_interval";
    static inline const std::string JobQueueSpaceMonitorSettingKey = "jobqueue_space_monitor_setting";
    static inline const std::string JobQueueSpaceMonitorTriggerIntervalKey = "trigger_interval";
    static inline const std::string LegacySaasBackupdSettingKey = "legacy_saas_backupd_setting";
    static inline const std::string LegacySaasCacheSizeLimitKey = "legacy_saas_cache_size_limit";
    static inline const std::string LegacySaasSizeCheckIntervalSecKey = "legacy_saas_size_check_interval_sec";
    static inline const std::string LegacySaasWorkerLimitKey = "legacy_saas_worker_limit";
    static inline const std::string SaasSettingKey = "saas_setting";
    static inline const std::string SaasPunchSizeThresholdKey = "punch_size_threshold";
    static inline const std::string SaasCleanDistributionPeriodKey = "clean_distribution_period";
    static inline const std::string SaasSegmentThresholdKey = "segment_threshold";
    static inline const std::string ConnectordSuspendGracePeriod = "connectord_suspend_grace_period";
    static inline const std::string WaitRetryTimeKey = "wait_retry_time";
    static inline const std::string WaitCheckIntervalKey = "wait_check_interval";
    static inline const std::string FragmentationThresholdKey = "fragmentation_threshold";
    static inline const std::string FuseCacheEnableKey = "fuse_cache_enable";
    static inline const std::string InitStreamMaxRetryKey = "init_stream_max_retry";
    static inline const std::string StopProxyWaitSeconds = "force_stop_proxy_wait_seconds";

    // Used when the file does not set it.
    static constexpr uint64_t DefaultCompactAccumulatedBucket = 1000;

    static std::optional<int32_t> GetPortalMountLimit(const orvik::Path& path);
    static uint64_t GetCompactAccumulatedBucket(const orvik::Path& path);
    static CompactThreshold GetCompactThreshold(const orvik::Path& path);
    static JobQueueRotate GetJobQueueRotate(const orvik::Path& path);
    static JobQueueCronJobSetting GetJobQueueCronJobSetting(const orvik::Path& path);
    static JobQueueSpaceMonitorSetting GetJobQueueSpaceMonitorSetting(const orvik::Path& path);
    static LegacySaasBackupdSetting GetLegacySaasBackupdSetting(const orvik::Path& path);
    static SaasSetting GetSaasSetting(const orvik::Path& path);
    static std::optional<uint32_t> GetConnectordSuspendGracePeriod(const orvik::Path& path);
    static std::optional<std::chrono::seconds> GetWaitRetryTime(const orvik::Path& path);
    static std::optional<std::chrono::seconds> GetWaitCheckInterval(const orvik::Path& path);
    static std::optional<float> GetFragmentationThreshold(const orvik::Path& path);
    static std::optional<bool> IsFuseCacheEnabled(const orvik::Path& path);
    static std::optional<uint32_t> GetInitStreamMaxRetry(const orvik::Path& path);
    static std::optional<uint32_t> GetStopProxyWaitSeconds(const orvik::Path& path);

    static void EraseCacheConfig(const orvik::Path& path);
    static void EraseAllCacheConfig();

private:
    friend class ConfigWriter;

    // A copy of the cached document, loading it first when the path is not cached.
    static Json::Value _LoadConfig(const orvik::Path& path);

    static std::map<orvik::Path, Json::Value> _ConfJsonMap;
};

// Each update rewrites the whole file (a new file renamed over the old one). Updates of one file
// are not coordinated with each other; callers serialise them. A value the loader could not read
// back is refused with InvalidArgument before anything is written.
class ConfigWriter {
public:
    static void UpdateCompactAccumulatedBucket(const orvik::Path& path, const std::optional<uint64_t>& value);
    static void UpdateCompactThreshold(const orvik::Path& path, const CompactThreshold& value);
    static void UpdateJobQueueCronJobSetting(const orvik::Path& path, const JobQueueCronJobSetting& value);
    static void UpdateJobQueueSpaceMonitorSetting(const orvik::Path& path, const JobQueueSpaceMonitorSetting& value);
    static void UpdateLegacySaasBackupdSetting(const orvik::Path& path, const LegacySaasBackupdSetting& value);
    static void UpdateSaasSetting(const orvik::Path& path, const SaasSetting& value);
    static void UpdateConnectordSuspendGracePeriod(const orvik::Path& path, uint32_t value);
    static void UpdateWaitRetryTime(const orvik::Path& path, std::chrono::seconds value);
    static void UpdateWaitCheckInterval(const orvik::Path& path, std::chrono::seconds value);
    static void UpdateFragmentationThreshold(const orvik::Path& path, float value);
    static void UpdateFuseCacheEnable(const orvik::Path& path, bool value);
    static void UpdateInitStreamMaxRetry(const orvik::Path& path, uint32_t value);
    static void UpdateStopProxyWaitSeconds(const orvik::Path& path, uint32_t value);
    // Removes the compaction thresholds; the other tunables stay.
    static void RemoveCompactThreshold(const orvik::Path& path);

private:
    // Loads the document, lets `change` edit it, writes the whole file and drops the cached copy.
    static void _Update(const orvik::Path& path, const std::function<void(Json::Value&)>& change);
};

} // namespace DedupEngine
