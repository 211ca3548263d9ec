#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "files/cow-files.h"
#include "history/snapshot-history-db.h"
#include "module/mount-helpers.h"
#include "palisor/testing/block_image.h"
#include "palisor/testing/command.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/temp_dir.h"
#include "palisor/testing/traced_name_calls.h"
#include "palisor/testing/unprivileged_loop.h"
#include "palisor/testing/zelmsnap_module.h"
#include "plugin/plugin.h"

namespace zelmsnap {
namespace {

using palisor::testing::readFile;
using palisor::testing::ZelmsnapModule;

constexpr uint64_t kVolumeSize = 64 << 20;
constexpr const char* kDevice = "/dev/zvol";
constexpr const char* kDataFolder = "/.zelmsnap_data";

// A mounted ext4 volume on a loop device, presented as /dev/zvol in a private /dev, with the module
// stand-in installed and the plug-in's fixed folders on private tmpfs.
class PluginLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        _image = _dir / "volume.img";
        palisor::testing::makeSparseFile(_image, kVolumeSize);
        palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", _image});
        _loop = std::make_unique<palisor::testing::LoopDevice>(_image);
        struct stat st {};
        ASSERT_EQ(::stat(_loop->path().c_str(), &st), 0);
        _rdev = st.st_rdev;
    }

    void run(const std::function<void(ZelmsnapModule& module)>& body,
             std::vector<std::string> private_paths = {"/dev", "/opt/zelmsnap", "/etc/zelmsnap"})
    {
        palisor::testing::runInPrivateMounts(private_paths, [&] {
            ASSERT_EQ(::mknod(kDevice, S_IFBLK | 0600, _rdev), 0);
            _mount = _dir / "mnt";
            ::mkdir(_mount.c_str(), 0755);
            ::mkdir((_dir / "frozen").c_str(), 0700);
            palisor::testing::ScopedMount mounted(kDevice, _mount, "ext4", 0);
            auto module = std::make_unique<ZelmsnapModule>(_dir / "frozen");
            ZelmsnapModule& standIn = *module;
            setModuleControl(std::move(module));
            struct Release {
                ~Release()
                {
                    releaseLib();
                    setModuleControl(nullptr);
                }
            } release;
            ASSERT_EQ(initLib(), 0);
            body(standIn);
        });
    }

    // Writes `size` bytes of changing data at `offset` of a file of the volume and syncs it.
    void write(const std::string& name, size_t offset, size_t size)
    {
        const int fd = ::open((_mount + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<char>('a' + (i + ++_seed) % 23);
        }
        ASSERT_EQ(::pwrite(fd, data.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
        ::fsync(fd);
        ::close(fd);
        ::sync();
    }

    // A copy of what the snapshot device of the id shows.
    std::string view(const std::string& id)
    {
        std::string device;
        EXPECT_EQ(getSnapshotDevice(id, device), 0);
        const std::string copy = _dir / ("view-" + id);
        palisor::testing::freezeAndCopy(device, copy);
        return copy;
    }

    static std::vector<char> expectedBitmap(const std::vector<std::vector<uint64_t>>& changes)
    {
        std::vector<char> bitmap(kVolumeSize / kBitmapBlockSize / 8, 0);
        for (const auto& units : changes) {
            for (const uint64_t unit : units) {
                bitmap[unit / 8] = static_cast<char>(bitmap[unit / 8] | (1 << (unit % 8)));
            }
        }
        return bitmap;
    }

    static SnapshotHistory recordOf(const std::string& id)
    {
        SnapshotHistory record;
        EXPECT_EQ(SnapshotHistoryDB::getSnapshotHistoryBySnapshotId(id, record), 0);
        return record;
    }

    std::string cowFile(const std::string& id) const { return _mount + recordOf(id).cow_path; }

    // A chain of two snapshots with changes between them, and the changes: the first one's file is a bitmap now.
    void startTwo(std::string& a, std::string& b, std::vector<char>& bitmap)
    {
        ASSERT_EQ(startSnapshot(kDevice, a), 0);
        ASSERT_EQ(doneSnapshot(a), 0);
        write("one", 0, 300000);
        ASSERT_EQ(startSnapshot(kDevice, b), 0);
        uint64_t block_size = 0;
        ASSERT_EQ(getChangedBitmap(b, a, bitmap, block_size), 0);
    }

    palisor::testing::TempDir _dir;
    std::string _image;
    std::string _mount;
    std::unique_ptr<palisor::testing::LoopDevice> _loop;
    dev_t _rdev = 0;
    size_t _seed = 0;
};

TEST_F(PluginLifecycle, ChainReportsExactlyTheChangedUnitsAndDeletesInAnyOrder)
{
    run([&](ZelmsnapModule& module) {
        std::string a;
        ASSERT_EQ(startSnapshot(kDevice, a), 0);
        EXPECT_EQ(a.size(), 36u);
        const SnapshotHistory first = recordOf(a);
        EXPECT_EQ(first.minor, 0);
        EXPECT_EQ(first.base_snapshot_id, "");
        EXPECT_EQ(first.cow_path.rfind(std::string(kDataFolder) + "/", 0), 0u);
        struct stat st {};
        ASSERT_EQ(::stat((_mount + kDataFolder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        const std::string script = getBootScriptPath(kDevice);
        EXPECT_EQ(readFile(script), "kvsctl reload-snapshot /dev/zvol " + first.cow_path + " 0\n");
        ASSERT_EQ(::stat(script.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        const std::string view_a = view(a);
        ASSERT_EQ(doneSnapshot(a), 0);
        EXPECT_EQ(readFile(script), "kvsctl reload-incremental /dev/zvol " + first.cow_path + " 0\n");

        write("one", 0, 300000);
        std::string b;
        ASSERT_EQ(startSnapshot(kDevice, b), 0);
        EXPECT_EQ(recordOf(b).base_snapshot_id, a);
        EXPECT_EQ(recordOf(b).minor, 0);
        EXPECT_TRUE(palisor::testing::readFile(cowFile(a) + ".old").size() > 4096) << "COW data kept as .old";
        const std::string view_b = view(b);
        const auto a_to_b = palisor::testing::differingUnits(view_a, view_b, kBitmapBlockSize);
        ASSERT_FALSE(a_to_b.empty());
        std::vector<char> bitmap;
        uint64_t block_size = 0;
        ASSERT_EQ(getChangedBitmap(b, a, bitmap, block_size), 0);
        EXPECT_EQ(block_size, 65536u);
        EXPECT_EQ(bitmap, expectedBitmap({a_to_b}));
        ASSERT_EQ(doneSnapshot(b), 0);
        EXPECT_FALSE(isFileExists(cowFile(a) + ".old"));

        write("two", 0, 2000000);
        std::string c;
        ASSERT_EQ(startSnapshot(kDevice, c), 0);
        const auto b_to_c = palisor::testing::differingUnits(view_b, view(c), kBitmapBlockSize);
        ASSERT_EQ(getChangedBitmap(c, a, bitmap, block_size), 0);
        EXPECT_EQ(bitmap, expectedBitmap({a_to_b, b_to_c})) << "three snapshots OR their bitmaps";
        ASSERT_EQ(getChangedBitmap(c, b, bitmap, block_size), 0);
        EXPECT_EQ(bitmap, expectedBitmap({b_to_c}));
        for (const auto& [from, to] :
             std::vector<std::pair<std::string, std::string>>{{c, c}, {c, ""}, {"", a}, {c, "unknown"}, {a, c}}) {
            EXPECT_EQ(getChangedBitmap(from, to, bitmap, block_size), -1) << from << " " << to;
        }

        std::vector<std::string> files;
        ASSERT_EQ(getSnapshotMetaFile(kDevice, files), 0);
        EXPECT_EQ(files, (std::vector<std::string>{recordOf(a).cow_path, recordOf(b).cow_path}));
        std::string device;
        EXPECT_EQ(getSnapshotDevice("unknown", device), -1);

        const std::string file_a = cowFile(a);
        const std::string file_b = cowFile(b);
        const std::string file_c = cowFile(c);
        ASSERT_EQ(deleteSnapshot(c), 0);
        EXPECT_EQ(SnapshotHistoryDB::countSnapshotHistoryByBlockDevice(kDevice), 3) << "C only marked";
        ASSERT_EQ(deleteSnapshot(a), 0);
        EXPECT_EQ(SnapshotHistoryDB::countSnapshotHistoryByBlockDevice(kDevice), 2);
        EXPECT_FALSE(isFileExists(file_a));
        EXPECT_TRUE(isFileExists(file_b));
        EXPECT_TRUE(module.holds(0));
        ASSERT_EQ(deleteSnapshot(b), 0);
        EXPECT_EQ(SnapshotHistoryDB::countSnapshotHistoryByBlockDevice(kDevice), 0);
        EXPECT_FALSE(isFileExists(file_b));
        EXPECT_FALSE(isFileExists(file_c));
        EXPECT_FALSE(isFileExists(script));
        EXPECT_FALSE(module.holds(0));
        EXPECT_EQ(deleteSnapshot("unknown"), 0);
    });
}

TEST_F(PluginLifecycle, StartWithoutDoneRestartsTheChain)
{
    run([&](ZelmsnapModule& module) {
        std::string a;
        std::string b;
        ASSERT_EQ(startSnapshot(kDevice, a), 0);
        ASSERT_EQ(doneSnapshot(a), 0);
        ASSERT_EQ(startSnapshot(kDevice, b), 0);
        // Left in snapshot mode: the next start drops the chain and sets up anew.
        std::string c;
        ASSERT_EQ(startSnapshot(kDevice, c), 0);
        EXPECT_EQ(recordOf(c).base_snapshot_id, "");
        EXPECT_EQ(recordOf(a).minor, -1) << "old records dropped";
        std::vector<char> bitmap;
        uint64_t block_size = 0;
        EXPECT_EQ(getChangedBitmap(c, a, bitmap, block_size), -1);

        // The module keeps the minor when its destroy fails: the old records stay and a new chain starts
        // on another minor; no bitmap may bridge the two chains.
        ASSERT_EQ(doneSnapshot(c), 0);
        std::string d;
        ASSERT_EQ(startSnapshot(kDevice, d), 0);
        std::string e;
        module.failNext(kIoctlDestroy, EBUSY);
        ASSERT_EQ(startSnapshot(kDevice, e), 0);
        EXPECT_EQ(recordOf(e).minor, 1);
        EXPECT_EQ(recordOf(d).minor, 0) << "kept while the module holds the minor";
        EXPECT_EQ(getChangedBitmap(e, c, bitmap, block_size), -1);
        EXPECT_EQ(getChangedBitmap(e, d, bitmap, block_size), -1);
    });
}

TEST_F(PluginLifecycle, RefusedDevicesAndFullMinorsSendNoRequest)
{
    run([&](ZelmsnapModule& module) {
        palisor::testing::writeFile("/dev/plain", "");
        ASSERT_EQ(::mknod("/dev/zvol;reboot", S_IFBLK | 0600, _rdev), 0);
        for (const std::string bad : {"/dev/zvol;reboot", "/dev/plain", "/dev/missing"}) {
            std::string id;
            EXPECT_EQ(startSnapshot(bad, id), -22) << bad;
        }
        EXPECT_TRUE(module.requests().empty());
        EXPECT_FALSE(isFileExists(std::string(kBootScriptDir) + "/reload_zvol;reboot"));

        for (int minor = 0; minor <= 254; ++minor) {
            SnapshotHistory record;
            record.bdev = "/dev/other" + std::to_string(minor);
            record.snapshot_id = "id" + std::to_string(minor);
            record.cow_path = "/c";
            record.minor = minor;
            ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(record), 0);
        }
        std::string id;
        EXPECT_EQ(startSnapshot(kDevice, id), -28);
        EXPECT_TRUE(module.requests().empty());
    });
}

TEST_F(PluginLifecycle, StatusAndStopFlagOfSnapshotDevices)
{
    run([&](ZelmsnapModule& module) {
        std::string a;
        ASSERT_EQ(startSnapshot(kDevice, a), 0);
        int error = 1;
        ASSERT_EQ(getSnapshotStatus("/dev/zelmsnap0", error), 0);
        EXPECT_EQ(error, 0);
        module.setError(0, -5);
        ASSERT_EQ(getSnapshotStatus("/dev/zelmsnap0", error), 0);
        EXPECT_EQ(error, -5);
        bool stop = true;
        module.setStop(0, true);
        ASSERT_EQ(shouldStopSnapshotAndKeepCBT("/dev/zelmsnap0", stop), 0);
        EXPECT_FALSE(stop) << "an error wins over the stop flag";
        module.setError(0, 0);
        ASSERT_EQ(shouldStopSnapshotAndKeepCBT("/dev/zelmsnap0", stop), 0);
        EXPECT_TRUE(stop);
        const size_t sent = module.requests().size();
        for (const std::string bad : {"/dev/sda", "/dev/zelmsnapx", "/dev/zelmsnap0p1"}) {
            EXPECT_EQ(getSnapshotStatus(bad, error), -1) << bad;
            EXPECT_EQ(shouldStopSnapshotAndKeepCBT(bad, stop), -1) << bad;
        }
        EXPECT_EQ(module.requests().size(), sent);
        EXPECT_EQ(getSnapshotStatus("/dev/zelmsnap9", error), -1) << "minor not held";
    });
}

TEST_F(PluginLifecycle, UnmountingTheSnapshotDeviceFollowsNoLink)
{
    run(
        [&](ZelmsnapModule&) {
            std::string a;
            ASSERT_EQ(startSnapshot(kDevice, a), 0);
            const std::string victim = _dir / "victim";
            ::mkdir(victim.c_str(), 0755);
            palisor::testing::ScopedMount mounted("victim", victim, "tmpfs", 0);
            ASSERT_EQ(::symlink(victim.c_str(), "/tmp/dev/zelmsnap0"), 0);
            ASSERT_EQ(doneSnapshot(a), 0);
            struct stat inside {};
            struct stat outside {};
            ASSERT_EQ(::stat(victim.c_str(), &inside), 0);
            ASSERT_EQ(::stat(_dir.path().c_str(), &outside), 0);
            EXPECT_NE(inside.st_dev, outside.st_dev) << "the linked mount stays";
        },
        {"/dev", "/opt/zelmsnap", "/etc/zelmsnap", "/tmp/dev"});
}

// The volume's root is open to every user (1777), as a shared data volume's is; the other user is an
// unprivileged child.
class HostileVolume : public PluginLifecycle {
protected:
    void openToEveryone()
    {
        ASSERT_EQ(::chmod(_dir.path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(_mount.c_str(), 01777), 0);
    }
    static void asOtherUser(const std::function<void()>& body) { palisor::testing::runAsUnprivileged(body); }
};

// The names in the volume's root under which what held the data folder's name was set aside.
std::vector<std::string> setAside(const std::string& mount)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mount)) {
        const std::string name = entry.path().filename();
        if (name.rfind(std::string(kDataFolder + 1) + ".taken-", 0) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(HostileVolume, AFolderAnotherUserPlantedIsSetAsideAndNoBitmapComesFromIt)
{
    struct Case {
        std::string name;
        std::function<void(const std::string& folder, const std::string& elsewhere)> plant;
    };
    const std::vector<Case> cases = {
        {"open folder",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
         }},
        {"link to a root folder",
         [](const std::string& folder, const std::string& elsewhere) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
         }},
        {"FIFO", [](const std::string& folder, const std::string&) { ASSERT_EQ(::mkfifo(folder.c_str(), 0666), 0); }},
    };
    run([&](ZelmsnapModule& module) {
        openToEveryone();
        const std::string folder = _mount + kDataFolder;
        const std::string elsewhere = _dir / "elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            asOtherUser([&] { c.plant(folder, elsewhere); });
            std::string id;
            ASSERT_EQ(startSnapshot(kDevice, id), 0);
            EXPECT_EQ(recordOf(id).base_snapshot_id, "") << "a new chain: the volume is backed up whole";
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700) << st.st_mode;
            EXPECT_TRUE(isFileExists(cowFile(id))) << "the COW file lies in root's own folder";
            EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
            const auto aside = setAside(_mount);
            ASSERT_EQ(aside.size(), 1u);
            struct stat moved {};
            ASSERT_EQ(::lstat((_mount + "/" + aside[0]).c_str(), &moved), 0);
            EXPECT_EQ(moved.st_uid, palisor::testing::kUnprivilegedId) << "the planted entry is kept as it was";
            if (c.name == "open folder") {
                EXPECT_TRUE(std::filesystem::is_empty(_mount + "/" + aside[0]));
            }
            std::filesystem::remove(_mount + "/" + aside[0]);
            // The volume stops being tracked, so that its folder can be planted again.
            ASSERT_EQ(doneSnapshot(id), 0);
            ASSERT_EQ(deleteSnapshot(id), 0);
            ASSERT_TRUE(std::filesystem::remove(folder));
        }
        EXPECT_FALSE(module.holds(0));

        // A chain whose folder another user came to own: its bitmaps are no longer read, and the next snapshot
        // starts the chain over.
        std::string a;
        std::string b;
        std::vector<char> bitmap;
        ASSERT_NO_FATAL_FAILURE(startTwo(a, b, bitmap));
        uint64_t block_size = 0;
        ASSERT_EQ(::chown(folder.c_str(), palisor::testing::kUnprivilegedId, 0), 0);
        EXPECT_EQ(getChangedBitmap(b, a, bitmap, block_size), -1);
        ASSERT_EQ(doneSnapshot(b), 0);
        std::string c;
        ASSERT_EQ(startSnapshot(kDevice, c), 0);
        EXPECT_EQ(recordOf(c).base_snapshot_id, "");
        EXPECT_EQ(recordOf(a).minor, -1) << "the old chain's records are dropped";
        EXPECT_EQ(getChangedBitmap(c, b, bitmap, block_size), -1);
        EXPECT_EQ(setAside(_mount).size(), 1u);
    });
}

// Another user makes the data folder again whenever it is gone, for as long as the plug-in prepares it: every
// preparation meets a folder of theirs and ends with root's folder there, and every folder of theirs is kept, moved
// aside. Each preparation runs in a traced child that waits before each step that makes, renames or removes a name
// until the name is held again: a claim in two steps (their folder moved aside, then a mkdir) meets their new folder
// every time.
TEST_F(HostileVolume, AFolderAnotherUserKeepsMakingNeverKeepsTheSnapshotsOut)
{
    constexpr int kPreparations = 100;
    run([&](ZelmsnapModule&) {
        openToEveryone();
        const std::string folder = _mount + kDataFolder;
        palisor::testing::UnprivilegedLoop loop([&] { return ::mkdir(folder.c_str(), 0777) == 0; });
        const auto nameIsHeld = [&] {
            return palisor::testing::eventually([&] { return ::access(folder.c_str(), F_OK) == 0; });
        };
        int failed = 0;
        for (int i = 0; i < kPreparations; ++i) {
            ASSERT_TRUE(nameIsHeld());
            const int status = palisor::testing::traceNameCalls(
                [&] {
                    bool replaced = false;
                    return prepareDataFolder(folder, replaced) == 0 && replaced ? 0 : 1;
                },
                [&](const palisor::testing::NameCall&) { EXPECT_TRUE(nameIsHeld()); });
            if (status != 0) {
                ++failed;
                continue;
            }
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700) << st.st_mode;
            // Gone again, the name is theirs to take until the next preparation.
            ASSERT_EQ(::rmdir(folder.c_str()), 0) << std::strerror(errno);
        }
        const uint64_t took = loop.stop();
        EXPECT_EQ(failed, 0) << "preparations of " << kPreparations << " that failed";
        uint64_t kept = 0;
        for (const std::string& name : setAside(_mount)) {
            struct stat st {};
            ASSERT_EQ(::lstat((_mount + "/" + name).c_str(), &st), 0);
            kept += S_ISDIR(st.st_mode) && st.st_uid == palisor::testing::kUnprivilegedId ? 1 : 0;
        }
        struct stat last {};
        if (::lstat(folder.c_str(), &last) == 0 && last.st_uid == palisor::testing::kUnprivilegedId) {
            ++kept;
        }
        EXPECT_EQ(kept, took) << "every folder they made is still there, moved aside or at the name";
    });
}

// A file system mounted at the data folder (another user's FUSE mount may show its root as root's own 0700 folder) is
// never used: the snapshot fails as the name cannot be claimed, and nothing is written into that file system.
TEST_F(HostileVolume, AFileSystemMountedAtTheDataFolderIsNeverUsed)
{
    run([&](ZelmsnapModule&) {
        const std::string folder = _mount + kDataFolder;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
        std::string id;
        EXPECT_EQ(startSnapshot(kDevice, id), -EBUSY);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        EXPECT_TRUE(setAside(_mount).empty());
        ASSERT_EQ(::umount(folder.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(::rmdir(folder.c_str()), 0);
    });
}

TEST_F(HostileVolume, OtherUsersCannotReplaceABitmap)
{
    run([&](ZelmsnapModule&) {
        openToEveryone();
        std::string a;
        std::string b;
        std::vector<char> before;
        ASSERT_NO_FATAL_FAILURE(startTwo(a, b, before));
        const std::string bitmap_file = cowFile(a);
        asOtherUser([&] {
            const std::string zeros = _mount + "/zeros";
            palisor::testing::writeFile(zeros, std::string(before.size(), '\0'));
            EXPECT_NE(::rename(zeros.c_str(), bitmap_file.c_str()), 0);
            EXPECT_NE(::mkdir((_mount + kDataFolder + "/x").c_str(), 0777), 0);
        });
        std::vector<char> after;
        uint64_t block_size = 0;
        ASSERT_EQ(getChangedBitmap(b, a, after, block_size), 0);
        EXPECT_EQ(after, before);
    });
}

TEST_F(PluginLifecycle, ABitmapThatIsNotRootsPlainFileIsNotRead)
{
    struct Case {
        std::string name;
        std::function<void(const std::string& file)> replace;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link", [](const std::string& file) { ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0); }},
        {"second name",
         [](const std::string& file) {
             palisor::testing::writeFile(file, std::string(8, '\0'));
             ASSERT_EQ(::link(file.c_str(), (file + ".second").c_str()), 0);
         }},
        {"other owner",
         [](const std::string& file) {
             palisor::testing::writeFile(file, std::string(8, '\0'));
             ASSERT_EQ(::chown(file.c_str(), palisor::testing::kUnprivilegedId, 0), 0);
         }},
        {"longer than the device's bitmap",
         [](const std::string& file) {
             palisor::testing::writeFile(file, std::string(kVolumeSize / kBitmapBlockSize / 8 + 1, '\0'));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run([&](ZelmsnapModule&) {
            std::string a;
            std::string b;
            std::vector<char> bitmap;
            ASSERT_NO_FATAL_FAILURE(startTwo(a, b, bitmap));
            const std::string file = cowFile(a);
            ASSERT_EQ(::unlink(file.c_str()), 0);
            c.replace(file);
            uint64_t block_size = 0;
            EXPECT_EQ(getChangedBitmap(b, a, bitmap, block_size), -1);
        });
    }
}

TEST(PluginLock, LifecycleStepsWaitForTheHistoryLock)
{
    palisor::testing::runInPrivateMounts({"/opt/zelmsnap"}, [] {
        ASSERT_EQ(initLib(), 0);
        const int lock = ::open(kHistoryLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // The inherited descriptor shares the held lock; the step must wait for the other holder alone.
            ::close(lock);
            ::_exit(deleteSnapshot("unknown") == 0 ? 0 : 1);
        }
        // Another loader holds the lock: the step waits for it.
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(::waitpid(child, nullptr, WNOHANG), 0);
            ::usleep(5000);
        }
        ::close(lock);
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        releaseLib();
    });
}

int killAtStep = 0;

void killAt(int step)
{
    if (step == killAtStep) {
        ::raise(SIGKILL);
    }
}

TEST_F(PluginLifecycle, CompressionKilledAfterAnyStepLeavesTheCowFileOrTheWholeBitmap)
{
    run([&](ZelmsnapModule&) {
        std::string base;
        ASSERT_EQ(startSnapshot(kDevice, base), 0);
        ASSERT_EQ(doneSnapshot(base), 0);
        for (int step = 1; step <= 3; ++step) {
            write("file" + std::to_string(step), 0, 700000);
            // A start that dies while compressing: the module has already moved to the next COW file and
            // keeps that state, the history has no record of the next snapshot yet.
            ASSERT_EQ(zelmsnap::transitionSnapshot(0, _mount + kDataFolder + "/crashed" + std::to_string(step)), 0);
            const SnapshotHistory previous = recordOf(base);
            const std::string cow = cowFile(base);
            const std::string original = readFile(cow);
            ASSERT_EQ(original.size(), 4096 + kVolumeSize / 4096 * 8);
            const auto* index = reinterpret_cast<const uint64_t*>(original.data() + 4096);
            const std::vector<char> bitmap = compressCowIndex(index, kVolumeSize / 4096);
            ASSERT_EQ(bitmap.size(), kVolumeSize / kBitmapBlockSize / 8);
            const pid_t child = ::fork();
            if (child == 0) {
                killAtStep = step;
                setCompressionStepHook(killAt);
                compressPreviousCOW(previous);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << step;
            const std::string now = readFile(cow);
            if (step == 1) {
                EXPECT_EQ(now, original) << "nothing moved yet";
            } else if (step == 2) {
                EXPECT_FALSE(isFileExists(cow));
            } else {
                EXPECT_EQ(now, std::string(bitmap.begin(), bitmap.end())) << "only a whole bitmap gets the name";
            }
            if (step > 1) {
                EXPECT_EQ(readFile(cow + ".old"), original) << step;
            }

            // The next run starts again and asks for the changes since the base: all or exactly them.
            std::string next;
            ASSERT_EQ(startSnapshot(kDevice, next), 0) << step;
            const std::string view_next = view(next);
            std::vector<char> merged;
            uint64_t block_size = 0;
            const int result = getChangedBitmap(next, base, merged, block_size);
            if (result == 0) {
                EXPECT_EQ(merged, bitmap) << step;
            } else {
                EXPECT_EQ(result, -1) << step;
            }
            ASSERT_EQ(doneSnapshot(next), 0);

            // The chain the restart began reports exact changes again.
            write("after" + std::to_string(step), 0, 300000);
            std::string after;
            ASSERT_EQ(startSnapshot(kDevice, after), 0);
            ASSERT_EQ(getChangedBitmap(after, next, merged, block_size), 0) << step;
            EXPECT_EQ(merged,
                      expectedBitmap({palisor::testing::differingUnits(view_next, view(after), kBitmapBlockSize)}))
                << step;
            ASSERT_EQ(doneSnapshot(after), 0);
            base = after;
        }
        // A bitmap that went missing is never guessed.
        std::string last;
        ASSERT_EQ(startSnapshot(kDevice, last), 0);
        std::vector<char> merged;
        uint64_t block_size = 0;
        ASSERT_EQ(getChangedBitmap(last, base, merged, block_size), 0);
        ::unlink(cowFile(base).c_str());
        EXPECT_EQ(getChangedBitmap(last, base, merged, block_size), -1);
    });
}

TEST_F(PluginLifecycle, AChainThroughAnotherDeviceGivesNoBitmap)
{
    run([&](ZelmsnapModule&) {
        std::string a;
        std::string b;
        ASSERT_EQ(startSnapshot(kDevice, a), 0);
        ASSERT_EQ(doneSnapshot(a), 0);
        write("one", 0, 300000);
        ASSERT_EQ(startSnapshot(kDevice, b), 0);
        std::vector<char> expected;
        uint64_t block_size = 0;
        ASSERT_EQ(getChangedBitmap(b, a, expected, block_size), 0);
        // The same volume under a second name: the base's files are found, but it is not the chain's device.
        ASSERT_EQ(::symlink(kDevice, "/dev/zalias"), 0);
        for (const std::string bdev : {kDevice, "/dev/zalias"}) {
            SnapshotHistory base = recordOf(a);
            base.snapshot_id = "base on " + bdev;
            base.bdev = bdev;
            SnapshotHistory top = recordOf(b);
            top.snapshot_id = "top over " + bdev;
            top.base_snapshot_id = base.snapshot_id;
            ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(base), 0);
            ASSERT_EQ(SnapshotHistoryDB::addSnapshotHistory(top), 0);
            std::vector<char> bitmap;
            const int result = getChangedBitmap(top.snapshot_id, base.snapshot_id, bitmap, block_size);
            if (bdev == kDevice) {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(bitmap, expected);
            } else {
                EXPECT_EQ(result, -1) << "a base on another device breaks the chain";
            }
        }
    });
}

} // namespace
} // namespace zelmsnap
