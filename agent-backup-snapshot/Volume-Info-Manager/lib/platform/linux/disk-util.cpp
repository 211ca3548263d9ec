/*
 * Maps device paths to image names. LVM paths are looked up in the given volume groups, and the
 * UUIDs found pass through the volume-based identifier form before the suffix is added;
 * volPathToImageName takes the name from the device path itself. A failed LVM lookup is logged
 * once and travels through the later steps as an empty string.
 */
#include <Volume-Info-Manager/object-identifier.h>
#include <Volume-Info-Manager/platform/linux/disk-util.h>

#include <agent-backup-utils/platform/linux/block-device-name.h>
#include <agent-backup-utils/utils/log.h>

namespace {

constexpr const char* kComponent = "default_component";
constexpr size_t kDevPrefixLength = 5; // "/dev/"

} // namespace

std::string lvmPathToVolumeUuid(const std::string& path, const std::vector<VolumeGroup>& groups)
{
    // The prefix is cut by length and not compared, so callers must pass a path of the form
    // "/dev/vg0/root", which leaves "vg0/root".
    const std::string rest = path.size() > kDevPrefixLength ? path.substr(kDevPrefixLength) : std::string();
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        AB_LOG_ERR(kComponent, "get vg name and lv name error: %s", rest.c_str());
        return {};
    }
    const std::string vg_name = rest.substr(0, slash);
    const std::string lv_name = rest.substr(slash + 1);
    for (const VolumeGroup& group : groups) {
        if (group.vg_name != vg_name) {
            continue;
        }
        for (const LvInfo& lv : group.lv_list) {
            if (lv.name == lv_name) {
                // Group UUID "A" and volume UUID "B" give "A_B".
                return group.vg_uuid + "_" + lv.uuid;
            }
        }
    }
    AB_LOG_ERR(kComponent, "Not found vg or lv, vg: %s, lv: %s", vg_name.c_str(), lv_name.c_str());
    return {};
}

std::string lvmPathToImageUuid(const std::string& path, const std::vector<VolumeGroup>& groups)
{
    ImageNameInfo info;
    info.type = VOL_BASED;
    info.volume_uuid = lvmPathToVolumeUuid(path, groups);
    // An empty volume UUID adds no tag, so the result is empty too; "A_B" gives "V(A_B)".
    return getWinImageUuid(info);
}

std::string lvmPathToImageName(const std::string& path, const std::vector<VolumeGroup>& groups)
{
    const std::string uuid = lvmPathToImageUuid(path, groups);
    return uuid.empty() ? uuid : uuid + ".img";
}

std::string volPathToImageName(const std::string& path)
{
    return agentbackuputils::BlockDeviceParser(path).getImgName() + ".img";
}
