#include "platform/linux/device-spec.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "utils/json_read.h"

namespace {

std::map<int32_t, std::vector<VolumeInfo>> diskLayoutFromJson(const Json::Value& json)
{
    std::map<int32_t, std::vector<VolumeInfo>> layout;
    for (auto member = json.begin(); member != json.end(); ++member) {
        const auto disk = static_cast<int32_t>(JsonRead::decimalPrefix(Json::Value(member.name())));
        for (const auto& element : *member) {
            VolumeInfo volume;
            volume.fromJson(element);
            layout[disk].push_back(std::move(volume));
        }
    }
    return layout;
}

template <typename Record> Json::Value listToJson(const std::vector<Record>& records)
{
    Json::Value json(Json::arrayValue);
    for (const auto& record : records) {
        json.append(record.toJson());
    }
    return json;
}

template <typename Record> std::vector<Record> listFromJson(const Json::Value& json)
{
    std::vector<Record> records;
    for (const auto& element : json) {
        Record record;
        record.fromJson(element);
        records.push_back(std::move(record));
    }
    return records;
}

Json::Value imageToJson(const ImageLengthInfo& image)
{
    Json::Value json;
    json["image_name"] = image.image_name;
    json["length"] = std::to_string(image.length);
    json["used_length"] = std::to_string(image.used_length);
    json["original_used_length"] = std::to_string(image.original_used_length);
    json["excluded_length"] = std::to_string(image.excluded_length);
    json["changed_length"] = std::to_string(image.changed_length);
    json["transfer_length"] = std::to_string(image.transfer_length);
    json["transfer_length_4k"] = std::to_string(image.transfer_length_4k);
    return json;
}

ImageLengthInfo imageFromJson(const Json::Value& json)
{
    const auto count = [&json](const char* key) { return static_cast<uint64_t>(JsonRead::decimalPrefix(json[key])); };
    ImageLengthInfo image;
    JsonRead::get(json["image_name"], image.image_name);
    image.length = count("length");
    image.used_length = count("used_length");
    image.changed_length = count("changed_length");
    image.transfer_length = count("transfer_length");
    if (json.isMember("original_used_length")) {
        image.original_used_length = count("original_used_length");
    }
    if (json.isMember("excluded_length")) {
        image.excluded_length = count("excluded_length");
    }
    if (json.isMember("transfer_length_4k")) {
        image.transfer_length_4k = count("transfer_length_4k");
    }
    return image;
}

} // namespace

Json::Value diskLayoutMapToJson(const std::map<int32_t, std::vector<VolumeInfo>>& layout)
{
    Json::Value json;
    for (const auto& [disk, volumes] : layout) {
        Json::Value& list = json[std::to_string(disk)] = Json::Value(Json::arrayValue);
        for (const auto& volume : volumes) {
            list.append(volume.toJson());
        }
    }
    return json;
}

Json::Value DeviceSpec::toJson() const
{
    Json::Value json;
    json["os_name"] = os_name;
    json["is_volume"] = is_volume;
    json["is_bootable"] = is_bootable;
    json["is_system_mbr"] = is_system_mbr;
    json["cpu_number"] = cpu_number;
    json["memory_size"] = memory_size;
    json["snapshot_start_time"] = std::to_string(snapshot_start_time);
    json["disk_layout"] = diskLayoutMapToJson(disk_layout);
    for (const auto& image : images) {
        json["images"].append(imageToJson(image));
    }
    json["volume_groups"] = listToJson(volume_groups);
    json["raid_list"] = listToJson(raid_list);
    json["tarn_space_list"] = listToJson(tarn_space_list);
    return json;
}

void DeviceSpec::fromJson(const Json::Value& json)
{
    if (json.empty()) {
        return;
    }
    JsonRead::get(json["os_name"], os_name);
    JsonRead::get(json["is_volume"], is_volume);
    JsonRead::get(json["is_bootable"], is_bootable);
    JsonRead::get(json["is_system_mbr"], is_system_mbr);
    JsonRead::get(json["cpu_number"], cpu_number);
    JsonRead::get(json["memory_size"], memory_size);
    snapshot_start_time = static_cast<uint64_t>(JsonRead::decimalPrefix(json["snapshot_start_time"]));
    disk_layout = diskLayoutFromJson(json["disk_layout"]);
    images.clear();
    for (const auto& element : json["images"]) {
        images.push_back(imageFromJson(element));
    }
    volume_groups = listFromJson<VolumeGroup>(json["volume_groups"]);
    raid_list = listFromJson<RaidInfo>(json["raid_list"]);
    tarn_space_list = listFromJson<SsdCacheInfo>(json["tarn_space_list"]);
}

int DeviceSpec::saveToFile(const std::string& path) const
{
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        return -1;
    }
    out << toJson().toStyledString();
    out.close();
    return out ? 0 : -1;
}

int DeviceSpec::loadFromFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        return -1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    Json::Value json;
    std::string errors;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    const std::string content = text.str();
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(content.data(), content.data() + content.size(), &json, &errors)) {
        return -1;
    }
    fromJson(json);
    return 0;
}
