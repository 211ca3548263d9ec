/*
 * Removes what a snapshot left behind, in two independent steps that both walk the intervals of
 * its disk images. One gathers the ids of snapshot intervals and deletes them in a single call;
 * the other unlinks the files of file intervals, limited to paths below the data directory.
 */
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "linux.pb.h"
#include "perenna-client/base/component_log.h"
#include "platform/paths.h"
#include "records/snapshot_info.h"
#include "snapshot-step/snapshot_util.h"
#include "utility/control_utility.h"

namespace ControlUtility {

namespace {

constexpr const char* kComponent = "default_component";

// A normalised absolute path with no "..", below the directory component by component (a plain prefix test would
// let "<dir>/../x" or "<dir>-other/x" through).
bool isInsideDirectory(const std::string& path, const std::string& directory)
{
    const std::filesystem::path candidate(path);
    std::filesystem::path root = std::filesystem::path(directory).lexically_normal();
    // A trailing slash leaves an empty last component, which would match no real one: "/data/"
    // must become "/data" before "/data/x" can match.
    if (!root.has_filename()) {
        root = root.parent_path();
    }
    // A path not in normal form, such as "/data/a/../x", is refused and not rewritten.
    if (!candidate.is_absolute() || !root.is_absolute() || candidate.lexically_normal() != candidate) {
        return false;
    }
    for (const auto& component : candidate) {
        if (component == "..") {
            return false;
        }
    }
    auto part = candidate.begin();
    for (const auto& component : root) {
        if (part == candidate.end() || *part != component) {
            return false;
        }
        ++part;
    }
    // Something must remain after the root, so the directory itself does not count as inside.
    return part != candidate.end();
}

} // namespace

void deleteMarkedSnapshots(const SnapshotInfo& snapshot)
{
    std::vector<std::string> ids;
    // Images are included whether or not they need an upload, unlike in removeIntervalFiles.
    for (const DiskImage& image : snapshot.disk_images) {
        for (const DiskInterval& interval : image.intervals) {
            if (interval.type == os_linux::DISK_INTERVAL_TYPE_SNAPSHOT) {
                ids.push_back(interval.snapshot_id);
            }
        }
    }
    SnapshotUtil::deleteSnapshots(ids);
}

void removeIntervalFiles(const SnapshotInfo& snapshot)
{
    const std::string dataDir = Paths::instance().getDataDir();
    for (const DiskImage& image : snapshot.disk_images) {
        if (!image.need_upload) {
            PERENNA_LOG_INFO(kComponent, "disk no need to upload, disk index: %d, disk name: %s", image.disk_number,
                             image.image_name.c_str());
            continue;
        }
        for (const DiskInterval& interval : image.intervals) {
            // An empty data directory rules out every file, as there is nothing to check the path
            // against.
            if (interval.type != os_linux::DISK_INTERVAL_TYPE_FILE || interval.path.empty() || dataDir.empty() ||
                !isInsideDirectory(interval.path, dataDir)) {
                continue;
            }
            // A file that is already gone counts as removed, so a repeated call does no harm;
            // other failures are logged and the loop goes on.
            if (::unlink(interval.path.c_str()) != 0 && errno != ENOENT) {
                PERENNA_LOG_WARNING(kComponent, "Failed to unlink interval file, just informing, path: %s, errno: %d",
                                    interval.path.c_str(), errno);
            }
        }
    }
}

} // namespace ControlUtility
