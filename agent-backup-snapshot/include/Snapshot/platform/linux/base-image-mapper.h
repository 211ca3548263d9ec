// Matches each image to upload with the earlier backup object it continues.
#pragma once

#include <Snapshot/platform/linux/snapshot-info.h>

#include <json/value.h>

namespace Snapshot {

// Finds, for every image to upload, the earlier backup object it continues among the base objects
// of the request, matched by the disk, offset and volume of the image names.
class BaseImageMapper {
public:
    virtual ~BaseImageMapper() = default;

    void setBaseObjects(const Json::Value& base_objects) { m_base_objects = base_objects; }
    // Fills the record's base images; false when an image name does not parse. Base objects of
    // another JSON shape raise the JSON library's type error.
    bool map(common::SnapshotInfo& snapshot_info);

private:
    Json::Value m_base_objects;
};

// Owned by the caller.
BaseImageMapper* createBaseImageMapper(const Json::Value& base_objects);

} // namespace Snapshot
