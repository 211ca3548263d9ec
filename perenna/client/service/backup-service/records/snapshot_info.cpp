#include "records/snapshot_info.h"

#include <agent-backup-utils/utils/utils.h>
#include <json/reader.h>

#include <memory>
#include <utility>

#include "records/json_text.h"
#include "utils/json_read.h"

namespace JsonUtils = agentbackuputils::JsonUtils;

namespace {

Json::Value diskImageEntry(const DiskImage& image)
{
    Json::Value json;
    json["disk_number"] = std::to_string(image.disk_number);
    json["disk_layout"] = image.is_mbr ? "MBR" : "GPT";
    json["image_name"] = image.image_name;
    json["device_name"] = image.device_name;
    json["need_upload"] = image.need_upload;
    json["size"] = Json::UInt64(image.size);
    for (const auto& interval : image.intervals) {
        json["intervals"].append(interval.toJson());
    }
    return json;
}

// Null for an empty list, as the stored documents have it.
Json::Value diskImagesToJson(const std::vector<DiskImage>& images)
{
    Json::Value json;
    for (const auto& image : images) {
        json.append(diskImageEntry(image));
    }
    return json;
}

Json::Value baseImagesToJson(const std::map<std::string, BaseImageInfo>& images)
{
    Json::Value json;
    for (const auto& [name, image] : images) {
        json[name] = image.toJson();
    }
    return json;
}

// An element without an "intervals" array gives no image.
bool diskImageFromEntry(const Json::Value& json, DiskImage& image)
{
    image.disk_number = static_cast<int32_t>(JsonRead::decimalPrefix(json["disk_number"]));
    image.is_mbr = json["disk_layout"].asString() == "MBR";
    JsonRead::get(json["image_name"], image.image_name);
    JsonRead::get(json["device_name"], image.device_name);
    JsonRead::getIfPresent(json, "need_upload", image.need_upload);
    JsonRead::getIfPresent(json, "size", image.size);
    if (!json["intervals"].isArray()) {
        return false;
    }
    for (const auto& element : json["intervals"]) {
        DiskInterval interval;
        interval.fromJson(element);
        image.intervals.push_back(std::move(interval));
    }
    return true;
}

std::pair<const DiskImage*, const DiskInterval*> findInterval(const std::vector<DiskImage>& images,
                                                              const std::string& volumeName)
{
    for (const auto& image : images) {
        for (const auto& interval : image.intervals) {
            if (interval.volume_name == volumeName) {
                return {&image, &interval};
            }
        }
    }
    return {nullptr, nullptr};
}

} // namespace

SnapshotInfo::SnapshotInfo()
{
    clear();
}

void SnapshotInfo::clear()
{
    id = 0;
    version_uuid.clear();
    data_uuid.clear();
    main_account_id.clear();
    device_identifier.clear();
    create_time = 0;
    error = 0;
    status.clear();
    enable_app_aware = false;
    agent_version.clear();
    disk_images.clear();
    base_images.clear();
    device_spec = DeviceSpec();
    mssql_info = Json::Value();
    oracle_info = Json::Value();
    mssql_meta = Json::Value();
    oracle_meta = Json::Value();
}

std::string SnapshotInfo::toJson() const
{
    Json::Value json;
    json["agent_version"] = agent_version;
    json["device_spec"] = device_spec.toJson();
    json["device_identifier"] = device_identifier;
    json["data_uuid"] = data_uuid;
    json["disk_images"] = diskImagesToJson(disk_images);
    json["enable_app_aware"] = enable_app_aware;
    json["base_images"] = baseImagesToJson(base_images);
    json["mssql_meta"] = JsonUtils::ToString(mssql_meta);
    json["oracle_meta"] = JsonUtils::ToString(oracle_meta);
    return jsonToString(json) + "\n";
}

Json::Value SnapshotInfo::toDeviceSpecJson() const
{
    Json::Value json;
    json["agent_version"] = agent_version;
    json["device_spec"] = device_spec.toJson();
    json["disk_images"] = diskImagesToJson(disk_images);
    json["base_images"] = baseImagesToJson(base_images);
    return json;
}

void SnapshotInfo::fromJson(const std::string& content)
{
    disk_images.clear();
    Json::Value json;
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A document that does not parse is read as far as the parser built it.
    reader->parse(content.data(), content.data() + content.size(), &json, nullptr);

    device_spec.fromJson(json["device_spec"]);
    for (const auto& element : json["disk_images"]) {
        DiskImage image;
        if (diskImageFromEntry(element, image)) {
            disk_images.push_back(std::move(image));
        }
    }
    if (json.isMember("base_images")) {
        const Json::Value& images = json["base_images"];
        for (const auto& name : images.getMemberNames()) {
            BaseImageInfo image;
            image.fromJson(images[name]);
            base_images[name] = image;
        }
    }
    JsonRead::get(json["agent_version"], agent_version);
    JsonRead::get(json["enable_app_aware"], enable_app_aware);
    JsonRead::getIfPresent(json, "device_identifier", device_identifier);
    JsonRead::getIfPresent(json, "data_uuid", data_uuid);
    if (json.isMember("mssql_meta")) {
        mssql_meta = parseJsonOrNull(json["mssql_meta"].asString());
    }
    if (json.isMember("oracle_meta")) {
        oracle_meta = parseJsonOrNull(json["oracle_meta"].asString());
    }
}

bool SnapshotInfo::getDiskIntervalByVolumeName(const std::string& volumeName, int& diskNumber,
                                               DiskInterval& interval) const
{
    const auto [image, found] = findInterval(disk_images, volumeName);
    if (found == nullptr) {
        return false;
    }
    diskNumber = image->disk_number;
    interval = *found;
    return true;
}

std::string SnapshotInfo::getImageNameByVolumeName(const std::string& volumeName) const
{
    const auto [image, found] = findInterval(disk_images, volumeName);
    return found == nullptr ? std::string() : image->image_name;
}
