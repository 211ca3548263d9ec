/*
 * Checks when the snapshot driver plug-in is loaded and released, and what the module check writes
 * to the log. The tests run inside runInPrivateMounts over the product directory; a
 * FakeSnapshotDriver stands there for the real plug-in and keeps a list of the entry points
 * called. Two plain tests cover a start without driver information and the events of
 * checkDriverLoaded. The host fixture adds a partitioned, mounted disk, so that whole snapshot
 * operations can run one after another. There the first operation yields the snapshot info and ids
 * that later ones use, so their order matters.
 */
#include <Snapshot/platform/linux/snaptool.h>

#include <agent-backup-utils/platform/device-info.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/utils/log.h>

#include <palisor/testing/captured_log.h>
#include <palisor/testing/disk_host.h>
#include <palisor/testing/fake_bin.h>
#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/isolation.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace {

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

// Lies below the directory that each test hands to runInPrivateMounts, so the fake plug-in is set
// up inside that mount and not beside it.
constexpr const char* kDriverDirectory = "/opt/Zelmora/Palisor/lib";
constexpr uint64_t kMiB = 1048576;

// The lines of `log` from index `from` on that hold `part`.
std::vector<std::string> linesWith(const CapturedLog& log, size_t from, const std::string& part)
{
    const std::vector<std::string> lines = log.lines();
    std::vector<std::string> found;
    // A `from` equal to the number of lines gives an empty result, which is what a call that
    // logged nothing looks like.
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) {
            found.push_back(lines[i]);
        }
    }
    return found;
}

// No FakeSnapshotDriver is created and writeDriverInfo is not called, so initSnapshotDriver has
// nothing to start from: it must answer -1 and log the failure.
TEST(SnapshotDriverStart, WithoutDriverInformationNothingRuns)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [] {
        CapturedLog log;
        ASSERT_TRUE(log.ready());
        EXPECT_EQ(Snapshot::initSnapshotDriver(), -1);
        EXPECT_TRUE(log.contains("initialize snapshot driver failed"));
    });
}

// The module check's events become one INFO line each and nothing on the tool's answer channel.
TEST(SnapshotDriverStart, LoaderEventsAreOnlyLogged)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [] {
        CapturedLog log;
        ASSERT_TRUE(log.ready());
        palisor::testing::FakeBin bin({"lsmod"});
        palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
        // Has to come before initSnapshotDriver: without driver information that call answers -1,
        // as the test above shows.
        fake.writeDriverInfo();
        ASSERT_EQ(Snapshot::initSnapshotDriver(), 0);
        // `modules` is the text the fake lsmod prints, `os_type` goes to checkDriverLoaded, and
        // `types` holds the log_type numbers expected, in the order they are logged.
        struct Case {
            std::string modules;
            std::string os_type;
            std::vector<int> types;
        };
        // A missing module on an unknown system stops right after the install attempt is announced.
        const std::vector<Case> cases = {{"Module Size Used by\nfakesnap 16384 0\n", "Debian 12", {0, 2}},
                                         {"Module Size Used by\n", "Plan9", {0, 1, 2}}};
        // With fakesnap in the module list the events are 0 and 2; with only the header line,
        // event 1 comes between them.
        for (const auto& c : cases) {
            bin.answer("lsmod", 0, c.modules);
            // Taken before the call, so that only this case's lines count. Without it the second
            // case would find 2 + 3 = 5 lines and not its own 3.
            const size_t from = log.lines().size();
            ::testing::internal::CaptureStdout();
            agentbackuputils::SnapshotDriver::getInstance().checkDriverLoaded("6.1.0-9-amd64", c.os_type);
            // Reading the captured text also ends the capture, which lets the next case start a
            // new one.
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.os_type;
            const std::vector<std::string> lines = linesWith(log, from, "log_type: ");
            // Must stop here on a mismatch, because the loop below uses the index of a line to
            // read c.types as well.
            ASSERT_EQ(lines.size(), c.types.size()) << log.text();
            for (size_t i = 0; i < lines.size(); ++i) {
                const std::string expected = "log_type: " + std::to_string(c.types[i]) + ", message: {}";
                // Only the tail of the line is compared, as the logger puts its own prefix in
                // front; the level in that prefix is checked separately.
                EXPECT_EQ(lines[i].substr(lines[i].size() - expected.size()), expected) << lines[i];
                EXPECT_NE(lines[i].find("[INFO]"), std::string::npos) << lines[i];
            }
        }
        EXPECT_EQ(agentbackuputils::SnapshotDriver::getInstance().deInitilize(), 0);
    });
}

// A mounted ext4 volume on one GPT disk, snapshotted through the fake plug-in in live mode.
class SnapshotDriverStartOnHost : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so without root no disk
    // is added, formatted or mounted.
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for loop devices and a private mount namespace";
        }
        _lvm.answer("vgs", 5);
        // The partition takes 32 of the 48 MiB and leaves the rest for alignment and the GPT
        // tables. The three steps build on each other: sda1 exists only through this layout, and
        // it needs a file system before it can be mounted.
        _host.addDisk("sda", 48 * kMiB, "label: gpt\n,32M,L\n");
        _host.format("sda1", {"mkfs.ext4", "-q", "-F"});
        _host.mountAt("sda1", "/data", "ext4");
    }

    // Declared before _host, so the fake LVM tools are constructed first and destroyed last, and
    // are in place for the whole life of the disks.
    palisor::testing::FakeBin _lvm{{"vgs", "pvs", "lvs"}};
    palisor::testing::DiskHost _host;
};

// Each operation that reaches the plug-in loads it once and releases it once, also when it throws;
// a failed load is never released.
TEST_F(SnapshotDriverStartOnHost, EveryLoadIsReleasedOnceThrownOrNot)
{
    // Runs the same operations twice, first with a plug-in that loads and then with one whose
    // initLib fails, and compares the plug-in calls that each operation added.
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [&] {
        palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
        fake.writeDriverInfo();
        fake.set("mode", "live");
        _host.run([&] {
            // Stays 0 throughout, so no run is asked to abort. It is passed by address and has to
            // outlive the runs below.
            volatile sig_atomic_t abort_flag = 0;
            snapshot::RunSnapshotRequest request;
            request.set_main_account_id("7");
            request.set_data_uuid("data-1");
            request.set_device_identifier("dev-1");
            request.mutable_task()->set_source_type(snapshot::BACKUP_SOURCE_BAREMETAL);
            // Copied once the request is complete, so the two differ in the base objects alone and
            // a throw can be put down to them.
            snapshot::RunSnapshotRequest mistyped = request;
            // Base objects must be a JSON object: an array makes the base image step throw.
            mistyped.set_base_objects("[1]");

            // Filled by the first operation and read by the later ones. In the second round they
            // still hold the first round's values, so the calls with a failed load get real ids
            // too.
            common::SnapshotInfo info;
            std::vector<std::string> ids;
            struct Operation {
                std::string name;
                std::function<void(bool loaded)> run;
            };
            // run_snapshot has to be first because it fills `info` and `ids`; delete_snapshots is
            // last because it removes the snapshots that the others work on.
            const std::vector<Operation> operations = {
                {"run_snapshot",
                 [&](bool loaded) {
                     const auto response = Snapshot::runSnapshot(request, &abort_flag);
                     // A failing ASSERT leaves just this lambda, which therefore returns void; the
                     // loop below would still go on to check the plug-in calls.
                     ASSERT_EQ(response.success(), loaded);
                     if (loaded) {
                         ASSERT_TRUE(response.snapshot_info().UnpackTo(&info.m_snapshot_info));
                         for (const auto& image : info.m_snapshot_info.disk_images()) {
                             for (const auto& interval : image.intervals()) {
                                 // Not every interval needs to have been snapshotted; one without
                                 // an id has nothing to transition or delete.
                                 if (!interval.snapshot_id().empty()) {
                                     ids.push_back(interval.snapshot_id());
                                 }
                             }
                         }
                         ASSERT_FALSE(ids.empty());
                         // The host facts that the device specification reads are filled.
                         EXPECT_GT(agentbackuputils::DeviceInfo::getInstance().getCpuNumber(), 0);
                     }
                 }},
                {"run_snapshot, base objects of the wrong type",
                 [&](bool loaded) {
                     if (loaded) {
                         // The exception leaves runSnapshot after the plug-in was loaded. That
                         // releaseLib was called all the same is shown by the checks in the loop
                         // below.
                         EXPECT_THROW(Snapshot::runSnapshot(mistyped, &abort_flag), Json::LogicError);
                     } else {
                         // A failed load ends the run before the base objects matter, so the
                         // answer is a plain failure and no exception.
                         EXPECT_FALSE(Snapshot::runSnapshot(mistyped, &abort_flag).success());
                     }
                 }},
                {"remap_snapshot",
                 [&](bool loaded) {
                     std::string not_found;
                     EXPECT_EQ(Snapshot::remapSnapshot(nullptr, info, not_found), loaded ? 0 : -1);
                 }},
                {"transition_snapshot",
                 [&](bool loaded) { EXPECT_EQ(Snapshot::transitionSnapshot(ids.front()), loaded); }},
                {"get_snapshot_uuid_from_volume_name",
                 [&](bool) {
                     // The answer is ignored on purpose: the same info serves as current and
                     // previous, and only the load and release around the call are of interest.
                     snapshot::GetSnapshotUuidFromVolumeNameRequest uuid;
                     uuid.set_base_snapshot_id(1);
                     uuid.set_volume_name("/data");
                     uuid.mutable_snapshot_info()->PackFrom(info.m_snapshot_info);
                     uuid.mutable_previous_snapshot_info()->PackFrom(info.m_snapshot_info);
                     Snapshot::getSnapshotUuidFromVolumeName(uuid);
                 }},
                {"delete_snapshots", [&](bool loaded) { EXPECT_EQ(Snapshot::deleteSnapshots(ids), loaded ? 0 : -1); }},
            };

            // The working round must come first: it fills `ids`, and ids.front() on an empty
            // vector would be undefined.
            for (const bool loaded : {true, false}) {
                if (!loaded) {
                    // Never set back, so every operation from here on meets a failing load.
                    fake.set("initLib", "-3");
                }
                for (const auto& operation : operations) {
                    const size_t from = fake.calls().size();
                    operation.run(loaded);
                    const std::vector<std::string> all = fake.calls();
                    // The fake's list grows over the whole test. If it held 9 entries before the
                    // operation, the slice starts at index 9 and holds this operation's calls
                    // alone.
                    const std::vector<std::string> calls(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
                    if (!loaded) {
                        // Exactly one entry: no releaseLib and no other entry point may follow an
                        // initLib that failed.
                        EXPECT_EQ(calls, std::vector<std::string>{"initLib"}) << operation.name;
                        continue;
                    }
                    // Every other entry point is called between the one load and the one release.
                    ASSERT_GE(calls.size(), 2u) << operation.name;
                    EXPECT_EQ(calls.front(), "initLib") << operation.name;
                    EXPECT_EQ(calls.back(), "releaseLib") << operation.name;
                    // The first and last entry alone would not reveal a nested load: initLib,
                    // initLib, releaseLib, releaseLib has the right ends but counts of 2.
                    EXPECT_EQ(std::count(calls.begin(), calls.end(), "initLib"), 1) << operation.name;
                    EXPECT_EQ(std::count(calls.begin(), calls.end(), "releaseLib"), 1) << operation.name;
                }
            }
        });
    });
}

} // namespace
