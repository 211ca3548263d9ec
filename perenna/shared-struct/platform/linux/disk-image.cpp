#include "platform/linux/disk-image.h"

#include <string>

#include "utils/json_read.h"

Json::Value DiskInterval::toJson() const
{
    Json::Value json;
    json["device_name"] = device_name;
    json["mount_path"] = mount_path;
    json["file_system"] = file_system;
    json["volume_name"] = volume_name;
    json["alias_name"] = alias_name;
    json["path"] = path;
    json["snapshot_id"] = snapshot_id;
    json["file_hash"] = file_hash;
    json["disk_start"] = std::to_string(disk_start);
    json["disk_end"] = std::to_string(disk_end);
    json["source_start"] = std::to_string(source_start);
    json["source_end"] = std::to_string(source_end);
    json["destination_start"] = std::to_string(destination_start);
    json["destination_end"] = std::to_string(destination_end);
    json["type"] = type;
    json["is_system"] = is_system;
    json["is_system_drive"] = is_system_drive;
    json["is_primary_partition"] = is_primary_partition;
    json["snapshot_time_offset"] = snapshot_time_offset;
    json["snapshot_create_time"] = std::to_string(snapshot_create_time);
    json["mount_paths"] = Json::Value(Json::arrayValue);
    for (const auto& mountPath : mount_paths) {
        json["mount_paths"].append(mountPath);
    }
    return json;
}

void DiskInterval::fromJson(const Json::Value& json)
{
    JsonRead::get(json["device_name"], device_name);
    JsonRead::get(json["mount_path"], mount_path);
    JsonRead::get(json["file_system"], file_system);
    JsonRead::get(json["volume_name"], volume_name);
    JsonRead::get(json["alias_name"], alias_name);
    JsonRead::get(json["path"], path);
    JsonRead::get(json["snapshot_id"], snapshot_id);
    JsonRead::get(json["file_hash"], file_hash);
    disk_start = JsonRead::autoBasePrefix(json["disk_start"]);
    disk_end = JsonRead::autoBasePrefix(json["disk_end"]);
    source_start = JsonRead::autoBasePrefix(json["source_start"]);
    source_end = JsonRead::autoBasePrefix(json["source_end"]);
    destination_start = JsonRead::autoBasePrefix(json["destination_start"]);
    destination_end = JsonRead::autoBasePrefix(json["destination_end"]);
    snapshot_create_time = JsonRead::autoBasePrefix(json["snapshot_create_time"]);
    JsonRead::get(json["type"], type);
    JsonRead::get(json["snapshot_time_offset"], snapshot_time_offset);
    JsonRead::get(json["is_system"], is_system);
    JsonRead::get(json["is_system_drive"], is_system_drive);
    JsonRead::get(json["is_primary_partition"], is_primary_partition);
    if (json.isMember("mount_paths")) {
        for (const auto& mountPath : json["mount_paths"]) {
            mount_paths.push_back(mountPath.asString());
        }
    }
}

Json::Value DiskImage::toJson() const
{
    Json::Value json;
    json["disk_number"] = std::to_string(disk_number);
    json["is_mbr"] = is_mbr;
    json["image_name"] = image_name;
    json["device_name"] = device_name;
    json["need_upload"] = need_upload;
    json["cache_cbt"] = cache_cbt;
    json["size"] = Json::UInt64(size);
    for (const auto& interval : intervals) {
        json["intervals"].append(interval.toJson());
    }
    return json;
}

void DiskImage::fromJson(const Json::Value& json)
{
    disk_number = std::stoi(json["disk_number"].asString());
    JsonRead::get(json["is_mbr"], is_mbr);
    if (json.isMember("disk_layout")) {
        is_mbr = json["disk_layout"].asString() == "MBR";
    }
    JsonRead::get(json["image_name"], image_name);
    JsonRead::get(json["device_name"], device_name);
    JsonRead::get(json["need_upload"], need_upload);
    JsonRead::get(json["cache_cbt"], cache_cbt);
    JsonRead::get(json["size"], size);
    for (const auto& element : json["intervals"]) {
        DiskInterval interval;
        interval.fromJson(element);
        intervals.push_back(std::move(interval));
    }
}
