/*
 * Gathers the mount paths or aliases found in the snapshot's intervals and reports the requested
 * volumes that are not among them, together in one log entry. Nothing is logged when no volume was
 * requested or none is missing.
 */
#include <Snapshot/platform/snaptool.h>

#include <agent-backup-utils/utils/utils.h>

#include <set>

namespace Snapshot {

void insertCustomVolumeNotExistLog(const common::SnapshotInfo& info, const std::vector<std::string>& custom_volumes,
                                   bool use_alias, const LoggerFunc& logger, const std::string& plan_name)
{
    if (custom_volumes.empty()) {
        return;
    }
    std::set<std::string> present;
    for (const os_linux::DiskImage& image : info.m_snapshot_info.disk_images()) {
        for (const os_linux::DiskInterval& interval : image.intervals()) {
            if (use_alias) {
                present.insert(interval.alias_name());
            } else if (!interval.mount_path().empty()) {
                // Both sides of the comparison are normalized, so two spellings of one path still
                // match.
                present.insert(agentbackuputils::normalizeMountPath(interval.mount_path()));
            }
        }
    }
    std::string missing;
    for (const std::string& volume : custom_volumes) {
        if (present.count(agentbackuputils::normalizeMountPath(volume)) == 0) {
            // Names keep the spelling and order of the request, as in "/data, /home".
            missing += (missing.empty() ? "" : ", ") + volume;
        }
    }
    if (missing.empty()) {
        return;
    }
    Json::Value param(Json::objectValue);
    param["plan_name"] = plan_name;
    param["volume_name"] = missing;
    logger(PC_CUSTOM_VOL_NOT_FOUND, param, true);
}

} // namespace Snapshot
