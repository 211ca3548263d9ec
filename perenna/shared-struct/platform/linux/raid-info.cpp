#include "platform/linux/raid-info.h"

#include "utils/json_read.h"

Json::Value RaidInfo::toJson() const
{
    Json::Value json;
    json["id"] = id;
    json["path"] = path;
    json["uuid"] = uuid;
    json["file_system"] = file_system;
    json["raid_level"] = raid_level;
    json["size"] = Json::UInt64(size);
    json["version"]["major"] = major;
    json["version"]["minor"] = minor;
    json["devices"] = Json::Value(Json::arrayValue);
    for (const auto& device : devices) {
        Json::Value member;
        member["path"] = device.path;
        member["slot"] = device.slot;
        json["devices"].append(member);
    }
    return json;
}

void RaidInfo::fromJson(const Json::Value& json)
{
    JsonRead::get(json["id"], id);
    JsonRead::get(json["path"], path);
    JsonRead::get(json["uuid"], uuid);
    JsonRead::get(json["file_system"], file_system);
    JsonRead::get(json["raid_level"], raid_level);
    JsonRead::get(json["size"], size);
    JsonRead::get(json["version"]["major"], major);
    JsonRead::get(json["version"]["minor"], minor);
    for (const auto& member : json["devices"]) {
        RaidDevice device;
        JsonRead::get(member["path"], device.path);
        JsonRead::get(member["slot"], device.slot);
        devices.push_back(device);
    }
}

Json::Value SsdCacheInfo::toJson() const
{
    Json::Value json;
    json["path"] = path;
    json["pool_path"] = pool_path;
    json["drbd_path"] = drbd_path;
    json["dev_type"] = dev_type;
    json["drive_type"] = drive_type;
    json["space_type"] = space_type;
    json["size"] = Json::UInt64(size);
    json["uuid"] = uuid;
    Json::Value& cache = json["flashcache"];
    cache["ssd_uuid"] = flashcache.ssd_uuid;
    cache["ssd_path"] = flashcache.ssd_path;
    cache["space_uuid"] = flashcache.space_uuid;
    cache["reference_path"] = flashcache.reference_path;
    cache["ssd_id"] = flashcache.ssd_id;
    cache["disk_loc_info"] = flashcache.disk_loc_info;
    cache["cache_size"] = Json::UInt64(flashcache.cache_size);
    cache["cache_version"] = flashcache.cache_version;
    Json::Value& option = cache["option"];
    option["write_mode"] = flashcache.option.write_mode;
    option["policy"] = flashcache.option.policy;
    option["fallow_delay_second"] = flashcache.option.fallow_delay_second;
    option["dirty_threshold_percent"] = flashcache.option.dirty_threshold_percent;
    option["skip_seq_io"] = flashcache.option.skip_seq_io;
    option["max_degrade_flush"] = flashcache.option.max_degrade_flush;
    return json;
}

void SsdCacheInfo::fromJson(const Json::Value& json)
{
    JsonRead::get(json["path"], path);
    JsonRead::get(json["pool_path"], pool_path);
    JsonRead::get(json["drbd_path"], drbd_path);
    JsonRead::get(json["dev_type"], dev_type);
    JsonRead::get(json["drive_type"], drive_type);
    JsonRead::get(json["space_type"], space_type);
    JsonRead::get(json["size"], size);
    JsonRead::get(json["uuid"], uuid);
    const Json::Value& cache = json["flashcache"];
    JsonRead::get(cache["ssd_uuid"], flashcache.ssd_uuid);
    JsonRead::get(cache["ssd_path"], flashcache.ssd_path);
    JsonRead::get(cache["space_uuid"], flashcache.space_uuid);
    JsonRead::get(cache["reference_path"], flashcache.reference_path);
    JsonRead::get(cache["ssd_id"], flashcache.ssd_id);
    JsonRead::get(cache["disk_loc_info"], flashcache.disk_loc_info);
    JsonRead::get(cache["cache_size"], flashcache.cache_size);
    JsonRead::get(cache["cache_version"], flashcache.cache_version);
    const Json::Value& option = cache["option"];
    JsonRead::get(option["write_mode"], flashcache.option.write_mode);
    JsonRead::get(option["policy"], flashcache.option.policy);
    JsonRead::get(option["fallow_delay_second"], flashcache.option.fallow_delay_second);
    JsonRead::get(option["dirty_threshold_percent"], flashcache.option.dirty_threshold_percent);
    JsonRead::get(option["skip_seq_io"], flashcache.option.skip_seq_io);
    JsonRead::get(option["max_degrade_flush"], flashcache.option.max_degrade_flush);
}
