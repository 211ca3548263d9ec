/*
 * Reads engine settings from a JSON file and writes changes back to it. The getters take the
 * parsed document from a per-path cache, filled on first load and guarded by a mutex, and turn its
 * members into typed values. The update methods check limited ranges first, then hand a change to
 * ConfigWriter::_Update, which edits a copy of the document, writes it to disk and drops the
 * cached one. A missing or unusable file acts as a null document, so its settings read as absent.
 * Changes made to a file from outside go unnoticed until its cache entry is erased.
 */
#include "zelmdedup-engine/util/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <type_traits>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace DedupEngine {

// Null documents are stored too, so a file that was missing at the first load stays absent until
// its entry is erased.
std::map<orvik::Path, Json::Value> ConfigLoader::_ConfJsonMap;

namespace {

using orvik::exception::InvalidArgument;

// Guards the cache of parsed configuration files.
std::mutex ConfJsonMapMutex;

// Anyone else who may change the file could steer the engine through it.
bool isTrustedFile(const struct stat& st)
{
    // Root or the effective user must own the file, and neither group nor others may write it:
    // mode 0644 passes, 0664 does not.
    const bool trustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid();
    return trustedOwner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The parsed file, or null when it is missing, untrusted or unreadable.
Json::Value readDocument(const orvik::Path& path)
{
    try {
        // O_NOFOLLOW makes a symbolic link as the last path part fail to open, which ends in the
        // warning below and the defaults.
        const orvik::ScopedFd file(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        // Checking the open descriptor, not the path, ties the answer to the very file that is
        // read next, even if the path is replaced in between.
        if (::fstat(file.get(), &st) != 0) {
            ORVIK_THROW_ERRNO("failed to fstat[%s]", path.c_str());
        }
        if (!isTrustedFile(st)) {
            ORVIK_LOG_WARNING("ignore config file[%s] of owner[%u] with mode[%o]", path.c_str(),
                              static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
            return Json::Value();
        }
        std::string text(file.getSize(), '\0');
        // The read may return fewer bytes than the size taken before, and leftover zero bytes
        // would reach the parser.
        text.resize(file.read(text.data(), text.size()));
        return orvik::fmt::to_json(text);
    } catch (const orvik::exception::FileNotExist&) {
        // A missing file gives no warning, so this handler must stand before the general one.
        return Json::Value();
    } catch (const std::exception&) {
        // The parser's text would repeat the file's content; the file name is enough to look.
        ORVIK_LOG_WARNING("failed to load config file[%s], using defaults", path.c_str());
        return Json::Value();
    }
}

// The cast wraps negatives: -1 becomes 4294967295.
std::optional<uint32_t> int32AsUint32(const Json::Value& object, const std::string& key)
{
    const auto value = orvik::fmt::tryGetIntMember(object, key);
    return value ? std::optional<uint32_t>(static_cast<uint32_t>(*value)) : std::nullopt;
}

// Sign extension comes first, so -1 becomes 18446744073709551615, not 4294967295.
std::optional<uint64_t> int32AsUint64(const Json::Value& object, const std::string& key)
{
    const auto value = orvik::fmt::tryGetIntMember(object, key);
    return value ? std::optional<uint64_t>(static_cast<uint64_t>(static_cast<int64_t>(*value))) : std::nullopt;
}

std::optional<std::chrono::seconds> seconds(const Json::Value& object, const std::string& key)
{
    const auto value = orvik::fmt::tryGetUint64Member(object, key);
    if (!value) {
        return std::nullopt;
    }
    // The member is unsigned but the seconds count is signed, so larger values are refused before
    // the cast could turn them negative.
    if (*value > static_cast<uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max())) {
        ORVIK_THROW(InvalidArgument, "parse json[%s] failed, what [%s]", orvik::fmt::to_string(object).c_str(),
                    "seconds out of range");
    }
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*value));
}

// An absent group reads as null, whose members are all absent.
Json::Value group(const Json::Value& document, const std::string& key)
{
    return orvik::fmt::tryGetJsonMember(document, key).value_or(Json::Value());
}

// No value removes the member, so the loader sees it as absent. Otherwise the type picks the JSON
// number or boolean at compile time, and a type outside the four handled here does not compile.
template <typename T> void set_value(Json::Value& document, const std::string& key, const std::optional<T>& value)
{
    if (!value) {
        document.removeMember(key);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        document[key] = Json::UInt(*value);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        document[key] = Json::UInt64(*value);
    } else if constexpr (std::is_same_v<T, float>) {
        document[key] = static_cast<double>(*value);
    } else {
        static_assert(std::is_same_v<T, bool>);
        document[key] = *value;
    }
}

// Members that the loader reads as signed 32-bit numbers.
template <typename T> void checkInt32Range(const std::optional<T>& value, const std::string& key)
{
    // For example 2147483647 passes and 2147483648 throws; an absent value has nothing to check.
    if (value && static_cast<uint64_t>(*value) > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        ORVIK_THROW(InvalidArgument, "value[%lu] of [%s] out of range", static_cast<uint64_t>(*value), key.c_str());
    }
}

uint64_t checkedSeconds(std::chrono::seconds value, const std::string& key)
{
    // A negative count would turn into a huge unsigned one, which the loader's seconds helper
    // would refuse later. Zero passes.
    if (value.count() < 0) {
        ORVIK_THROW(InvalidArgument, "value[%ld] of [%s] out of range", static_cast<int64_t>(value.count()),
                    key.c_str());
    }
    return static_cast<uint64_t>(value.count());
}

} // namespace

// The lock stays held while the file is read, so concurrent first loads parse it once. The result
// is returned by value, which lets callers use it after the lock is gone and lets _Update edit it
// without touching the cache.
Json::Value ConfigLoader::_LoadConfig(const orvik::Path& path)
{
    std::lock_guard lock(ConfJsonMapMutex);
    const auto cached = _ConfJsonMap.find(path);
    if (cached != _ConfJsonMap.end()) {
        return cached->second;
    }
    return _ConfJsonMap.emplace(path, readDocument(path)).first->second;
}

// The next getter for this path reads the file again.
void ConfigLoader::EraseCacheConfig(const orvik::Path& path)
{
    std::lock_guard lock(ConfJsonMapMutex);
    _ConfJsonMap.erase(path);
}

void ConfigLoader::EraseAllCacheConfig()
{
    std::lock_guard lock(ConfJsonMapMutex);
    _ConfJsonMap.clear();
}

// Keeps the sign, unlike the getters that convert to unsigned.
std::optional<int32_t> ConfigLoader::GetPortalMountLimit(const orvik::Path& path)
{
    return orvik::fmt::tryGetIntMember(_LoadConfig(path), PortalMountLimitKey);
}

// The only getter that fills in a default itself; the others leave an absent member to the caller.
uint64_t ConfigLoader::GetCompactAccumulatedBucket(const orvik::Path& path)
{
    return int32AsUint64(_LoadConfig(path), CompactAccumulatedBucketKey).value_or(DefaultCompactAccumulatedBucket);
}

// The document is loaded once, so all members come from the same state of the file. Percentage and
// minimum size exist twice, in the groups under NoWormKey and WormKey, while the other two members
// sit directly in the threshold group.
CompactThreshold ConfigLoader::GetCompactThreshold(const orvik::Path& path)
{
    const Json::Value threshold = group(_LoadConfig(path), CompactThresholdKey);
    const Json::Value noWorm = group(threshold, NoWormKey);
    const Json::Value worm = group(threshold, WormKey);
    return CompactThreshold{
        .reducePercent = int32AsUint32(noWorm, CompactPercentageKey),
        .minimalReduceSize = orvik::fmt::tryGetUint64Member(noWorm, CompactMinSizeKey),
        .reducePercentWorm = int32AsUint32(worm, CompactPercentageKey),
        .minimalReduceSizeWorm = orvik::fmt::tryGetUint64Member(worm, CompactMinSizeKey),
        .estimatedCompressPercent = int32AsUint32(threshold, CompressPercentageKey),
        .maxUnlinkFilesPerJob = int32AsUint32(threshold, CompressMaxUnlinkFilesPerJobKey),
    };
}

// The members are read as signed 32-bit numbers and then widened, so the 64-bit results do not
// mean that larger values can be configured.
JobQueueRotate ConfigLoader::GetJobQueueRotate(const orvik::Path& path)
{
    const Json::Value rotate = group(_LoadConfig(path), JobQueueRotateKey);
    return JobQueueRotate{
        .keepRecord = int32AsUint64(rotate, JobQueueRotateKeepRecordKey),
        .keepTime = int32AsUint64(rotate, JobQueueRotateKeepTimeKey),
        .updateFreq = int32AsUint64(rotate, JobQueueRotateFreqKey),
    };
}

// The interval is read as a full 64-bit member, so its update method needs no 32-bit range check.
JobQueueCronJobSetting ConfigLoader::GetJobQueueCronJobSetting(const orvik::Path& path)
{
    const Json::Value setting = group(_LoadConfig(path), JobQueueCronJobSettingKey);
    return JobQueueCronJobSetting{orvik::fmt::tryGetUint64Member(setting, JobQueueCronJobTriggerIntervalKey)};
}

JobQueueSpaceMonitorSetting ConfigLoader::GetJobQueueSpaceMonitorSetting(const orvik::Path& path)
{
    const Json::Value setting = group(_LoadConfig(path), JobQueueSpaceMonitorSettingKey);
    return JobQueueSpaceMonitorSetting{orvik::fmt::tryGetUint64Member(setting, JobQueueSpaceMonitorTriggerIntervalKey)};
}

LegacySaasBackupdSetting ConfigLoader::GetLegacySaasBackupdSetting(const orvik::Path& path)
{
    const Json::Value setting = group(_LoadConfig(path), LegacySaasBackupdSettingKey);
    return LegacySaasBackupdSetting{
        .saasCacheSizeLimit = orvik::fmt::tryGetUint64Member(setting, LegacySaasCacheSizeLimitKey),
        .saasSizeCheckIntervalSec = orvik::fmt::tryGetUint64Member(setting, LegacySaasSizeCheckIntervalSecKey),
        .saasWorkerLimit = orvik::fmt::tryGetUint64Member(setting, LegacySaasWorkerLimitKey),
    };
}

// Each member is looked up on its own, so a partly filled group gives a mix of set and absent
// values.
SaasSetting ConfigLoader::GetSaasSetting(const orvik::Path& path)
{
    const Json::Value setting = group(_LoadConfig(path), SaasSettingKey);
    return SaasSetting{
        .punchSizeThreshold = orvik::fmt::tryGetUint64Member(setting, SaasPunchSizeThresholdKey),
        .cleanDistributionPeriod = orvik::fmt::tryGetUint64Member(setting, SaasCleanDistributionPeriodKey),
        .segmentThreshold = orvik::fmt::tryGetUint64Member(setting, SaasSegmentThresholdKey),
    };
}

std::optional<uint32_t> ConfigLoader::GetConnectordSuspendGracePeriod(const orvik::Path& path)
{
    return int32AsUint32(_LoadConfig(path), ConnectordSuspendGracePeriod);
}

// Throws InvalidArgument for a value that the seconds type cannot hold.
std::optional<std::chrono::seconds> ConfigLoader::GetWaitRetryTime(const orvik::Path& path)
{
    return seconds(_LoadConfig(path), WaitRetryTimeKey);
}

std::optional<std::chrono::seconds> ConfigLoader::GetWaitCheckInterval(const orvik::Path& path)
{
    return seconds(_LoadConfig(path), WaitCheckIntervalKey);
}

std::optional<float> ConfigLoader::GetFragmentationThreshold(const orvik::Path& path)
{
    return orvik::fmt::tryGetFloatMember(_LoadConfig(path), FragmentationThresholdKey);
}

std::optional<bool> ConfigLoader::IsFuseCacheEnabled(const orvik::Path& path)
{
    return orvik::fmt::tryGetBoolMember(_LoadConfig(path), FuseCacheEnableKey);
}

std::optional<uint32_t> ConfigLoader::GetInitStreamMaxRetry(const orvik::Path& path)
{
    return int32AsUint32(_LoadConfig(path), InitStreamMaxRetryKey);
}

std::optional<uint32_t> ConfigLoader::GetStopProxyWaitSeconds(const orvik::Path& path)
{
    return int32AsUint32(_LoadConfig(path), StopProxyWaitSeconds);
}

// The file is written before the cache entry goes, because erasing first would let another thread
// load and cache the old content again. If the change or the write throws, the cached document is
// still the unedited one. A null document, as from a missing file, becomes an object once a member
// is set.
void ConfigWriter::_Update(const orvik::Path& path, const std::function<void(Json::Value&)>& change)
{
    Json::Value document = ConfigLoader::_LoadConfig(path);
    change(document);
    orvik::fmt::jsonDump(path, document);
    ConfigLoader::EraseCacheConfig(path);
}

void ConfigWriter::UpdateCompactAccumulatedBucket(const orvik::Path& path, const std::optional<uint64_t>& value)
{
    // Checked before _Update, so a refused value leaves file and cache alone.
    checkInt32Range(value, ConfigLoader::CompactAccumulatedBucketKey);
    _Update(path,
            [&](Json::Value& document) { set_value(document, ConfigLoader::CompactAccumulatedBucketKey, value); });
}

// Replaces the settings of the whole group: a field without a value deletes its member. To change
// one field, start from the result of GetCompactThreshold.
void ConfigWriter::UpdateCompactThreshold(const orvik::Path& path, const CompactThreshold& value)
{
    checkInt32Range(value.reducePercent, ConfigLoader::CompactPercentageKey);
    checkInt32Range(value.reducePercentWorm, ConfigLoader::CompactPercentageKey);
    checkInt32Range(value.estimatedCompressPercent, ConfigLoader::CompressPercentageKey);
    checkInt32Range(value.maxUnlinkFilesPerJob, ConfigLoader::CompressMaxUnlinkFilesPerJobKey);
    _Update(path, [&](Json::Value& document) {
        // Indexing creates missing groups. The references stay valid while siblings are added,
        // because Json::Value keeps its members in a map with stable nodes.
        Json::Value& threshold = document[ConfigLoader::CompactThresholdKey];
        set_value(threshold, ConfigLoader::CompressPercentageKey, value.estimatedCompressPercent);
        Json::Value& worm = threshold[ConfigLoader::WormKey];
        set_value(worm, ConfigLoader::CompactPercentageKey, value.reducePercentWorm);
        set_value(worm, ConfigLoader::CompactMinSizeKey, value.minimalReduceSizeWorm);
        Json::Value& noWorm = threshold[ConfigLoader::NoWormKey];
        set_value(noWorm, ConfigLoader::CompactPercentageKey, value.reducePercent);
        set_value(noWorm, ConfigLoader::CompactMinSizeKey, value.minimalReduceSize);
        set_value(threshold, ConfigLoader::CompressMaxUnlinkFilesPerJobKey, value.maxUnlinkFilesPerJob);
    });
}

void ConfigWriter::UpdateJobQueueCronJobSetting(const orvik::Path& path, const JobQueueCronJobSetting& value)
{
    _Update(path, [&](Json::Value& document) {
        set_value(document[ConfigLoader::JobQueueCronJobSettingKey], ConfigLoader::JobQueueCronJobTriggerIntervalKey,
                  value.triggerInterval);
    });
}

void ConfigWriter::UpdateJobQueueSpaceMonitorSetting(const orvik::Path& path, const JobQueueSpaceMonitorSetting& value)
{
    _Update(path, [&](Json::Value& document) {
        set_value(document[ConfigLoader::JobQueueSpaceMonitorSettingKey],
                  ConfigLoader::JobQueueSpaceMonitorTriggerIntervalKey, value.triggerInterval);
    });
}

// All three members are replaced, so an unset field erases what was stored before.
void ConfigWriter::UpdateLegacySaasBackupdSetting(const orvik::Path& path, const LegacySaasBackupdSetting& value)
{
    _Update(path, [&](Json::Value& document) {
        Json::Value& setting = document[ConfigLoader::LegacySaasBackupdSettingKey];
        set_value(setting, ConfigLoader::LegacySaasCacheSizeLimitKey, value.saasCacheSizeLimit);
        set_value(setting, ConfigLoader::LegacySaasSizeCheckIntervalSecKey, value.saasSizeCheckIntervalSec);
        set_value(setting, ConfigLoader::LegacySaasWorkerLimitKey, value.saasWorkerLimit);
    });
}

void ConfigWriter::UpdateSaasSetting(const orvik::Path& path, const SaasSetting& value)
{
    _Update(path, [&](Json::Value& document) {
        // Taken by reference, so the edits land in the document itself and its other groups stay
        // as they were.
        Json::Value& setting = document[ConfigLoader::SaasSettingKey];
        set_value(setting, ConfigLoader::SaasPunchSizeThresholdKey, value.punchSizeThreshold);
        set_value(setting, ConfigLoader::SaasCleanDistributionPeriodKey, value.cleanDistributionPeriod);
        set_value(setting, ConfigLoader::SaasSegmentThresholdKey, value.segmentThreshold);
    });
}

void ConfigWriter::UpdateConnectordSuspendGracePeriod(const orvik::Path& path, uint32_t value)
{
    // Wrapped in an optional to fit the shared helpers; it is always set, so this method can
    // change the member but not remove it.
    const std::optional<uint32_t> member(value);
    checkInt32Range(member, ConfigLoader::ConnectordSuspendGracePeriod);
    _Update(path,
            [&](Json::Value& document) { set_value(document, ConfigLoader::ConnectordSuspendGracePeriod, member); });
}

void ConfigWriter::UpdateWaitRetryTime(const orvik::Path& path, std::chrono::seconds value)
{
    // Stored as an unsigned 64-bit number, matching the loader, so no 32-bit limit applies.
    const std::optional<uint64_t> member(checkedSeconds(value, ConfigLoader::WaitRetryTimeKey));
    _Update(path, [&](Json::Value& document) { set_value(document, ConfigLoader::WaitRetryTimeKey, member); });
}

void ConfigWriter::UpdateWaitCheckInterval(const orvik::Path& path, std::chrono::seconds value)
{
    const std::optional<uint64_t> member(checkedSeconds(value, ConfigLoader::WaitCheckIntervalKey));
    _Update(path, [&](Json::Value& document) { set_value(document, ConfigLoader::WaitCheckIntervalKey, member); });
}

void ConfigWriter::UpdateFragmentationThreshold(const orvik::Path& path, float value)
{
    // JSON has no text for infinities and NaN.
    if (!std::isfinite(value)) {
        ORVIK_THROW(InvalidArgument, "value[%f] of [%s] out of range", static_cast<double>(value),
                    ConfigLoader::FragmentationThresholdKey.c_str());
    }
    // Stored as a double, which holds each finite float exactly.
    const std::optional<float> member(value);
    _Update(path, [&](Json::Value& document) { set_value(document, ConfigLoader::FragmentationThresholdKey, member); });
}

void ConfigWriter::UpdateFuseCacheEnable(const orvik::Path& path, bool value)
{
    // The optional is set even for false, so switching off writes false and does not remove the
    // member.
    const std::optional<bool> member(value);
    _Update(path, [&](Json::Value& document) { set_value(document, ConfigLoader::FuseCacheEnableKey, member); });
}

void ConfigWriter::UpdateInitStreamMaxRetry(const orvik::Path& path, uint32_t value)
{
    // Read back through int32AsUint32, hence the signed 32-bit limit on an unsigned value.
    const std::optional<uint32_t> member(value);
    checkInt32Range(member, ConfigLoader::InitStreamMaxRetryKey);
    _Update(path, [&](Json::Value& document) { set_value(document, ConfigLoader::InitStreamMaxRetryKey, member); });
}

void ConfigWriter::UpdateStopProxyWaitSeconds(const orvik::Path& path, uint32_t value)
{
    const std::optional<uint32_t> member(value);
    checkInt32Range(member, ConfigLoader::StopProxyWaitSeconds);
    _Update(path, [&](Json::Value& document) { set_value(document, ConfigLoader::StopProxyWaitSeconds, member); });
}

// Drops the entire group, which UpdateCompactThreshold with empty fields does not do.
void ConfigWriter::RemoveCompactThreshold(const orvik::Path& path)
{
    const Json::Value document = ConfigLoader::_LoadConfig(path);
    // Member lookup needs an object or null, so the type is tested first. Returning here avoids
    // writing a file when there is nothing to remove.
    if (!document.isObject() || !document.isMember(ConfigLoader::CompactThresholdKey)) {
        return;
    }
    _Update(path, [](Json::Value& changed) { changed.removeMember(ConfigLoader::CompactThresholdKey); });
}

} // namespace DedupEngine
