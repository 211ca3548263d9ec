// The device specification that every snapshot carries: the machine's facts, the sizes of each image, its LVM
// groups, RAID arrays, NAS storage spaces and the volumes of each disk.
#pragma once

#include <Volume-Info-Manager/platform/linux/volume-group.h>
#include <Volume-Info-Manager/platform/linux/volume-info.h>
#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/raid-info.h"

struct ImageLengthInfo {
    std::string image_name;
    uint64_t length = 0;
    uint64_t used_length = 0;
    uint64_t original_used_length = 0;
    uint64_t excluded_length = 0;
    uint64_t changed_length = 0;
    uint64_t transfer_length = 0;
    uint64_t transfer_length_4k = 0;
};

class DeviceSpec {
public:
    Json::Value toJson() const;
    // Null or empty changes nothing; otherwise every member is read again.
    void fromJson(const Json::Value& json);
    // Styled JSON text; -1 when the file cannot be opened or written.
    int saveToFile(const std::string& path) const;
    // -1 when the file cannot be opened or parsed, the record then unchanged.
    int loadFromFile(const std::string& path);

    bool is_volume = false;
    bool is_bootable = false;
    bool is_system_mbr = false;
    int32_t cpu_number = 0;
    // MiB.
    int32_t memory_size = 0;
    uint64_t snapshot_start_time = 0;
    std::string os_name;
    std::vector<ImageLengthInfo> images;
    std::vector<VolumeGroup> volume_groups;
    std::vector<RaidInfo> raid_list;
    std::vector<SsdCacheInfo> tarn_space_list;
    // Disk number to its volumes; written with the disks in ascending order so equal layouts give equal texts.
    std::map<int32_t, std::vector<VolumeInfo>> disk_layout;
};

// The disk layout map as JSON: the decimal disk number as key, the list of its volumes as value.
Json::Value diskLayoutMapToJson(const std::map<int32_t, std::vector<VolumeInfo>>& layout);
