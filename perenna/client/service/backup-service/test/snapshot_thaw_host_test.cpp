// The thaw after a failed snapshot run, on a presented host of loop-device disks whose volumes the test froze itself:
// only a tool that did not end by itself is thawed after, and only on the volumes it could have frozen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvik/utility"
#include "palisor/testing/disk_host.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "platform/paths.h"
#include "snapshot-step/snapshot_util.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "support/data_dir_paths.h"
#include "system-db/system_db.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr int kBareMetal = 1;
constexpr int kCustomVolumes = 3;

// A freeze the test holds on the file system mounted at a path; released at the latest when it goes.
class TestFreeze {
public:
    explicit TestFreeze(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        EXPECT_GE(_fd, 0) << path;
        EXPECT_EQ(::ioctl(_fd, FIFREEZE, 0), 0) << path;
    }
    ~TestFreeze()
    {
        release();
        ::close(_fd);
    }
    TestFreeze(const TestFreeze&) = delete;
    TestFreeze& operator=(const TestFreeze&) = delete;

    // True when the file system was still frozen, as the test left it; it is thawed now either way.
    bool release() { return ::ioctl(_fd, FITHAW, 0) == 0; }

private:
    int _fd;
};

struct ThawCase {
    const char* what;
    // The stand-in tool's shell text; none: no program to start.
    const char* tool;
    int sourceType;
    std::vector<std::string> customVolumes;
    // The service is asked to stop while the tool runs.
    bool stop;
    std::set<std::string> thawed;
};

TEST(SnapshotThawOnHost, OnlyAToolThatDidNotEndByItselfIsThawedAfterAndOnlyOnWhatItCouldHaveFrozen)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root for loop devices and a private mount namespace";
    }
    palisor::testing::DiskHost host;
    host.addDisk("sda", 80 * kMiB, "label: gpt\n,24M,L\n,24M,L\n,24M,L\n");
    host.addDisk("sdb", 16 * kMiB);
    host.attachByUsb("sdb");
    for (const char* device : {"sda1", "sda2", "sda3", "sdb"}) {
        host.format(device, {"mkfs.ext4", "-q", "-F"});
    }
    host.mountAt("sda1", "/", "ext4");
    host.mountAt("sda2", "/data", "ext4");
    host.mountAt("sda3", "/home", "ext4");
    // A disk that discovery leaves out: no snapshot run freezes it.
    host.mountAt("sdb", "/usb", "ext4");
    const std::vector<std::string> frozen = {"/data", "/home", "/usb"};
    palisor::testing::TempDir dir;
    const std::string install = dir / "install";
    const std::string data = dir / "data";
    fs::create_directories(install + "/bin");
    fs::create_directories(data + "/log");

    const std::vector<ThawCase> cases = {
        {"a tool that fails by itself", "exit 1", kBareMetal, {}, false, {}},
        {"a tool that never starts", nullptr, kBareMetal, {}, false, {}},
        {"a tool killed by a signal", "kill -9 $$", kBareMetal, {}, false, {"/data", "/home"}},
        {"a killed tool of one custom volume", "kill -9 $$", kCustomVolumes, {"/home"}, false, {"/home"}},
        {"a tool stopped by the service", "exec sleep 1000", kBareMetal, {}, true, {"/data", "/home"}},
    };
    host.run([&] {
        Paths::instance().setImpl(new palisor::testing::InstallDirPaths(install, data));
        ASSERT_EQ(SystemDB::initialize(data + "/system.db"), 0);
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        Cache::KVService::getInstance().set("device_uuid", "dev-1");
        for (const ThawCase& row : cases) {
            const std::string tool = install + "/bin/snaptool";
            fs::remove(tool);
            if (row.tool != nullptr) {
                palisor::testing::writeFile(tool, std::string("#!/bin/sh\n") + row.tool + "\n");
                fs::permissions(tool, fs::perms::owner_all);
            }
            // A running backup of the row's task.
            BackupRestoreEvent event;
            event.task_uuid = "t1";
            event.plan.tasks["t1"].source_type = row.sourceType;
            event.plan.tasks["t1"].custom_volume = row.customVolumes;
            BackupContext context;
            ASSERT_EQ(context.setEvent(event, false), 0);

            std::map<std::string, std::unique_ptr<TestFreeze>> freezes;
            for (const std::string& path : frozen) {
                freezes[path] = std::make_unique<TestFreeze>(path);
            }
            {
                // The service's waits for a tool it stops pass at once.
                palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
                BackupDataManager::getInstance().setStopRequested(row.stop, 0);
                EXPECT_FALSE(SnapshotUtil::runSnapshot(&context, nullptr).success()) << row.what;
                BackupDataManager::getInstance().setStopRequested(false, 0);
            }
            for (const std::string& path : frozen) {
                EXPECT_EQ(freezes[path]->release(), row.thawed.count(path) == 0) << row.what << ": " << path;
            }
        }
        Cache::KVService::getInstance().init(nullptr);
        SystemDB::deinitialize();
        Paths::instance().setImpl(nullptr);
    });
}

} // namespace
