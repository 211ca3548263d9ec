/*
 * Checks the steps of a snapshot run, first one by one on made-up data and then as a whole on loop
 * disks. The single steps are the summary of excluded volumes, the marking of their intervals as
 * skipped and the bootable flag that depends on skipped system volumes. The host fixture then runs
 * a full snapshot through a fake driver, with or without driver information. Its result travels
 * back to the test in a file, from which the response is rebuilt and checked.
 */
#include <Snapshot/platform/linux/disk-analyzer.h>
#include <Snapshot/platform/linux/snaptool.h>

#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/disk_host.h>
#include <palisor/testing/fake_bin.h>
#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

constexpr uint64_t kMiB = 1048576;

// By default the volume lies on /dev/sdb1 from 1 MiB on and is 8 MiB long, so it ends at 9 MiB.
// The interval test relies on these numbers.
VolumeInfo excluded(const std::string& mount_path, const std::string& alias, ExcludeReason reason,
                    const std::string& device = "/dev/sdb1", uint64_t offset = kMiB, uint64_t length = 8 * kMiB)
{
    VolumeInfo volume;
    volume.mount_path = mount_path;
    volume.alias_name = alias;
    volume.exclude_reason = reason;
    volume.device_name = device;
    volume.offset = offset;
    volume.length = length;
    return volume;
}

TEST(SnapshotRun, ExcludedVolumesAreSummarizedByReasonInScope)
{
    const std::vector<VolumeInfo> excludes = {
        excluded("/mnt/a", "", ExcludeReason::UNSUPPORTED_FS),
        excluded("/mnt/b", "B", ExcludeReason::REMOVABLE),
        excluded("/mnt/c", "C", ExcludeReason::UNSUPPORTED_FS),
        excluded("/srv", "", ExcludeReason::UNKNOWN_FS),
    };
    Snapshot::Task task;
    // The custom volume list sets the scope: "/srv" is excluded too but not listed, so it must not
    // show up in the summary.
    task.source_type = snapshot::BACKUP_SOURCE_CUSVOL;
    task.custom_volume = {"/mnt/a", "/mnt/b", "/mnt/c"};
    // Declared before the analyzer that is created with it, and so destroyed after it.
    VolumeInfoManager manager;
    const auto analyzer = Snapshot::createDiskAnalyzer(manager, task);
    const Snapshot::ExcludeSummary summary = Snapshot::summarizeExcludedVolume(excludes, *analyzer);
    ASSERT_EQ(summary.size(), 2u);
    // The summary is ordered by reason, and REMOVABLE comes before UNSUPPORTED_FS.
    EXPECT_EQ(summary.begin()->first, ExcludeReason::REMOVABLE);
    EXPECT_EQ(summary.begin()->second, std::vector<std::string>{"B"});
    // A volume is listed by its alias, or by its mount path if the alias is empty: "/mnt/a" has
    // none, while "/mnt/c" appears as "C".
    EXPECT_EQ(summary.at(ExcludeReason::UNSUPPORTED_FS), (std::vector<std::string>{"/mnt/a", "C"}));

    // NONE and the value 42, which matches no other row, both map to INTERNAL_ERROR, so a reason
    // without a log type of its own still gets an answer.
    const std::pair<ExcludeReason, Snapshot::LogType> table[] = {
        {ExcludeReason::NONE, Snapshot::INTERNAL_ERROR},
        {ExcludeReason::GET_INFO_ERR, Snapshot::PC_EXCLUDE_VOLUME_INFO_ERROR},
        {ExcludeReason::REMOVABLE, Snapshot::PC_EXCLUDE_VOLUME_REMOVABLE},
        {ExcludeReason::EXTERNAL, Snapshot::PC_EXCLUDE_VOLUME_EXTERNAL},
        {ExcludeReason::UNSUPPORTED_BUS, Snapshot::PC_EXCLUDE_VOLUME_UNSUPPORTED_BUS},
        {ExcludeReason::UNSUPPORTED_DEVICE, Snapshot::PC_EXCLUDE_VOLUME_UNSUPPORTED_DEVICE},
        {ExcludeReason::UNSUPPORTED_FS, Snapshot::PC_EXCLUDE_VOLUME_UNSUPPORTED_FS},
        {ExcludeReason::UNKNOWN_FS, Snapshot::PC_EXCLUDE_VOLUME_UNKNOWN_FS},
        {static_cast<ExcludeReason>(42), Snapshot::INTERNAL_ERROR},
    };
    for (const auto& [reason, type] : table) {
        EXPECT_EQ(Snapshot::mapExcludeReasonToLogType(reason), type) << static_cast<int>(reason);
    }
}

TEST(SnapshotRun, OnlyIntervalsExactlyOnAnExcludedVolumeAreSkipped)
{
    common::SnapshotInfo info;
    auto* image = info.m_snapshot_info.add_disk_images();
    // Start and end of each interval. The excluded volume covers 1 MiB to 1 + 8 = 9 MiB, so only
    // the first range is equal to it; the second has the same start but ends 1 MiB early, and the
    // third merely touches it.
    const std::vector<std::pair<uint64_t, uint64_t>> ranges = {{kMiB, 9 * kMiB}, {kMiB, 8 * kMiB}, {0, kMiB}};
    for (const auto& [start, end] : ranges) {
        auto* interval = image->add_intervals();
        interval->set_device_name("/dev/sdb1");
        interval->set_disk_start(start);
        interval->set_disk_end(end);
        interval->set_type(os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
    }
    // Both volumes have the same range but lie on different devices. The intervals are on
    // /dev/sdb1, the device of the second entry, so the search has to go past the first.
    Snapshot::markDiskIntervalSkip(
        {excluded("/x", "", ExcludeReason::REMOVABLE, "/dev/sda1"), excluded("/y", "", ExcludeReason::REMOVABLE)},
        info);
    EXPECT_EQ(image->intervals(0).type(), os_linux::DISK_INTERVAL_TYPE_SKIP);
    EXPECT_EQ(image->intervals(1).type(), os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
    EXPECT_EQ(image->intervals(2).type(), os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
}

TEST(SnapshotRun, BootableIsClearedBySkippedSystemVolumesButNotBySwap)
{
    CapturedLog log;
    ASSERT_TRUE(log.ready());
    struct Case {
        os_linux::DiskIntervalType type;
        bool is_system;
        std::string file_system;
        bool cleared;
    };
    // The flag falls only if the interval was skipped, by plan or by error, belongs to the system
    // and is not swap. Each of the last three rows breaks one of these conditions.
    const std::vector<Case> cases = {
        {os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP, true, "ext4", true},
        {os_linux::DISK_INTERVAL_TYPE_SKIP, true, "xfs", true},
        {os_linux::DISK_INTERVAL_TYPE_SKIP, true, "swap_partition_body", false},
        {os_linux::DISK_INTERVAL_TYPE_SKIP, false, "ext4", false},
        {os_linux::DISK_INTERVAL_TYPE_SNAPSHOT, true, "ext4", false},
    };
    for (const auto& c : cases) {
        common::SnapshotInfo info;
        // Starts as true, so that clearing it can be seen; the return value must tell the same as
        // the flag.
        info.m_snapshot_info.mutable_device_spec()->set_is_bootable(true);
        auto* interval = info.m_snapshot_info.add_disk_images()->add_intervals();
        interval->set_type(c.type);
        interval->set_is_system(c.is_system);
        interval->set_file_system(c.file_system);
        interval->set_mount_path("/");
        EXPECT_EQ(Snapshot::updateDeviceSpecIsBootable(info), c.cleared) << c.file_system;
        EXPECT_EQ(info.m_snapshot_info.device_spec().is_bootable(), !c.cleared) << c.file_system;
    }
    // The type is logged as a number. Of the cases that clear the flag only the first has ext4, so
    // the 4 is that of DISK_INTERVAL_TYPE_ERROR_SKIP.
    EXPECT_TRUE(log.contains("Set is_bootable to false, disk interval mount path : /, alias name : , type : 4, "
                             "file_system : ext4 "));
}

// A GPT disk with ext4 and xfs volumes and a DOS disk with an unformatted partition.
class SnapshotRunOnHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp, so the steps below do not run without root, and neither
        // does the test body.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for loop devices and a private mount namespace";
        }
        _lvm.answer("vgs", 5);
        // The partitions take 32 + 320 = 352 of the 400 MiB. The second is this large because
        // current mkfs.xfs refuses file systems below 300 MB.
        _host.addDisk("sda", 400 * kMiB, "label: gpt\n,32M,L\n,320M,L\n");
        _host.format("sda1", {"mkfs.ext4", "-q", "-F"});
        _host.format("sda2", {"mkfs.xfs", "-q", "-f"});
        _host.mountAt("sda1", "/data", "ext4");
        _host.mountAt("sda2", "/srv", "xfs");
    }

    // Runs one snapshot inside the private mounts and on the fake host, and returns what the run
    // wrote to the answer file. Without the driver, only the driver information is missing; the
    // disks and the request are the same.
    snapshot::RunSnapshotResponse run(bool with_driver)
    {
        snapshot::RunSnapshotResponse response;
        palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
            palisor::testing::FakeSnapshotDriver fake("/opt/Zelmora/Palisor/lib");
            // The one difference between the two kinds of run.
            if (with_driver) {
                fake.writeDriverInfo();
            }
            fake.set("mode", "live");
            _host.run([&] {
                snapshot::RunSnapshotRequest request;
                request.set_main_account_id("7");
                request.set_data_uuid("data-1");
                request.set_device_identifier("dev-1");
                request.mutable_task()->set_source_type(snapshot::BACKUP_SOURCE_BAREMETAL);
                volatile sig_atomic_t abort_flag = 0;
                response = Snapshot::runSnapshot(request, &abort_flag);
                // The host's /tmp is shared: the answer goes back to the test through it.
                std::string bytes;
                ASSERT_TRUE(response.SerializeToString(&bytes));
                palisor::testing::writeFile(_answer, bytes);
            });
        });
        // Drops whatever the closure left in the variable, so that the checks see only what came
        // through the file.
        response.Clear();
        // The file is removed after it is read, so a second run in the same test cannot pick up
        // the first one's answer.
        EXPECT_TRUE(response.ParseFromString(palisor::testing::readFile(_answer)));
        ::unlink(_answer.c_str());
        return response;
    }
    palisor::testing::FakeBin _lvm{{"vgs", "pvs", "lvs"}};
    palisor::testing::DiskHost _host;
    // The process id keeps test processes that run at the same time from sharing the file; runs
    // within one process use it in turn.
    std::string _answer = "/tmp/palisor-snapshot-run-" + std::to_string(::getpid());
};

TEST_F(SnapshotRunOnHost, ARunPacksSnapshotsAndLengthsOrReportsAMissingDriver)
{
    const snapshot::RunSnapshotResponse done = run(true);
    ASSERT_TRUE(done.success());
    os_linux::SnapshotInfo info;
    ASSERT_TRUE(done.snapshot_info().UnpackTo(&info));
    EXPECT_EQ(info.main_account_id(), "7");
    EXPECT_GT(info.device_spec().snapshot_start_time(), 0u);
    int snapshots = 0;
    for (const auto& image : info.disk_images()) {
        for (const auto& interval : image.intervals()) {
            // Intervals of other types may be present and are passed over; only a snapshot must
            // carry an id.
            if (interval.type() == os_linux::DISK_INTERVAL_TYPE_SNAPSHOT) {
                ++snapshots;
                EXPECT_FALSE(interval.snapshot_id().empty());
            }
        }
    }
    // One snapshot for each of the mounted volumes, sda1 and sda2.
    EXPECT_EQ(snapshots, 2);
    EXPECT_EQ(info.device_spec().images_size(), info.base_images_size());
    for (const auto& image : info.device_spec().images()) {
        // rfind with position 0 tests for a prefix. It is made of the account "7", the device
        // "dev-1" and the data id "data-1" from the request.
        EXPECT_EQ(image.image_name().rfind("7/dev-1/data-1/", 0), 0u) << image.image_name();
        EXPECT_GT(image.used_length(), 0u);
        // What has to be transferred can at most be as much as what has changed.
        EXPECT_LE(image.transfer_length_4k(), image.changed_length());
    }

    const snapshot::RunSnapshotResponse refused = run(false);
    EXPECT_FALSE(refused.success());
    // A refused run leaves the field unset, so a caller can tell it from an empty snapshot info.
    EXPECT_FALSE(refused.has_snapshot_info());
}

} // namespace
