#include "records/snapshot_image_names.h"

#include <algorithm>

#include "orvik/logger.h"
#include "records/device_identifier.h"
#include "records/image_helper.h"

namespace {

// The names in container order joined by ", ", or "{ }" for none.
template <typename Container, typename NameOf> std::string nameList(const Container& items, NameOf nameOf)
{
    if (items.empty()) {
        return "{ }";
    }
    std::string list;
    for (const auto& item : items) {
        if (!list.empty()) {
            list += ", ";
        }
        list += nameOf(item);
    }
    return list;
}

bool isPlainComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Renames the first image called `name`; false when there is none.
template <typename Images> bool renameFirstImage(Images& images, const std::string& name, const std::string& newName)
{
    auto found =
        std::find_if(images.begin(), images.end(), [&](const auto& image) { return image.image_name == name; });
    if (found == images.end()) {
        return false;
    }
    found->image_name = newName;
    return true;
}

} // namespace

bool updateBaseImageName(const std::string& name, const std::string& newName, SnapshotInfo& record)
{
    auto found = record.base_images.find(name);
    if (found == record.base_images.end()) {
        return false;
    }
    auto node = record.base_images.extract(found);
    node.key() = newName;
    record.base_images.insert(std::move(node));
    return true;
}

bool updateDeviceSpecImageName(const std::string& name, const std::string& newName, SnapshotInfo& record)
{
    return renameFirstImage(record.device_spec.images, name, newName);
}

bool updateDiskImageName(const std::string& name, const std::string& newName, SnapshotInfo& record)
{
    return renameFirstImage(record.disk_images, name, newName);
}

bool updateSnapshotImageName(const std::string& oldName, const std::string& newName, SnapshotInfo& record)
{
    const std::string oldImage = ImageHelper::getImageName(oldName);
    const std::string newImage = ImageHelper::getImageName(newName);
    if (!updateBaseImageName(oldImage, newImage, record)) {
        ORVIK_LOG_ERROR("fail to update base image '%s', keys in base images %s", oldImage.c_str(),
                        nameList(record.base_images, [](const auto& entry) { return entry.first; }).c_str());
        return false;
    }
    if (!updateDeviceSpecImageName(oldName, newName, record)) {
        ORVIK_LOG_ERROR(
            "fail to update device spec image '%s', keys in device spec image %s", oldName.c_str(),
            nameList(record.device_spec.images, [](const auto& image) { return image.image_name; }).c_str());
        return false;
    }
    if (!updateDiskImageName(oldImage, newImage, record)) {
        ORVIK_LOG_ERROR("fail to update disk image '%s', keys in disk image %s", oldImage.c_str(),
                        nameList(record.disk_images, [](const auto& image) { return image.image_name; }).c_str());
        return false;
    }
    return true;
}

std::string buildImagePath(const SnapshotInfo& record)
{
    std::string device = record.device_identifier;
    if (device.empty()) {
        ControlUtility::getDeviceIdentifier(device);
    }
    if (!isPlainComponent(record.main_account_id) || !isPlainComponent(device)) {
        ORVIK_LOG_ERROR("refuse image path of account '%s' and device '%s': not a plain name",
                        record.main_account_id.c_str(), device.c_str());
        return std::string();
    }
    return record.main_account_id + "/" + device + "/" + record.data_uuid;
}
