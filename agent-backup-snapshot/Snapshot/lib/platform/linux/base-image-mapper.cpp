/*
 * Finds, for each disk image to be uploaded, the base object it continues from, and records the
 * result in the snapshot's base image map. BaseImageMapper::map groups the images by disk, offset
 * and volume, then compares each one with the object names set through setBaseObjects. Image and
 * object names go through the same path parser, so only names it understands can match.
 */
#include <Snapshot/platform/linux/base-image-mapper.h>

#include <Volume-Info-Manager/object-identifier.h>
#include <agent-backup-utils/utils/log.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "default_component";

bool parseImageName(const std::string& image_name, ImageNameInfo& info)
{
    if (!parseWinObjectPath(image_name, info)) {
        AB_LOG_ERR(kComponent, "cannot parse image name '%s'", image_name.c_str());
        return false;
    }
    return true;
}

// The reopen sequence of an object name; a name without one is the file as first opened.
uint64_t sequenceOf(const ImageNameInfo& name)
{
    uint64_t sequence = 0;
    for (const char digit : name.image_seq) {
        // Above this limit another digit could overflow, so the sequence stays at the maximum
        // instead of wrapping round to a small number.
        if (sequence > (UINT64_MAX - 9) / 10) {
            return UINT64_MAX;
        }
        // Expects decimal digits only: "12" gives 1 and then 12. An empty text leaves 0.
        sequence = sequence * 10 + static_cast<uint64_t>(digit - '0');
    }
    return sequence;
}

// Absent keys fall back to 0 or an empty text, but full_backup is left unset when the object does
// not mention it.
void fillBaseImage(const Json::Value& object, os_linux::BaseImage& base_image)
{
    base_image.set_object_id(object.get("object_id", 0).asUInt64());
    base_image.set_base_version_uuid(object.get("target_version_uuid", "").asString());
    base_image.set_image_path(object.get("object_uuid", "").asString());
    if (object.isMember("full_backup")) {
        base_image.set_full_backup(object["full_backup"].asBool());
    }
}

} // namespace

// An image name that cannot be parsed fails the call in the first loop, before any entry is
// written.
bool BaseImageMapper::map(common::SnapshotInfo& snapshot_info)
{
    auto& info = snapshot_info.m_snapshot_info;
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& image : info.disk_images()) {
        if (!image.need_upload()) {
            AB_LOG_INFO(kComponent, "disk no need to upload, disk index: %d, disk name: %s",
                        static_cast<int>(image.disk_number()), image.image_name().c_str());
            continue;
        }
        ImageNameInfo name;
        if (!parseImageName(image.image_name(), name)) {
            return false;
        }
        // Empty parts are left out, so disk d1 at offset 0 without a volume gives "D(d1)O(0)". The
        // disk index is not part of the key, so several images can share one.
        std::string key;
        if (!name.disk_uuid.empty()) {
            key += "D(" + name.disk_uuid + ")";
        }
        if (!name.offset.empty()) {
            key += "O(" + name.offset + ")";
        }
        if (!name.volume_uuid.empty()) {
            key += "V(" + name.volume_uuid + ")";
        }
        groups[key].push_back(image.image_name());
    }
    // Keys in byte order: a std::map of the member names.
    std::map<std::string, const Json::Value*> objects;
    if (!m_base_objects.isNull()) {
        for (const std::string& key : m_base_objects.getMemberNames()) {
            // The pointers lead into m_base_objects, which must not change while they are in use.
            objects[key] = &m_base_objects[key];
        }
    }
    for (const auto& [key, names] : groups) {
        // An image alone in its group matches whatever its disk index, so it still finds its base
        // if the index has changed. Images sharing a key need the index to tell them apart.
        const bool unique = names.size() == 1;
        for (const std::string& image_name : names) {
            os_linux::BaseImage base_image;
            ImageNameInfo image;
            if (!parseImageName(image_name, image)) {
                return false;
            }
            // Of the objects of this image, the file reopened last: the one with the highest sequence.
            const Json::Value* chosen = nullptr;
            uint64_t chosen_sequence = 0;
            for (const auto& [object_path, object] : objects) {
                ImageNameInfo candidate;
                // An object name that cannot be parsed is passed over, while an image name that
                // cannot be parsed fails the call.
                if (!parseWinObjectPath(object_path, candidate)) {
                    continue;
                }
                if (candidate.disk_uuid == image.disk_uuid && candidate.offset == image.offset &&
                    candidate.volume_uuid == image.volume_uuid &&
                    (unique || candidate.disk_index == image.disk_index)) {
                    const uint64_t sequence = sequenceOf(candidate);
                    // The null check lets an object with sequence 0 be chosen. On equal sequences
                    // the first path in byte order stays.
                    if (!chosen || sequence > chosen_sequence) {
                        chosen = object;
                        chosen_sequence = sequence;
                    }
                }
            }
            // An image without a match still gets an entry, with default values, because
            // DeviceSpecCollector::collect fails when the entry is missing.
            if (chosen) {
                fillBaseImage(*chosen, base_image);
            }
            (*info.mutable_base_images())[image_name] = base_image;
        }
    }
    return true;
}

// The caller owns the returned mapper.
BaseImageMapper* createBaseImageMapper(const Json::Value& base_objects)
{
    auto* mapper = new BaseImageMapper();
    mapper->setBaseObjects(base_objects);
    return mapper;
}

} // namespace Snapshot
