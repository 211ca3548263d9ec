// The software-RAID arrays and the NAS storage spaces that the device specification lists.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

struct RaidDevice {
    std::string path;
    // Role number of the member in the array; -1 for none.
    int slot = -1;
};

class RaidInfo {
public:
    Json::Value toJson() const;
    void fromJson(const Json::Value& json);

    int id = 0;
    std::string path;
    std::string uuid;
    std::string file_system;
    int raid_level = 0;
    uint64_t size = 0;
    int major = 0;
    int minor = 0;
    std::vector<RaidDevice> devices;
};

struct SsdCacheOption {
    int write_mode = 0;
    int policy = 0;
    int fallow_delay_second = 0;
    int dirty_threshold_percent = 0;
    bool skip_seq_io = false;
    bool max_degrade_flush = false;
};

struct FlashCacheInfo {
    std::string ssd_uuid;
    std::string ssd_path;
    std::string space_uuid;
    std::string reference_path;
    std::string ssd_id;
    std::string disk_loc_info;
    uint64_t cache_size = 0;
    int cache_version = 0;
    SsdCacheOption option;
};

class SsdCacheInfo {
public:
    Json::Value toJson() const;
    void fromJson(const Json::Value& json);

    std::string path;
    std::string pool_path;
    std::string drbd_path;
    int dev_type = 0;
    int drive_type = 0;
    int space_type = 0;
    uint64_t size = 0;
    std::string uuid;
    FlashCacheInfo flashcache;
};
