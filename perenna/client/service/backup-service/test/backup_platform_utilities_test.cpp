/*
 * Covers the Linux helpers that translate error numbers into event ids, ask the snapshot driver
 * about a device, decide whether a backup can still boot, summarise volume groups and answer power
 * requests. The error, boot flag and volume group tests work on values built in memory by small
 * factory functions. The driver test loads a fake plug-in inside private mounts, because the
 * helpers reach the driver through a process-wide instance. Two tests capture the log, since the
 * log lines are part of what they check.
 */
#include <gtest/gtest.h>

#include "agent-backup-utils/platform/linux/snapshot-driver.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/fake_snapshot_driver.h"
#include "palisor/testing/isolation.h"
#include "platform/linux/power-conf.h"
#include "platform/linux/utilities.h"
#include "records/json_text.h"

namespace {

TEST(BackupPlatformUtilities, ErrorNumbersToEvents)
{
    // Four error numbers have an event of their own. The rest of the table, including 0 and
    // ENOSPC, shares the fallback 1000.
    const std::vector<std::pair<int, int>> reads = {{ENOENT, 7040}, {EACCES, 7038}, {EBUSY, 7043}, {EFBIG, 7142},
                                                    {EIO, 1000},    {0, 1000},      {ENOSPC, 1000}};
    for (const auto& [error, event] : reads) {
        EXPECT_EQ(getSnapshotReadErrorEventId(error), event) << error;
    }
    // For a restore path only EACCES is told apart here. EPERM gets the same event as ENOENT,
    // although it too concerns permissions.
    EXPECT_EQ(getRestorePathErrorEventId(ENOENT), 6006);
    EXPECT_EQ(getRestorePathErrorEventId(EACCES), 6017);
    EXPECT_EQ(getRestorePathErrorEventId(EPERM), 6006);
    EXPECT_TRUE(isIoError(EIO));
    EXPECT_FALSE(isIoError(EACCES));
}

TEST(BackupPlatformUtilities, DriverQuestionsForwardToThePlugIn)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [] {
        // Without a loaded driver nothing is reported.
        EXPECT_EQ(getSnapshotStatus("/dev/zelmsnap0"), 0);
        EXPECT_FALSE(hasSnapshotStatus("/dev/zelmsnap0"));
        EXPECT_FALSE(shouldStopSnapshotAndKeepCBT("/dev/zelmsnap0"));

        // The fake library and its driver info have to be in place before initialize, which loads
        // the plug-in from there. The path lies below the directory that was made private above,
        // so the real installation is not touched.
        palisor::testing::FakeSnapshotDriver fake("/opt/Zelmora/Palisor/lib");
        fake.writeDriverInfo();
        ASSERT_EQ(agentbackuputils::SnapshotDriver::getInstance().initialize(nullptr, nullptr), 0);
        fake.set("snapshot_error", "28");
        fake.set("keep_cbt", "1");
        // The driver's status is passed on unchanged, and any status other than 0 counts as having
        // one.
        EXPECT_EQ(getSnapshotStatus("/dev/zelmsnap1"), 28);
        EXPECT_TRUE(hasSnapshotStatus("/dev/zelmsnap1"));
        EXPECT_TRUE(shouldStopSnapshotAndKeepCBT("/dev/zelmsnap1"));

        // A driver that cannot answer leaves the defaults.
        fake.set("getSnapshotStatus", "-1");
        fake.set("shouldStopSnapshotAndKeepCBT", "-1");
        // The fake still holds the status 28 and the keep_cbt value 1 from above. Getting 0 and
        // false therefore shows that the values of a failed call are ignored.
        EXPECT_EQ(getSnapshotStatus("/dev/sda1"), 0);
        EXPECT_FALSE(hasSnapshotStatus("/dev/sda1"));
        EXPECT_FALSE(shouldStopSnapshotAndKeepCBT("/dev/sda1"));
        const std::vector<std::string> calls = fake.calls();
        // The recorded call proves that the device path reaches the plug-in as it was given.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "getSnapshotStatus /dev/zelmsnap1"), calls.end());
    });
}

// The default start of 1 MiB equals the default layout offset in snapshotWith, so the volume's
// layout record is found unless a case moves one of the two.
DiskInterval interval(int type, bool system, const std::string& mountPath, const std::string& fileSystem,
                      uint64_t diskStart = 1048576)
{
    DiskInterval out;
    out.type = type;
    out.is_system = system;
    out.mount_path = mountPath;
    out.alias_name = mountPath.empty() ? "/dev/sda9" : mountPath;
    out.file_system = fileSystem;
    out.disk_start = diskStart;
    return out;
}

// Puts the interval on disk 2 and the layout under the same number. The record at offset 4096
// carries the EFI attribute as a decoy: a lookup that took the first record instead of the
// matching one would clear the flag in the case without the EFI bit.
SnapshotInfo snapshotWith(const DiskInterval& only, bool mbr, int32_t attribute, uint64_t layoutOffset = 1048576)
{
    SnapshotInfo snapshot;
    snapshot.device_spec.is_bootable = true;
    DiskImage image;
    image.disk_number = 2;
    image.is_mbr = mbr;
    image.intervals.push_back(only);
    snapshot.disk_images.push_back(image);
    VolumeInfo other;
    other.offset = 4096;
    other.attribute = VOLUME_ATTRIBUTE_EFI;
    VolumeInfo volume;
    volume.offset = layoutOffset;
    volume.attribute = attribute;
    snapshot.device_spec.disk_layout[2] = {other, volume};
    return snapshot;
}

TEST(BackupPlatformUtilities, BootableFlagIsClearedOnlyByALeftOutSystemVolume)
{
    struct Case {
        std::string name;
        SnapshotInfo snapshot;
        bool cleared;
    };
    // Types 4 and 5 are the left-out ones, and they clear the flag for a system volume. Two
    // exceptions keep it: a swap body, and exactly /boot/efi on an MBR disk whose layout record
    // lacks the EFI bit. Attribute 0x9 is 0x1 with that bit, 0x8, added. Without a record at the
    // volume's offset the exception does not apply, as with 2 MiB against a start of 1 MiB.
    const std::vector<Case> cases = {
        {"snapshot interval", snapshotWith(interval(1, true, "/", "ext4"), true, 0), false},
        {"disk interval", snapshotWith(interval(2, true, "/", "ext4"), true, 0), false},
        {"skipped data volume", snapshotWith(interval(5, false, "/data", "ext4"), true, 0), false},
        {"skipped system volume", snapshotWith(interval(5, true, "/", "ext4"), true, 0), true},
        {"error-skipped system volume", snapshotWith(interval(4, true, "/", "ext4"), false, 0), true},
        {"swap body", snapshotWith(interval(5, true, "", "swap_partition_body"), false, 0), false},
        {"MBR boot/efi without the EFI bit", snapshotWith(interval(5, true, "/boot/efi", "vfat"), true, 0x1), false},
        {"MBR boot/efi with the EFI bit", snapshotWith(interval(5, true, "/boot/efi", "vfat"), true, 0x9), true},
        {"GPT boot/efi", snapshotWith(interval(5, true, "/boot/efi", "vfat"), false, 0x1), true},
        {"below boot/efi", snapshotWith(interval(5, true, "/boot/efi/x", "vfat"), true, 0x1), true},
        {"no layout record at the offset", snapshotWith(interval(5, true, "/boot/efi", "vfat"), true, 0x1, 2 * 1048576),
         true},
    };
    // Each case is taken by value because the call changes the snapshot and the table is const.
    for (Case test : cases) {
        EXPECT_EQ(updateBootableFlag(test.snapshot), test.cleared) << test.name;
        EXPECT_EQ(test.snapshot.device_spec.is_bootable, !test.cleared) << test.name;
    }

    // With no layout for the disk at all the result is the same as without a matching record: the
    // volume counts as needed for booting.
    SnapshotInfo noLayout = snapshotWith(interval(5, true, "/boot/efi", "vfat"), true, 0x1);
    noLayout.device_spec.disk_layout.clear();
    EXPECT_TRUE(updateBootableFlag(noLayout));
}

TEST(BackupPlatformUtilities, EveryQualifyingIntervalIsLoggedEvenWhenAlreadyCleared)
{
    palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    SnapshotInfo snapshot = snapshotWith(interval(5, true, "/", "ext4"), false, 0);
    snapshot.disk_images[0].intervals.push_back(interval(4, true, "/boot", "ext2"));
    // The flag is already false, so the true returned below means that a qualifying interval was
    // found, not that the flag changed.
    snapshot.device_spec.is_bootable = false;
    EXPECT_TRUE(updateBootableFlag(snapshot));
    EXPECT_FALSE(snapshot.device_spec.is_bootable);
    EXPECT_TRUE(log.contains("Set is_bootable to false, disk interval mount path : /, alias name : /, type : 5, "
                             "file_system : ext4"));
    EXPECT_TRUE(log.contains("Set is_bootable to false, disk interval mount path : /boot, alias name : /boot, "
                             "type : 4, file_system : ext2"));
}

} // namespace

namespace {

// Sizes are consistent: one 16 GiB physical volume, 1 << 34, with an 8 GiB logical volume in it.
// The callers vary only the name and the metadata, so a difference in the summary can come from
// nothing else.
VolumeGroup group(const std::string& name, const std::string& metadata)
{
    VolumeGroup out;
    out.vg_name = name;
    out.vg_uuid = name + "-uuid";
    out.extent_size = 4194304;
    out.total_size = 1ULL << 34;
    out.pv_list.push_back({"/dev/sdb1", "pv-uuid", 1ULL << 34});
    out.lv_list.push_back({"root", "lv-uuid", "ext4", 1ULL << 33});
    out.metadata = metadata;
    return out;
}

TEST(AgentUtilityFunctions, VolumeGroupSummaryLeavesMetadataOut)
{
    // No groups still give the key with an empty array, not null.
    const Json::Value none = volumeGroupsToJson({});
    EXPECT_EQ(jsonToString(none), R"({"volume_groups":[]})");

    // The two lists differ in their metadata only, and the summaries must match to the character.
    // Comparing two summaries thus does not report a change when only the metadata moved.
    const Json::Value before = volumeGroupsToJson({group("vg0", "bWV0YQ=="), group("vg1", "")});
    const Json::Value after = volumeGroupsToJson({group("vg0", "Y2hhbmdlZA=="), group("vg1", "bmV3")});
    EXPECT_EQ(jsonToString(before), jsonToString(after));
    ASSERT_EQ(before["volume_groups"].size(), 2u);
    // The expected entry is derived from toJson, so a member added to VolumeGroup must appear in
    // the summary too.
    Json::Value expected = group("vg0", "x").toJson();
    expected.removeMember("metadata");
    EXPECT_EQ(before["volume_groups"][0], expected);
    EXPECT_FALSE(before["volume_groups"][0].isMember("metadata"));
    EXPECT_NE(jsonToString(before), jsonToString(volumeGroupsToJson({group("vg0", "")})));
}

TEST(AgentUtilityFunctions, PowerStateIsOnlyLogged)
{
    palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    // The expected line is written at DEBUG level, so the level is lowered before the calls and
    // put back to INFO before counting.
    Logger::SetCompLevel(Logger::DEFAULT_FLAG, Logger::DEFAULT_COMPONENT, Logger::L_DEBUG);
    EXPECT_EQ(setPowerState(true), 0);
    EXPECT_EQ(setPowerState(false), 0);
    Logger::SetCompLevel(Logger::DEFAULT_FLAG, Logger::DEFAULT_COMPONENT, Logger::L_INFO);
    size_t lines = 0;
    for (const std::string& line : log.lines()) {
        // The comparison adds 1 for a line that has both texts, and the total of 2 stands for one
        // line for each call.
        lines += line.find("[DEBUG]") != std::string::npos &&
                 line.find("Linux does not support power conf.") != std::string::npos;
    }
    EXPECT_EQ(lines, 2u);
}

} // namespace
