/*
 * Copies creation time and time offset from the snapshot details onto the disk intervals, matched
 * by device name. Intervals without a volume name or without a matching entry keep the values they
 * had.
 */
#include <Snapshot/platform/snaptool.h>

namespace Snapshot {

void diskIntervalSetSnapshotDetails(common::SnapshotInfo& info)
{
    const auto& details = info.m_snapshot_info.snapshot_details();
    for (os_linux::DiskImage& image : *info.m_snapshot_info.mutable_disk_images()) {
        for (os_linux::DiskInterval& interval : *image.mutable_intervals()) {
            const auto found = details.find(interval.device_name());
            if (interval.volume_name().empty() || found == details.end()) {
                continue;
            }
            interval.set_snapshot_create_time(found->second.create_time());
            interval.set_snapshot_time_offset(found->second.time_offset());
        }
    }
}

} // namespace Snapshot
