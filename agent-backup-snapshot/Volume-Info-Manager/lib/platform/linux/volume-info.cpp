/*
 * Converts one volume record to and from JSON and orders volumes by their start on the disk. Both
 * directions use the same keys and must be kept in step. The is_mbr flag is not among them, so
 * reading a record leaves that flag as it was.
 */
#include <Volume-Info-Manager/platform/linux/volume-info.h>

#include "json-fields.h"

namespace {

int32_t int32(const Json::Value& json, const char* key)
{
    return static_cast<int32_t>(vim_json::integer(json, key));
}

} // namespace

Json::Value VolumeInfo::toJson() const
{
    Json::Value json(Json::objectValue);
    json["attribute"] = attribute;
    json["device_name"] = device_name;
    json["volume_name"] = volume_name;
    json["mount_path"] = mount_path;
    json["file_system"] = file_system;
    json["alias_name"] = alias_name;
    json["is_primary_partition"] = is_primary_partition;
    json["disk_number"] = disk_number;
    json["partition_number"] = partition_number;
    // Offset and length are written as decimal strings, so readers that hold numbers as doubles
    // lose no digits above 2^53. One MiB is stored as "1048576", and fromJson reads it back with
    // decimal, taking 0 when that yields no value.
    json["offset"] = std::to_string(offset);
    json["length"] = std::to_string(length);
    json["sectors_per_cluster"] = sectors_per_cluster;
    json["bytes_per_sector"] = bytes_per_sector;
    json["is_excluded"] = is_excluded;
    json["exclude_reason"] = static_cast<int32_t>(exclude_reason);
    return json;
}

void VolumeInfo::fromJson(const Json::Value& json)
{
    attribute = int32(json, "attribute");
    device_name = vim_json::text(json, "device_name");
    volume_name = vim_json::text(json, "volume_name");
    mount_path = vim_json::text(json, "mount_path");
    file_system = vim_json::text(json, "file_system");
    alias_name = vim_json::text(json, "alias_name");
    is_primary_partition = vim_json::integer(json, "is_primary_partition") != 0;
    disk_number = int32(json, "disk_number");
    partition_number = int32(json, "partition_number");
    offset = vim_json::decimal(json, "offset").value_or(0);
    length = vim_json::decimal(json, "length").value_or(0);
    // When the key is absent the member keeps the value it had before the call.
    if (json.isObject() && json.isMember("sectors_per_cluster")) {
        sectors_per_cluster = int32(json, "sectors_per_cluster");
    }
    bytes_per_sector = int32(json, "bytes_per_sector");
    is_excluded = vim_json::integer(json, "is_excluded") != 0;
    exclude_reason = static_cast<ExcludeReason>(int32(json, "exclude_reason"));
}

bool compareVolume(const VolumeInfo& a, const VolumeInfo& b)
{
    // Equal offsets compare false both ways, as std::sort requires of its ordering.
    return a.offset < b.offset;
}
