// What volume discovery records of each volume: roles, exclusion reasons, layout.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Role bits of a volume; the values travel unchanged into the device specification.
enum VolumeAttribute : int32_t {
    VOLUME_ATTRIBUTE_NONE = 0,
    VOLUME_ATTRIBUTE_SYSTEM = 1,
    VOLUME_ATTRIBUTE_DATA = 2,
    VOLUME_ATTRIBUTE_MSR = 4,
    VOLUME_ATTRIBUTE_EFI = 8,
    VOLUME_ATTRIBUTE_RECOVERY = 16,
    VOLUME_ATTRIBUTE_CONTAINER = 32,
    VOLUME_ATTRIBUTE_BIOS = 64,
};

enum class ExcludeReason : int32_t {
    NONE = 0,
    GET_INFO_ERR = 1,
    REMOVABLE = 2,
    EXTERNAL = 3,
    UNSUPPORTED_BUS = 4,
    UNSUPPORTED_DEVICE = 5,
    UNSUPPORTED_FS = 6,
    UNKNOWN_FS = 7,
};

// One partition, whole-disk volume or LVM logical volume.
class VolumeInfo {
public:
    // The keys of os_linux.VolumeInfo; "offset" and "length" as decimal strings, no "is_mbr".
    Json::Value toJson() const;
    void fromJson(const Json::Value& json);

    int32_t attribute = VOLUME_ATTRIBUTE_NONE;
    // A DOS partition, or a whole device; false for a GPT partition.
    bool is_mbr = false;
    std::string device_name;
    // The file system's UUID.
    std::string volume_name;
    std::string mount_path;
    std::string file_system;
    // The mount path, or the device when not mounted.
    std::string alias_name;
    bool is_primary_partition = false;
    int32_t sectors_per_cluster = 0;
    int32_t bytes_per_sector = 0;
    // -1 for logical volumes.
    int32_t disk_number = -1;
    // 1-based; 1 for a whole disk, -1 for logical volumes.
    int32_t partition_number = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool is_excluded = false;
    ExcludeReason exclude_reason = ExcludeReason::NONE;
};

// Smaller offset first.
bool compareVolume(const VolumeInfo& a, const VolumeInfo& b);

// Disk number to that disk's basic volumes in ascending offset.
using DiskLayout = std::map<int, std::vector<VolumeInfo>>;
using DiskNumber = uint32_t;

// Options of VolumeInfoManager::applyDiskFilter; none of them changes the fixed rule it applies.
class DiskFilter {
public:
    void setExcludeExternal(bool) {}
    void setExcludeVirtual(bool) {}
    void setExcludeUnknown(bool) {}
};
