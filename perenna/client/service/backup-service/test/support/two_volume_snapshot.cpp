#include "two_volume_snapshot.h"

#include <utility>

namespace oracle_service_test {

SnapshotInfo twoVolumeSnapshot()
{
    SnapshotInfo snapshot;
    DiskImage disk;
    for (const auto& [path, type] : {std::pair<const char*, int>{"/tmp/vol-a", 1}, {"/tmp/vol-b", 5}}) {
        DiskInterval volume;
        volume.type = type;
        volume.mount_path = path;
        volume.mount_paths.push_back(path);
        disk.intervals.push_back(volume);
    }
    snapshot.disk_images.push_back(disk);
    return snapshot;
}

} // namespace oracle_service_test
