/*
 * Checks how a runner turns the volumes of an analyzed host into snapshots, how short disk ranges
 * are copied into files, and how existing snapshots are remapped, transitioned and deleted by id,
 * with a fake driver answering. The fixture tests build loop-backed disks, analyze them into a
 * SnapshotInfo and give that to the runner, which rewrites its intervals in place; the assertions
 * then read the same object. The other runner tests assemble a SnapshotInfo by hand, so one
 * interval can be varied at a time. The driver is a process-wide singleton: runs that reach it
 * initialize it first and release it afterwards, while the calls by id do without that.
 */
#include <Snapshot/platform/linux/disk-analyzer.h>
#include <Snapshot/platform/linux/snapshot-runner.h>
#include <Snapshot/platform/linux/snaptool.h>

#include <agent-backup-utils/platform/linux/block-device-name.h>
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include <palisor/testing/command.h>
#include <palisor/testing/disk_host.h>
#include <palisor/testing/fake_bin.h>
#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using os_linux::DISK_INTERVAL_TYPE_DISK;
using os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP;
using os_linux::DISK_INTERVAL_TYPE_FILE;
using os_linux::DISK_INTERVAL_TYPE_SNAPSHOT;
using Runner = Snapshot::SnapshotRunner;

constexpr uint64_t kMiB = 1048576;
// Lies below /opt/Zelmora/Palisor, the directory the tests pass to runInPrivateMounts, so the fake
// driver and its images are written in the private mounts.
constexpr const char* kDriverDirectory = "/opt/Zelmora/Palisor/lib";

// One call of the runner's logger callback; the callback's third argument is dropped.
struct LogEntry {
    Snapshot::LogType type;
    Json::Value param;
};

// A 40 MiB GPT disk with two mounted ext4 volumes, the fake plug-in in live mode and the disk analyzed.
class RunnerOnHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so no disk is built and the test body does not run.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for loop devices and a private mount namespace";
        }
        _lvm.answer("vgs", 5);
        // The text is an sfdisk script. An empty start places a partition in the first free space,
        // so the 16 MiB and 8 MiB partitions follow each other and part of the 40 MiB stays
        // unpartitioned.
        _host.addDisk("sda", 40 * kMiB, "label: gpt\n,16M,L\n,8M,L\n");
        _host.format("sda1", {"mkfs.ext4", "-q", "-F"});
        _host.format("sda2", {"mkfs.ext4", "-q", "-F"});
        _host.mountAt("sda1", "/data", "ext4");
        _host.mountAt("sda2", "/home", "ext4");
    }

    // Runs `body` on the host with the fake driver installed and the snapshot info analyzed.
    void run(const std::map<std::string, std::string>& driver_state,
             const std::function<void(palisor::testing::FakeSnapshotDriver&, common::SnapshotInfo&,
                                      VolumeInfoManager&)>& body)
    {
        palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
            // Installed before the host is presented: the build tree is not part of it.
            palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
            fake.writeDriverInfo();
            fake.set("mode", "live");
            // Applied after the default mode. A bare key such as "startSnapshot" answers for both
            // volumes, while "startSnapshot@/dev/sda2" answers for that device alone.
            for (const auto& [key, value] : driver_state) {
                fake.set(key, value);
            }
            _host.run([&] {
                VolumeInfoManager manager;
                // A failed ASSERT returns from this lambda only: `body` is then not called, but
                // run() itself returns normally to the test.
                ASSERT_EQ(manager.initialize(), 0);
                Snapshot::Task task;
                task.source_type = snapshot::BACKUP_SOURCE_BAREMETAL;
                const auto analyzer = Snapshot::createDiskAnalyzer(manager, task);
                analyzer->setDiskLengthGetter([](const std::string& device, uint64_t& length) {
                    return agentbackuputils::getBlockDeviceSize(
                        "/dev/" + agentbackuputils::BlockDeviceParser(device).getImgName(), length);
                });
                common::SnapshotInfo info;
                analyzer->analyzeDisk(manager, info);
                // The callback runs while the presented disks are still in place, so it may read
                // /dev/sda directly. The info and the manager are locals that end with this
                // lambda; a test must not keep references to them.
                body(fake, info, manager);
            });
        });
    }

    // Runs a single snapshot pass with an abort callback that never asks to stop, collecting log
    // entries in `_logs` on the way. `type` and `message` are passed straight through, so a test
    // can preset them and see whether the runner changes them.
    Runner::SnapshotResult snapshot(VolumeInfoManager& manager, common::SnapshotInfo& info, SnapshotErrorType& type,
                                    std::string& message)
    {
        std::unique_ptr<Runner> runner(
            Snapshot::createSnapshotRunner(manager, [this](Snapshot::LogType t, const Json::Value& p, bool) {
                _logs.push_back({t, p});
            }));
        Snapshot::initSnapshotDriver();
        const auto result = runner->snapshot(info, type, message, [] { return false; });
        // Releases the singleton, so that the next pass, which has a fake of its own, does not
        // meet the state of this one. Tests go on to call remapSnapshot and its siblings after
        // this point, so those must not count on the driver being left up.
        agentbackuputils::SnapshotDriver::getInstance().deInitilize();
        return result;
    }

    // Renders the entries in arrival order as type:volume, with the error code appended when the
    // entry carries one. A finished volume gives "7002:/data" and a refused one
    // "7025:/home:ffffffffffffffea".
    std::vector<std::string> logTypes() const
    {
        std::vector<std::string> out;
        for (const auto& entry : _logs) {
            out.push_back(std::to_string(entry.type) + ":" + entry.param.get("volume_name", "").asString() +
                          (entry.param.isMember("error_code") ? ":" + entry.param["error_code"].asString() : ""));
        }
        return out;
    }

    // The LVM commands are answered by fakes, so the result does not depend on volume groups of
    // the machine that runs the test.
    palisor::testing::FakeBin _lvm{{"vgs", "pvs", "lvs"}};
    palisor::testing::DiskHost _host;
    // Grows over successive snapshot() calls; a test that makes several passes has to clear it in
    // between.
    std::vector<LogEntry> _logs;
};

// Returns a reference into `info`, the first match in image order, so it is valid only while
// `info` lives and its intervals stay put. An unknown device throws, which fails the test at once
// instead of comparing against an empty interval.
const os_linux::DiskInterval& intervalOf(const common::SnapshotInfo& info, const std::string& device)
{
    for (const auto& image : info.m_snapshot_info.disk_images()) {
        for (const auto& interval : image.intervals()) {
            if (interval.device_name() == device) {
                return interval;
            }
        }
    }
    throw std::runtime_error("no interval of " + device);
}

// `md5sum` of bytes [start, end) of a device.
std::string md5sumOfRange(const std::string& device, uint64_t start, uint64_t end)
{
    std::ifstream in(device, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start));
    // `end` is exclusive: the range [10, 17) yields 7 bytes. The whole range is held in memory,
    // and `end` must not be below `start`, since the subtraction is unsigned.
    std::string bytes(end - start, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const palisor::testing::TempDir dir;
    const std::string range = dir / "range";
    palisor::testing::writeFile(range, bytes);
    const std::string out = palisor::testing::runChecked({"md5sum", range});
    // md5sum prints the digest as 32 hex digits followed by the file name, which is cut off here.
    return out.substr(0, 32);
}

// Follows one run from a partial result through remap, transition and deletion. The steps build on
// each other: the transition makes the second remap fail, and the deletion comes last because the
// earlier steps need the snapshot.
TEST_F(RunnerOnHost, OneRefusedVolumeMakesAPartialRunAndSnapshotsAreFoundByTheirIds)
{
    run({{"startSnapshot@/dev/sda2", "-22"}}, [&](palisor::testing::FakeSnapshotDriver& fake,
                                                  common::SnapshotInfo& info, VolumeInfoManager& manager) {
        SnapshotErrorType type = SNAPSHOT_NO_ERROR;
        // Preset so that the check below shows the runner clearing the text on a partial run, not
        // merely leaving it alone.
        std::string message = "old";
        ASSERT_EQ(snapshot(manager, info, type, message), Runner::SNAPSHOT_PARTIAL);
        EXPECT_EQ(message, "");
        // The refusal code -22 is logged as an unsigned 64-bit number in hex: 2^64 - 22 ends in
        // ea, because 256 - 22 = 234 = 0xea. The list also fixes the order, with /data finished
        // before /home starts.
        EXPECT_EQ(logTypes(),
                  (std::vector<std::string>{"7001:/data", "7002:/data", "7001:/home", "7025:/home:ffffffffffffffea"}));
        // Deliberately a copy: remapSnapshot rewrites the interval later, and the original path
        // and id are still needed for the comparisons after it.
        const auto data = intervalOf(info, "/dev/sda1");
        EXPECT_EQ(data.type(), DISK_INTERVAL_TYPE_SNAPSHOT);
        // 36 characters is the length of a UUID in text form with its four hyphens.
        EXPECT_EQ(data.snapshot_id().size(), 36u);
        EXPECT_EQ(data.path().rfind("/dev/loop", 0), 0u);
        EXPECT_EQ(intervalOf(info, "/dev/sda2").type(), DISK_INTERVAL_TYPE_ERROR_SKIP);
        const auto& details = info.m_snapshot_info.snapshot_details();
        // The refused volume gets a details entry too; it is where its error code is kept.
        ASSERT_TRUE(details.contains("/dev/sda1") && details.contains("/dev/sda2"));
        EXPECT_EQ(details.at("/dev/sda1").shadow_path(), data.path());
        // The cast brings the stored code back to a signed value, so it compares equal to -22.
        EXPECT_EQ(static_cast<int64_t>(details.at("/dev/sda2").error_code()), -22);

        int files = 0;
        for (const auto& image : info.m_snapshot_info.disk_images()) {
            for (const auto& interval : image.intervals()) {
                if (interval.type() != DISK_INTERVAL_TYPE_FILE) {
                    continue;
                }
                ++files;
                // The interval's offsets count from the start of the whole disk, so the range is
                // read from /dev/sda and not from a partition.
                EXPECT_EQ(interval.file_hash(), md5sumOfRange("/dev/sda", interval.disk_start(), interval.disk_end()));
                EXPECT_EQ(palisor::testing::readFile(interval.path()).size(),
                          interval.disk_end() - interval.disk_start());
            }
        }
        // Without this count the loop above would also pass if the runner had left no file
        // interval at all.
        EXPECT_EQ(files, 3);

        std::string not_found;
        // The volume that was refused does not make the remap fail: its interval is of the skip
        // type and has no snapshot to look for.
        ASSERT_EQ(Snapshot::remapSnapshot(nullptr, info, not_found), 0);
        EXPECT_EQ(intervalOf(info, "/dev/sda1").path(), data.path());
        EXPECT_TRUE(Snapshot::transitionSnapshot(data.snapshot_id()));
        EXPECT_FALSE(Snapshot::transitionSnapshot("unknown"));
        // A transitioned snapshot has no device to map any more. The call then fails, names the
        // volume and empties the interval's path, so a stale device is not read by mistake.
        ASSERT_EQ(Snapshot::remapSnapshot(nullptr, info, not_found), -1);
        EXPECT_EQ(not_found, "/data");
        EXPECT_EQ(intervalOf(info, "/dev/sda1").path(), "");

        fake.set("deleteSnapshot", "-1");
        // The unknown id stands first, so the recorded calls below show that a failure does not
        // stop the loop before the second id.
        EXPECT_EQ(Snapshot::deleteSnapshots({"unknown", data.snapshot_id()}), -1)
            << "every id is tried, a refusal fails";
        fake.set("deleteSnapshot", "0");
        EXPECT_EQ(Snapshot::deleteSnapshots({data.snapshot_id()}), 0);
        auto calls = fake.calls();
        // Keeps the deleteSnapshot calls only; the fake records the other driver calls of the run
        // in the same list.
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& call) { return call.rfind("deleteSnapshot", 0) != 0; }),
                    calls.end());
        EXPECT_EQ(calls, (std::vector<std::string>{"deleteSnapshot unknown", "deleteSnapshot " + data.snapshot_id(),
                                                   "deleteSnapshot " + data.snapshot_id()}));
        EXPECT_FALSE(
            palisor::testing::readFile(std::string(kDriverDirectory) + "/images/" + data.snapshot_id() + ".img")
                .size());
    });
}

// When no volume can be snapshotted, the result is an error whose type depends on the causes: the
// same lack of space everywhere has a type of its own, a mixture does not.
TEST_F(RunnerOnHost, NoVolumeSnapshottedFailsTheRunByCause)
{
    struct Case {
        std::map<std::string, std::string> state;
        SnapshotErrorType type;
        std::string message;
    };
    // In the second case one volume lacks space (-28, hex ...e4) and the other fails with -5 (hex
    // ...fb), so the general type and a JSON list result. Its elements are themselves JSON texts,
    // hence the doubled escaping. S1 and S2 mark where the volume names go, which are known only
    // once the host is analyzed.
    const std::vector<Case> cases = {
        {{{"startSnapshot", "-28"}}, NO_VOLUME_HAS_ENOUGH_SPACE, "no volume has enough space to take snapshot"},
        {{{"startSnapshot@/dev/sda1", "-28"}, {"startSnapshot@/dev/sda2", "-5"}},
         SNAPSHOT_FAILED,
         "{\"Failed Snapshots\":[\"{\\\"source\\\": \\\"S1\\\", \\\"error_code\\\": \\\"ffffffffffffffe4\\\"}\","
         "\"{\\\"source\\\": \\\"S2\\\", \\\"error_code\\\": \\\"fffffffffffffffb\\\"}\"]}"},
    };
    for (const auto& c : cases) {
        _logs.clear();
        run(c.state,
            [&](palisor::testing::FakeSnapshotDriver&, common::SnapshotInfo& info, VolumeInfoManager& manager) {
                SnapshotErrorType type = SNAPSHOT_NO_ERROR;
                std::string message;
                ASSERT_EQ(snapshot(manager, info, type, message), Runner::SNAPSHOT_ERROR);
                EXPECT_EQ(type, c.type);
                std::string expected = c.message;
                for (const auto& [label, device] : {std::pair{"S1", "/dev/sda1"}, std::pair{"S2", "/dev/sda2"}}) {
                    if (const auto at = expected.find(label); at != std::string::npos) {
                        // Replaces the two characters of the label. The message of the first case
                        // contains neither label and passes through unchanged.
                        expected.replace(at, 2, intervalOf(info, device).volume_name());
                    }
                }
                EXPECT_EQ(message, expected);
                // This differs from a partial run, where the refused volume's interval becomes
                // DISK_INTERVAL_TYPE_ERROR_SKIP. After a total failure the types stay as analyzed,
                // though the details still record both refusals.
                EXPECT_EQ(intervalOf(info, "/dev/sda1").type(), DISK_INTERVAL_TYPE_SNAPSHOT) << "intervals untouched";
                EXPECT_EQ(info.m_snapshot_info.snapshot_details_size(), 2);
            });
    }
}

// A snapshot info of one disk image over `disk` holding the given intervals.
common::SnapshotInfo infoOf(const std::vector<os_linux::DiskInterval>& intervals, bool need_upload = true)
{
    common::SnapshotInfo info;
    auto* image = info.m_snapshot_info.add_disk_images();
    image->set_image_name("image");
    // The runner derives the raw path /dev/palisor-no-disk from this name. A test whose intervals
    // are read from the disk has to create that file first.
    image->set_device_name("palisor-no-disk");
    image->set_need_upload(need_upload);
    for (const auto& interval : intervals) {
        *image->add_intervals() = interval;
    }
    return info;
}

// Covers the two ways a run ends before any volume is tried: no eligible volume, and a runner that
// was not given both of its collaborators.
TEST(SnapshotRunner, NothingToSnapshotAndMissingDependencies)
{
    os_linux::DiskInterval unmounted;
    unmounted.set_type(DISK_INTERVAL_TYPE_SNAPSHOT);
    unmounted.set_file_system("ext4");
    // The three intervals differ in what keeps them out: the first has no mount path, the second
    // is mounted but on btrfs, and the third would qualify but is placed in an image with
    // need_upload off.
    os_linux::DiskInterval btrfs = unmounted;
    btrfs.set_mount_path("/srv");
    btrfs.set_file_system("btrfs");
    os_linux::DiskInterval mounted = unmounted;
    mounted.set_mount_path("/srv");
    for (const auto& info_case : {infoOf({unmounted, btrfs}), infoOf({mounted}, false)}) {
        common::SnapshotInfo info = info_case;
        Runner runner;
        runner.setSnapshotController(std::make_shared<Snapshot::SnapshotController>());
        runner.setDiskIntervalFileCreator(new Snapshot::DiskIntervalFileCreator());
        SnapshotErrorType type = SNAPSHOT_NO_ERROR;
        std::string message;
        // An empty abort callback is enough here, as the run ends before there is anything to
        // interrupt.
        EXPECT_EQ(runner.snapshot(info, type, message, {}), Runner::SNAPSHOT_ERROR);
        EXPECT_EQ(type, NO_VOLUME_TO_SNAPSHOT);
        EXPECT_EQ(message, "no avalible snapshot volumes");
    }
    common::SnapshotInfo info = infoOf({mounted});
    Runner runner;
    runner.setSnapshotController(std::make_shared<Snapshot::SnapshotController>());
    // Starts from something other than SNAPSHOT_NO_ERROR, so that a reset by the runner would
    // show.
    SnapshotErrorType type = SNAPSHOT_FAILED;
    std::string message;
    EXPECT_EQ(runner.snapshot(info, type, message, {}), Runner::SNAPSHOT_ERROR);
    EXPECT_EQ(type, SNAPSHOT_FAILED) << "untouched";
    EXPECT_EQ(message, "snapshot controller or interval file creator invalid");
}

// Builds an interval with the same offsets on the disk and in the source, the end being exclusive.
// Intervals made this way may overlap; the runner test below judges them one by one.
os_linux::DiskInterval rangeOf(os_linux::DiskIntervalType type, uint64_t start, uint64_t length,
                               const std::string& file_system = "", bool is_system = false)
{
    os_linux::DiskInterval interval;
    interval.set_type(type);
    interval.set_disk_start(start);
    interval.set_disk_end(start + length);
    interval.set_source_start(start);
    interval.set_source_end(start + length);
    interval.set_file_system(file_system);
    interval.set_is_system(is_system);
    return interval;
}

// Feeds one interval of each kind through a single run and checks what each becomes. The limits
// are tested on both sides, so a change of a comparison from "less than" to "at most" shows up
// here.
TEST(SnapshotRunner, IntervalsAreSnapshottedCopiedReadRawOrSkipped)
{
    // /dev is private as well, because the test creates its disk there as an ordinary file.
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor", "/dev"}, [] {
        palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
        fake.writeDriverInfo();
        // With a fixed id and device the driver's answer can be compared literally; the device
        // itself does not exist.
        fake.set("snapshot_id", "sid");
        fake.set("snapshot_device", "/dev/zelmsnap0");
        ::mkdir("/opt/Zelmora/Palisor/data", 0755);
        // One block longer than 16 MiB, so the longest range that may be copied ends well inside
        // the file.
        std::string disk(16777216 + 4096, '\0');
        for (size_t i = 0; i < disk.size(); i += 4096) {
            // The first byte of each 4096-byte block holds the block number modulo 256, so blocks
            // copied from a wrong offset do not compare equal.
            disk[i] = static_cast<char>(i / 4096);
        }
        palisor::testing::writeFile("/dev/palisor-no-disk", disk);

        auto volume = rangeOf(DISK_INTERVAL_TYPE_SNAPSHOT, 0, 4096, "ext4");
        volume.set_mount_path("/srv");
        volume.set_device_name("/dev/vol1");
        volume.set_volume_name("uuid-1");
        auto btrfs = rangeOf(DISK_INTERVAL_TYPE_SNAPSHOT, 0, 4096, "btrfs");
        btrfs.set_mount_path("/data");
        btrfs.set_alias_name("/data");
        btrfs.set_volume_name("uuid-2");
        auto efi = rangeOf(DISK_INTERVAL_TYPE_SNAPSHOT, 4096, 8192, "vfat", true);
        efi.set_mount_path("/boot/efi");
        const auto unmounted = rangeOf(DISK_INTERVAL_TYPE_SNAPSHOT, 0, 4096, "ext4");
        // The order matches `types` below. A file range of 16777215 bytes stays a file, and one
        // byte more is read from the disk instead. A disk range of 1073741824 bytes is kept and
        // one byte more is skipped, unless it is marked as system, as the 2147483648-byte one is.
        // The swap body and the LVM2 member are skipped whatever their length.
        common::SnapshotInfo info = infoOf({
            volume,
            btrfs,
            efi,
            unmounted,
            rangeOf(DISK_INTERVAL_TYPE_FILE, 0, 16777215),
            rangeOf(DISK_INTERVAL_TYPE_FILE, 0, 16777216),
            rangeOf(DISK_INTERVAL_TYPE_DISK, 0, 1073741824),
            rangeOf(DISK_INTERVAL_TYPE_DISK, 0, 1073741825),
            rangeOf(DISK_INTERVAL_TYPE_DISK, 0, 2147483648, "", true),
            rangeOf(DISK_INTERVAL_TYPE_FILE, 0, 20000000, "swap_partition_body"),
            rangeOf(DISK_INTERVAL_TYPE_DISK, 0, 4096, "LVM2_member"),
        });
        std::vector<std::string> logs;
        Runner runner;
        runner.setSnapshotController(std::make_shared<Snapshot::SnapshotController>());
        runner.setDiskIntervalFileCreator(new Snapshot::DiskIntervalFileCreator());
        runner.setLoggerFunc([&](Snapshot::LogType type, const Json::Value& param, bool) {
            logs.push_back(std::to_string(type) + ":" + param["volume_name"].asString());
        });
        ASSERT_EQ(Snapshot::initSnapshotDriver(), 0);
        SnapshotErrorType type = SNAPSHOT_NO_ERROR;
        std::string message;
        // A skipped unsupported volume does not lower the result to partial; that takes a volume
        // whose snapshot was tried and refused.
        EXPECT_EQ(runner.snapshot(info, type, message, [] { return false; }), Runner::SNAPSHOT_DONE);
        agentbackuputils::SnapshotDriver::getInstance().deInitilize();

        const auto& intervals = info.m_snapshot_info.disk_images(0).intervals();
        const std::vector<os_linux::DiskIntervalType> types = {
            DISK_INTERVAL_TYPE_SNAPSHOT,       os_linux::DISK_INTERVAL_TYPE_SKIP, DISK_INTERVAL_TYPE_DISK,
            os_linux::DISK_INTERVAL_TYPE_SKIP, DISK_INTERVAL_TYPE_FILE,           DISK_INTERVAL_TYPE_DISK,
            DISK_INTERVAL_TYPE_DISK,           os_linux::DISK_INTERVAL_TYPE_SKIP, DISK_INTERVAL_TYPE_DISK,
            os_linux::DISK_INTERVAL_TYPE_SKIP, os_linux::DISK_INTERVAL_TYPE_SKIP};
        // Fatal on purpose, since the loop and the checks after it index the list by position.
        ASSERT_EQ(intervals.size(), static_cast<int>(types.size()));
        for (size_t i = 0; i < types.size(); ++i) {
            EXPECT_EQ(intervals[static_cast<int>(i)].type(), types[i]) << "interval " << i;
        }
        EXPECT_EQ(intervals[0].snapshot_id(), "sid");
        EXPECT_EQ(intervals[0].path(), "/dev/zelmsnap0");
        EXPECT_EQ(intervals[2].path(), "/dev/palisor-no-disk") << "a system volume is read raw";
        EXPECT_EQ(intervals[4].file_hash().size(), 32u);
        EXPECT_EQ(palisor::testing::readFile(intervals[4].path()), disk.substr(0, 16777215));
        EXPECT_EQ(intervals[5].path(), "/dev/palisor-no-disk");
        // The logged volume name is the alias. The ext4 volume has a mount path and a volume name
        // but no alias, so its entries end in an empty name.
        EXPECT_EQ(logs, (std::vector<std::string>{"7001:", "7002:", "7006:/data"}));
        const auto& unsupported = info.m_snapshot_info.device_spec().unsupported_volumes();
        // Just the btrfs volume is reported as unsupported; the unmounted ext4 interval is skipped
        // without an entry.
        ASSERT_EQ(unsupported.size(), 1);
        EXPECT_EQ(unsupported[0].uuid(), "uuid-2");
        EXPECT_EQ(unsupported[0].alias(), "/data");
        EXPECT_TRUE(info.m_snapshot_info.snapshot_details().contains("/dev/vol1")) << "keyed by device path";
    });
}

TEST(SnapshotRecord, TextAndErrorForms)
{
    Snapshot::Snapshot record;
    record.source = "abc";
    // The error code is printed in hex without padding, so zero is "0" while a negative code fills
    // all sixteen digits.
    EXPECT_EQ(record.ToErrorMsg(), "{\"source\": \"abc\", \"error_code\": \"0\"}");
    record.error_code = -22;
    record.create_time = 5;
    EXPECT_EQ(record.ToErrorMsg(), "{\"source\": \"abc\", \"error_code\": \"ffffffffffffffea\"}");
    // The creation time is printed in decimal, unlike the error code at the end.
    EXPECT_EQ(record.ToString(), "Snapshot: {\n- id: ''\n- set_id: ''\n- source: 'abc'\n- device_name: ''\n"
                                 "- shadow path: ''\n- mount_path: ''\n- provider_id: ''\n- create_time: '5'\n"
                                 "- attribute: '0'\n- error_reason: ''\n- error_code: 'ffffffffffffffea'\n }");
    record.writers_metadata = "w";
    record.Clear();
    EXPECT_EQ(record.source, "");
    EXPECT_EQ(record.error_code, 0);
    // Clear() leaves this field as it was; a record that is reused carries it along.
    EXPECT_EQ(record.writers_metadata, "w");
}

TEST(DiskIntervalFile, CopiesWholeRangesOnlyAndRemovesTheRest)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [] {
        ::mkdir("/opt/Zelmora/Palisor/data", 0755);
        std::string disk(3 * 4194304 + 100, '\0');
        for (size_t i = 0; i < disk.size(); ++i) {
            // i * 7 alone repeats every 256 bytes; adding the block number makes neighbouring
            // 4096-byte blocks differ, so a shifted or repeated chunk is noticed.
            disk[i] = static_cast<char>(i * 7 + i / 4096);
        }
        palisor::testing::writeFile("/opt/Zelmora/Palisor/disk", disk);
        struct Case {
            uint64_t start;
            uint64_t end;
            bool abort;
            int result;
        };
        // The first range starts and ends off any block boundary and is 8388615 bytes long, two
        // times 4 MiB plus 7. An empty range succeeds with an empty file. An end one byte past the
        // source is an error (-1), and an abort has its own result (-2).
        const std::vector<Case> cases = {{10, 4194304 * 2 + 17, false, 0},
                                         {5, 5, false, 0},
                                         {4194304, disk.size() + 1, false, -1},
                                         {0, 100, true, -2}};
        // A file left by an earlier run with a wider mode is narrowed too.
        palisor::testing::writeFile("/opt/Zelmora/Palisor/data/f0", "old");
        ::chmod("/opt/Zelmora/Palisor/data/f0", 0644);
        Snapshot::DiskIntervalFileCreator creator;
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& c = cases[i];
            std::string path;
            EXPECT_EQ(creator.create("/opt/Zelmora/Palisor/disk", "f" + std::to_string(i), c.start, c.end, path,
                                     [&] { return c.abort; }),
                      c.result)
                << i;
            // The path is reported even when the copy fails, so a caller has to go by the result
            // and not by whether a path was set.
            EXPECT_EQ(path, "/opt/Zelmora/Palisor/data/f" + std::to_string(i));
            if (c.result == 0) {
                EXPECT_EQ(palisor::testing::readFile(path), disk.substr(c.start, c.end - c.start)) << i;
                struct stat st {};
                ASSERT_EQ(::stat(path.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u) << "raw disk bytes are owner-only, case " << i;
            } else {
                EXPECT_NE(::access(path.c_str(), F_OK), 0) << "incomplete file removed, case " << i;
            }
        }
        std::string path;
        EXPECT_EQ(creator.create("/opt/Zelmora/Palisor/missing", "g", 0, 1, path, {}), -1);
        // A link planted under the interval's name is not followed.
        palisor::testing::writeFile("/opt/Zelmora/Palisor/target", "kept");
        ASSERT_EQ(::symlink("/opt/Zelmora/Palisor/target", "/opt/Zelmora/Palisor/data/link"), 0);
        // Creation fails instead of writing through the link, so the file it points to keeps its
        // content.
        EXPECT_EQ(creator.create("/opt/Zelmora/Palisor/disk", "link", 0, 100, path, {}), -1);
        EXPECT_EQ(palisor::testing::readFile("/opt/Zelmora/Palisor/target"), "kept");
    });
}

TEST(SnapshotsById, WithoutTheDriverNothingIsDone)
{
    // No fake is constructed, so the private directory holds no driver and each call has to fail
    // on its own.
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [] {
        os_linux::DiskInterval interval;
        interval.set_snapshot_id("id");
        interval.set_path("/dev/old");
        common::SnapshotInfo info = infoOf({interval});
        std::string not_found;
        EXPECT_EQ(Snapshot::remapSnapshot(nullptr, info, not_found), -1);
        // Without a driver the old path is kept. It is emptied only when the driver was reached
        // and no longer has the snapshot.
        EXPECT_EQ(info.m_snapshot_info.disk_images(0).intervals(0).path(), "/dev/old");
        EXPECT_FALSE(Snapshot::transitionSnapshot("id"));
        EXPECT_EQ(Snapshot::deleteSnapshots({"id"}), -1);
    });
}

} // namespace
