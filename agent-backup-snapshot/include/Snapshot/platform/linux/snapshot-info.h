// The snapshot info record that the snapshot tool's steps pass on.
#pragma once

#include "linux.pb.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace common {

// The snapshot info record passed between the tool's steps, with lookups by volume name and
// the stored text form.
class SnapshotInfo {
public:
    SnapshotInfo() = default;

    // Replaces the record with the one in the stored text form.
    void fromJson(const Json::Value& json);
    // The stored text form; gives the record an empty device spec first when it has none.
    Json::Value toJson();
    void fromString(const std::string& text);
    std::string toString();
    void clear();

    // The first interval, over all disk images in order, whose volume name matches.
    bool getDiskIntervalByVolumeName(const std::string& volume_name, int32_t& disk_number,
                                     os_linux::DiskInterval& interval) const;
    // The image holding that interval; "" when none.
    std::string getImageNameByVolumeName(const std::string& volume_name) const;
    // Drops the empty "dynamic_volume" and "images" members of "device_spec".
    static void removeUnusedMembers(Json::Value& json);

    os_linux::SnapshotInfo m_snapshot_info;
};

} // namespace common
