/*
 * Converts the snapshot description between its protobuf message and stored JSON, and looks up
 * intervals by volume name. The two forms differ in disk_layout, which fromJson wraps and toJson
 * unwraps, so both must change together. The string methods go through the JSON ones.
 */
#include <Snapshot/platform/linux/snapshot-info.h>
#include <Snapshot/proto-util.h>

#include <agent-backup-utils/utils/protobuf-json.h>
#include <agent-backup-utils/utils/utils.h>

namespace common {

namespace {

// Finds the first interval carrying the volume name; the image and interval it sits in.
template <typename Found>
bool findInterval(const os_linux::SnapshotInfo& info, const std::string& volume_name, Found found)
{
    for (const auto& image : info.disk_images()) {
        for (const auto& interval : image.intervals()) {
            // Swap header and body share a volume name, so the header, which comes first, is the
            // one found. An empty name matches the first interval that has none, such as a gap.
            if (interval.volume_name() == volume_name) {
                found(image, interval);
                return true;
            }
        }
    }
    return false;
}

} // namespace

void SnapshotInfo::fromJson(const Json::Value& json)
{
    // Works on a copy because the non-const [] of Json::Value inserts missing members, and because
    // the layout is rewritten below.
    Json::Value copy = json;
    if (copy.isObject() && copy["device_spec"].isObject() && copy["device_spec"].isMember("disk_layout")) {
        Json::Value& layout = copy["device_spec"]["disk_layout"];
        if (layout.isObject() || layout.isNull()) {
            // Stored form maps a disk to its volumes; the message wraps them in a DiskLayout.
            Json::Value wrapped(Json::objectValue);
            // {"0": [a, b]} becomes {"0": {"volumes": [a, b]}}. A null layout has no member names
            // and turns into an empty object.
            for (const auto& disk : layout.getMemberNames()) {
                wrapped[disk]["volumes"] = layout[disk];
            }
            layout = std::move(wrapped);
        }
    }
    m_snapshot_info = agentbackuputils::JsonUtils::jsonToProtobuf<os_linux::SnapshotInfo>(copy);
}

Json::Value SnapshotInfo::toJson()
{
    // Creates device_spec if it is unset, which is why this method is not const.
    m_snapshot_info.mutable_device_spec();
    Json::Value json = Snapshot::getJson(m_snapshot_info);
    removeUnusedMembers(json);
    Json::Value& layout = json["device_spec"]["disk_layout"];
    if (layout.isObject()) {
        for (const auto& disk : layout.getMemberNames()) {
            if (layout[disk].isObject() && layout[disk].isMember("volumes")) {
                // The volumes are a child of the element being replaced, so they are copied out
                // before the assignment.
                layout[disk] = Json::Value(layout[disk]["volumes"]);
            }
        }
    }
    return json;
}

void SnapshotInfo::fromString(const std::string& text)
{
    fromJson(agentbackuputils::JsonUtils::FromString(text));
}

std::string SnapshotInfo::toString()
{
    return agentbackuputils::JsonUtils::ToString(toJson());
}

void SnapshotInfo::clear()
{
    m_snapshot_info.Clear();
}

// Returns false when nothing matches, and then leaves disk_number and interval untouched.
bool SnapshotInfo::getDiskIntervalByVolumeName(const std::string& volume_name, int32_t& disk_number,
                                               os_linux::DiskInterval& interval) const
{
    return findInterval(m_snapshot_info, volume_name, [&](const auto& image, const auto& match) {
        disk_number = static_cast<int32_t>(image.disk_number());
        interval = match;
    });
}

std::string SnapshotInfo::getImageNameByVolumeName(const std::string& volume_name) const
{
    std::string name;
    findInterval(m_snapshot_info, volume_name, [&](const auto& image, const auto&) { name = image.image_name(); });
    return name;
}

// Drops the two members when they are empty. Looking up an absent member inserts a null, which
// counts as empty and is removed again, so the lookup leaves no trace.
void SnapshotInfo::removeUnusedMembers(Json::Value& json)
{
    if (!json.isObject() || !json["device_spec"].isObject()) {
        return;
    }
    Json::Value& spec = json["device_spec"];
    for (const char* member : {"dynamic_volume", "images"}) {
        const Json::Value& value = spec[member];
        if ((value.isArray() || value.isObject() || value.isNull()) && value.empty()) {
            spec.removeMember(member);
        }
    }
}

} // namespace common
