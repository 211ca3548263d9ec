// The disk images of a snapshot and the intervals of each, in the JSON forms of the snapshot tool's messages:
// 64-bit counts and offsets as decimal strings, flags as booleans.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

class DiskInterval {
public:
    DiskInterval() = default;

    Json::Value toJson() const;
    // Every member is assigned ("" / 0 / false when absent) except "mount_paths", appended only when present.
    void fromJson(const Json::Value& json);

    bool operator==(const DiskInterval&) const = default;

    std::string device_name;
    std::string mount_path;
    std::string file_system;
    std::string volume_name;
    std::string alias_name;
    std::string path;
    std::string snapshot_id;
    std::string file_hash;
    std::vector<std::string> mount_paths;
    int32_t snapshot_time_offset = 0;
    // Byte offsets; each end is exclusive.
    uint64_t disk_start = 0;
    uint64_t disk_end = 0;
    uint64_t source_start = 0;
    uint64_t source_end = 0;
    uint64_t destination_start = 0;
    uint64_t destination_end = 0;
    uint64_t snapshot_create_time = 0;
    // A DiskIntervalType of the snapshot tool's messages.
    int32_t type = 0;
    bool is_system = false;
    bool is_system_drive = false;
    bool is_primary_partition = false;
};

class DiskImage {
public:
    // The standalone form; the snapshot documents write their own entry (SnapshotInfo).
    Json::Value toJson() const;
    // Raises std::invalid_argument or std::out_of_range for a "disk_number" that is not a 32-bit decimal number.
    void fromJson(const Json::Value& json);

    bool operator==(const DiskImage&) const = default;

    int32_t disk_number = 0;
    bool is_mbr = false;
    uint64_t size = 0;
    std::string image_name;
    std::string device_name;
    bool need_upload = true;
    bool cache_cbt = false;
    std::vector<DiskInterval> intervals;
};
