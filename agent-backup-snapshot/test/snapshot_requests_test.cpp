/*
 * Checks requests that are answered from a given snapshot info alone, without a disk or a driver.
 * One test covers the map from images to mount paths, including the images that break it. The
 * other packs a snapshot info into requests and checks what comes back, also when the packed
 * message is of another type.
 */
#include <Snapshot/platform/snaptool.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An empty path list makes an unmounted image. `intervals` is there to build images with a count
// other than the usual one.
void addImage(common::SnapshotInfo& info, const std::string& name, const std::vector<std::string>& mount_paths,
              int intervals = 1)
{
    auto* image = info.m_snapshot_info.add_disk_images();
    image->set_image_name(name);
    for (int i = 0; i < intervals; ++i) {
        auto* interval = image->add_intervals();
        // front() on an empty vector would be undefined.
        if (!mount_paths.empty()) {
            interval->set_mount_path(mount_paths.front());
        }
        for (const std::string& path : mount_paths) {
            interval->add_mount_paths(path);
        }
    }
}

TEST(SnapshotRequests, MountMapListsMountedVolumesShortestPathFirst)
{
    common::SnapshotInfo info;
    // Sorted by length the paths have 4, 6 and 14 characters, hence "/srv", "/mnt/x",
    // "/srv/data/long". The unmounted image is left out, so three images give two entries.
    addImage(info, "a.img", {"/srv/data/long", "/srv", "/mnt/x"});
    addImage(info, "unmounted.img", {});
    addImage(info, "b.img", {"/"});
    const snapshot::GetMountMapResponse map = Snapshot::getMountMap(info);
    ASSERT_EQ(map.mount_maps_size(), 2);
    EXPECT_EQ(map.mount_maps(0).image_name(), "a.img");
    EXPECT_EQ(std::vector<std::string>(map.mount_maps(0).mount_paths().begin(), map.mount_maps(0).mount_paths().end()),
              (std::vector<std::string>{"/srv", "/mnt/x", "/srv/data/long"}));
    EXPECT_EQ(map.mount_maps(1).image_name(), "b.img");

    // An image with no interval or with two empties the whole answer, even for the two good
    // images. Each pass works on its own copy, so only one bad image is present.
    for (const int intervals : {0, 2}) {
        common::SnapshotInfo bad = info;
        addImage(bad, "bad.img", {"/home"}, intervals);
        EXPECT_EQ(Snapshot::getMountMap(bad).mount_maps_size(), 0) << intervals;
    }
}

TEST(SnapshotRequests, RequestsUnpackTheirSnapshotInfo)
{
    os_linux::SnapshotInfo info;
    info.mutable_device_spec()->set_is_bootable(true);
    auto* interval = info.add_disk_images()->add_intervals();
    interval->set_type(os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP);
    interval->set_is_system(true);

    snapshot::UpdateDeviceSpecIsBootableRequest update;
    // PackFrom stores a serialized copy: `info` stays bootable, and the change is visible only in
    // the info that the response carries.
    update.mutable_snapshot_info()->PackFrom(info);
    const auto updated = Snapshot::updateDeviceSpecIsBootable(update);
    EXPECT_TRUE(updated.updated());
    os_linux::SnapshotInfo back;
    ASSERT_TRUE(updated.snapshot_info().UnpackTo(&back));
    EXPECT_FALSE(back.device_spec().is_bootable());

    snapshot::NeedBackupRequest need;
    need.mutable_snapshot_info()->PackFrom(info);
    EXPECT_FALSE(Snapshot::needBackup(need).need_backup());
    interval->set_type(os_linux::DISK_INTERVAL_TYPE_FILE);
    // Packed again because the request still holds the copy with the old interval type. One
    // interval that was not skipped is enough to need a backup.
    need.mutable_snapshot_info()->PackFrom(info);
    EXPECT_TRUE(Snapshot::needBackup(need).need_backup());

    // An Any holding another message is an empty snapshot info.
    snapshot::NeedBackupResponse other;
    need.mutable_snapshot_info()->PackFrom(other);
    EXPECT_FALSE(Snapshot::needBackup(need).need_backup());
    update.mutable_snapshot_info()->PackFrom(other);
    EXPECT_FALSE(Snapshot::updateDeviceSpecIsBootable(update).updated());
}

} // namespace
