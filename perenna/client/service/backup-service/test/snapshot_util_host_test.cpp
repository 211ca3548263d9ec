// The snapshot tool runner with the real `snaptool` and the stand-in driver plug-in in live mode, on a presented
// host of loop-device disks: every action the service asks for, in the order of two backups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include "palisor/testing/command.h"
#include "palisor/testing/disk_host.h"
#include "palisor/testing/fake_bin.h"
#include "palisor/testing/fake_snapshot_driver.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "platform/paths.h"
#include "services/client-log-service.h"
#include "snapshot-step/snapshot_util.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "support/data_dir_paths.h"
#include "system-db/system_db.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr const char* kDriverDirectory = "/opt/Zelmora/Palisor/lib";

// Flattens the intervals of type 1 out of all disk images, in image order and then interval order,
// and drops the other types. The result holds copies, so it stays valid whatever later happens to
// the record.
std::vector<DiskInterval> snapshotIntervals(const SnapshotInfo& snapshot)
{
    std::vector<DiskInterval> out;
    for (const auto& image : snapshot.disk_images) {
        for (const auto& interval : image.intervals) {
            if (interval.type == 1) {
                out.push_back(interval);
            }
        }
    }
    return out;
}

// One record is followed through its life: runSnapshot yields it, saveSnapshotInfo gives it an id,
// remapping and transitioning act on its snapshot ids, and the second backup uses the stored row
// as its base. The steps depend on each other in this order, which is why preconditions use ASSERT
// and end the run early.
TEST(SnapshotUtilOnHost, TwoBackupsThroughEveryAction)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and a private mount namespace";
    }
    palisor::testing::FakeBin lvm({"vgs", "pvs", "lvs", "vgcfgbackup"});
    lvm.answer("vgs", 5);
    palisor::testing::DiskHost host;
    // Two 24 MiB partitions take 48 of the 64 MiB, which leaves room for the partition tables and
    // alignment. They become sda1 and sda2, and the two volumes mounted from them are the reason
    // for the interval counts of 2 further down.
    host.addDisk("sda", 64 * kMiB, "label: gpt\n,24M,L\n,24M,L\n");
    host.format("sda1", {"mkfs.ext4", "-q", "-F"});
    host.format("sda2", {"mkfs.ext4", "-q", "-F"});
    host.mountAt("sda1", "/", "ext4");
    host.mountAt("sda2", "/home", "ext4");
    palisor::testing::TempDir dir;
    const std::string install = dir / "install";
    const std::string data = dir / "data";
    fs::create_directories(install + "/bin");
    fs::create_directories(data + "/log");
    // The runner starts bin/snaptool below the install directory, so the real binary has to be
    // there before the first action.
    fs::copy_file(SNAPTOOL_BIN, install + "/bin/snaptool");

    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
        palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
        fake.writeDriverInfo();
        fake.set("mode", "live");
        host.run([&] {
            Paths::instance().setImpl(new palisor::testing::InstallDirPaths(install, data));
            ASSERT_EQ(SystemDB::initialize(data + "/system.db"), 0);
            Cache::KVService::getInstance().init(new Cache::MemoryStore);
            // Must follow init, which installs an empty store. Without a device_uuid the snapshot
            // request cannot be prepared and runSnapshot would fail before starting the tool.
            Cache::KVService::getInstance().set("device_uuid", "dev-1");
            std::vector<int> logIds;
            // The callback writes to a local vector by reference, so it is taken away again at the
            // end of this lambda.
            ClientLogService::getInstance().setLogCallback([&](const ClientLog& entry) {
                logIds.push_back(entry.type);
                return 0;
            });

            BackupContext context;
            BackupRestoreEvent event;
            event.id = 1;
            event.running_task_id = 10;
            event.task_uuid = "t1";
            event.main_account_id = "7";
            event.data_uuid = "data-1";
            event.version_uuid = "version-1";
            BackupPlanTask task;
            // The key has to equal event.task_uuid, because the request is built from the plan
            // task found under that name.
            task.source_type = 1;
            event.plan.tasks["t1"] = task;
            ASSERT_EQ(context.setEvent(event, true), 0);

            // First backup: a full snapshot, stored and transitioned.
            const auto first = SnapshotUtil::runSnapshot(&context, nullptr);
            ASSERT_TRUE(first.success()) << palisor::testing::readFile(data + "/log/snapshot_log.txt");
            EXPECT_FALSE(logIds.empty());
            SnapshotInfo firstRecord = SnapshotInfo::fromAny(first.snapshot_info());
            const auto firstIntervals = snapshotIntervals(firstRecord);
            ASSERT_EQ(firstIntervals.size(), 2u);
            // Fills in firstRecord.id and the agent version. The status update and the change
            // bitmap lookup below both need that id.
            ASSERT_EQ(SnapshotUtil::saveSnapshotInfo(&context, firstRecord, first.duration()), 0);
            EXPECT_EQ(SnapshotUtil::needBackup(firstRecord), SnapshotUtil::Need::Backup);
            std::string missing;
            // A copy is remapped because remapSnapshot replaces the record it is given, while
            // firstRecord is still needed as it was.
            SnapshotInfo remapped = firstRecord;
            EXPECT_EQ(SnapshotUtil::remapSnapshot(&context, remapped, missing), 0);
            EXPECT_EQ(remapped.agent_version, "0818");
            EXPECT_EQ(snapshotIntervals(remapped).size(), 2u);
            for (const auto& interval : firstIntervals) {
                EXPECT_EQ(SnapshotUtil::transitionSnapshot(interval.snapshot_id), SnapshotUtil::Transition::Done)
                    << interval.snapshot_id;
            }
            ASSERT_EQ(SystemDB::updateSnapshotStatus(static_cast<int64_t>(firstRecord.id), "complete"), 0);

            // Second backup on top of the stored first: its change bitmaps come from the driver.
            palisor::testing::runChecked(
                {"dd", "if=/dev/urandom", "of=/home/changed", "bs=1M", "count=2", "conv=fsync", "status=none"});
            const auto second = SnapshotUtil::runSnapshot(&context, nullptr);
            ASSERT_TRUE(second.success()) << palisor::testing::readFile(data + "/log/snapshot_log.txt");
            SnapshotInfo secondRecord = SnapshotInfo::fromAny(second.snapshot_info());
            const auto secondIntervals = snapshotIntervals(secondRecord);
            ASSERT_EQ(secondIntervals.size(), 2u);
            // The service holds the driver loaded while it reads changed blocks.
            ASSERT_EQ(agentbackuputils::SnapshotDriver::getInstance().initialize({}, nullptr), 0);
            // The base is named by its row id and read from the database, while the volume is
            // named by the interval of the second record. Each of the two volumes must yield a
            // bitmap, with blocks of 65536 bytes (64 KiB).
            for (const auto& interval : secondIntervals) {
                agentbackuputils::CbtContext cbt;
                EXPECT_EQ(SnapshotUtil::getSnapshotUuidFromVolumeName(static_cast<int64_t>(firstRecord.id),
                                                                      secondRecord, interval, cbt),
                          0)
                    << interval.volume_name;
                EXPECT_EQ(cbt.getBlockSize(), 65536u);
            }
            agentbackuputils::SnapshotDriver::getInstance().deInitilize();

            std::vector<std::string> ids;
            for (const auto& interval : firstIntervals) {
                ids.push_back(interval.snapshot_id);
            }
            for (const auto& interval : secondIntervals) {
                ids.push_back(interval.snapshot_id);
            }
            // The return value proves little, as deleteSnapshots also gives 0 when the tool fails.
            // The empty images directory shows that all four snapshots, two from each backup, are
            // really gone.
            EXPECT_EQ(SnapshotUtil::deleteSnapshots(ids), 0);
            EXPECT_TRUE(fs::is_empty(fs::path(kDriverDirectory) / "images"));
            SnapshotInfo gone = secondRecord;
            // With its snapshots deleted the record can no longer be remapped, and the call must
            // name a volume it did not find.
            EXPECT_EQ(SnapshotUtil::remapSnapshot(&context, gone, missing), -1);
            EXPECT_FALSE(missing.empty());

            // Request files are created directly in the data directory. rfind with position 0
            // returns 0 just when the name starts with the prefix, so any leftover file from one
            // of the actions above fails here.
            for (const auto& entry : fs::directory_iterator(data)) {
                EXPECT_NE(entry.path().filename().string().rfind("snapshot-", 0), 0u) << entry.path();
            }
            ClientLogService::getInstance().setLogCallback(nullptr);
            SystemDB::deinitialize();
        });
    });
}

} // namespace
