/*
 * Checks when a volume's previous snapshot may serve as the base for its current one, and when the
 * answer must be a refusal that leads to a full upload. infoWith builds a snapshot info with one
 * disk image and one interval. The first test starts from a matching pair, spoils one thing per
 * case and looks for the logged reason, then shows that the unspoiled pair is accepted. The second
 * test does the same for logical volumes, which are found through their device path and the volume
 * groups in the info.
 */
#include <Snapshot/platform/linux/snaptool.h>

#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

// The disk id appears in the image name alone, while the volume id is also the interval's volume
// name, by which the tests ask for it.
constexpr const char* kDisk = "5D5E2B8A-1C3F-4E6B-9A7D-2F1E0C3B4A59";
constexpr const char* kVolume = "c530601b-46ec-4f5e-a627-933b096af338";

// Writes the place of the volume into the image name: offset "1048576" gives
// D(disk)O(1048576)V(volume)S(0).img, with the two ids above in place of disk and volume. Two
// infos with the same offset thus carry the same image name.
common::SnapshotInfo infoWith(uint64_t id, int64_t disk_number, const std::string& offset,
                              const std::string& snapshot_id, os_linux::DiskIntervalType type)
{
    common::SnapshotInfo info;
    info.m_snapshot_info.set_id(id);
    auto* image = info.m_snapshot_info.add_disk_images();
    image->set_disk_number(disk_number);
    image->set_image_name(std::string("D(") + kDisk + ")O(" + offset + ")V(" + kVolume + ")S(0).img");
    auto* interval = image->add_intervals();
    interval->set_volume_name(kVolume);
    interval->set_snapshot_id(snapshot_id);
    interval->set_type(type);
    return info;
}

TEST(SnapshotIdentity, FullUnlessTheSameVolumeWasSnapshottedAtTheSamePlace)
{
    // `change` may be empty; then the base id alone has to cause the refusal. `message` is a part
    // of the log text that tells which check refused, since the answers themselves look alike.
    struct Case {
        const char* name;
        int64_t base_id;
        std::function<void(common::SnapshotInfo& current, common::SnapshotInfo& previous)> change;
        std::string message;
    };
    // The base id 7 differs from the previous info's id 3, and the pair still matches at the end
    // of this test; only a previous id of 0 counts as not found. That is why the "new volume" case
    // sets the id to 3 again after clearing: it has to get past that check and fail on the missing
    // volume.
    const std::vector<Case> cases = {
        {"no base id", 0, {}, " snapshot  id: '0'"},
        {"negative base id", -1, {}, " snapshot  id: '-1'"},
        {"base info not found", 7, [](auto&, auto& previous) { previous.m_snapshot_info.set_id(0); },
         "Cannot find snapshot id '7'"},
        {"new volume", 7, [](auto&, auto& previous) { previous.clear(), previous.m_snapshot_info.set_id(3); },
         "No previous uuid, do full upload"},
        {"volume gone", 7, [](auto& current, auto&) { current.clear(); }, "Current snapshot's uuid error"},
        {"partition became a logical volume", 7,
         [](auto& current, auto&) { current.m_snapshot_info.mutable_disk_images(0)->set_disk_number(-1); },
         "previous disk_number is 0, now is -1, skip"},
        {"moved", 7,
         [](auto& current, auto&) {
             // Differs from the usual current info only in the offset, 2097152 against 1048576, so
             // the refusal rests on the image name.
             current = infoWith(8, 0, "2097152", "current", os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
         },
         "is changed:"},
        {"previous not a snapshot", 7,
         [](auto&, auto& previous) {
             // The interval keeps its snapshot id "previous"; the type alone must rule it out.
             previous.m_snapshot_info.mutable_disk_images(0)->mutable_intervals(0)->set_type(
                 os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP);
         },
         "previous interval backup failed, do full upload"},
        {"unparseable name", 7,
         [](auto&, auto& previous) { previous.m_snapshot_info.mutable_disk_images(0)->set_image_name("x"); },
         "Parse previous image name failed: x"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, because `change` edits both infos in place.
        common::SnapshotInfo current = infoWith(8, 0, "1048576", "current", os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
        common::SnapshotInfo previous = infoWith(3, 0, "1048576", "previous", os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
        // Calling an empty std::function would throw std::bad_function_call.
        if (c.change) {
            c.change(current, previous);
        }
        // One capture per case, so that a message logged for an earlier case cannot satisfy this
        // one.
        CapturedLog log;
        ASSERT_TRUE(log.ready());
        const auto answer = Snapshot::getSnapshotUuidFromVolumeName(c.base_id, current, kVolume, previous);
        EXPECT_FALSE(answer.success()) << c.name;
        // A refusal gives out neither id, not even the current one, although that snapshot exists
        // in most cases.
        EXPECT_EQ(answer.previous_snapshot_uuid(), "") << c.name;
        EXPECT_EQ(answer.current_snapshot_uuid(), "") << c.name;
        EXPECT_TRUE(log.contains(c.message)) << c.name;
    }
    // The unchanged pair is accepted, which shows that each refusal above came from its own change
    // or base id and not from the sample data.
    const auto answer = Snapshot::getSnapshotUuidFromVolumeName(
        7, infoWith(8, 0, "1048576", "current", os_linux::DISK_INTERVAL_TYPE_SNAPSHOT), kVolume,
        infoWith(3, 0, "1048576", "previous", os_linux::DISK_INTERVAL_TYPE_SNAPSHOT));
    EXPECT_TRUE(answer.success());
    EXPECT_EQ(answer.previous_snapshot_uuid(), "previous");
    EXPECT_EQ(answer.current_snapshot_uuid(), "current");
}

// Logical volumes are matched by the volume UUID their path has in the current volume groups.
TEST(SnapshotIdentity, LogicalVolumesAreMatchedThroughTheCurrentVolumeGroups)
{
    // Disk number -1 marks the image as a logical volume. The path "/dev/vg0/root" can be resolved
    // because it consists of the group name vg0 and the volume name root that are added here.
    const auto lvmInfo = [](uint64_t id, const std::string& device, const std::string& snapshot_id) {
        common::SnapshotInfo info = infoWith(id, -1, "0", snapshot_id, os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
        info.m_snapshot_info.mutable_disk_images(0)->mutable_intervals(0)->set_device_name(device);
        auto* group = info.m_snapshot_info.mutable_device_spec()->add_volume_groups();
        group->set_name("vg0");
        group->set_uuid("VGUUID");
        auto* volume = group->add_logical_volumes();
        volume->set_name("root");
        volume->set_uuid("LVUUID");
        return info;
    };
    auto answer = Snapshot::getSnapshotUuidFromVolumeName(7, lvmInfo(8, "/dev/vg0/root", "current"), kVolume,
                                                          lvmInfo(3, "/dev/vg0/root", "previous"));
    EXPECT_TRUE(answer.success());
    EXPECT_EQ(answer.previous_snapshot_uuid(), "previous");

    // Starts after the accepted call, so the text found below belongs to the refused one.
    CapturedLog log;
    ASSERT_TRUE(log.ready());
    // vg0 has no volume named "gone", so the previous path leads to no UUID although everything
    // else is equal.
    answer = Snapshot::getSnapshotUuidFromVolumeName(7, lvmInfo(8, "/dev/vg0/root", "current"), kVolume,
                                                     lvmInfo(3, "/dev/vg0/gone", "previous"));
    EXPECT_FALSE(answer.success());
    // The line break right after the colon and space pins down that the reported name is empty.
    EXPECT_TRUE(log.contains("Parse previous image name failed: \n"));
}

} // namespace
