#include <agent-backup-utils/platform/linux/disk-util.h>

#include "support/captured_log.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace abu = agentbackuputils;
using abu::MountEntry;

namespace {

TEST(DiskUtilPaths, SystemBootAndEfiPaths)
{
    struct Case {
        const char* path;
        bool system, boot, efi, drive;
    };
    for (const Case& c : {Case{"/", true, false, false, true}, Case{"/boot", true, true, false, false},
                          Case{"/boot/efi", true, true, true, false}, Case{"/boot/efi/EFI", true, true, false, false},
                          Case{"/bootx", false, false, false, false}, Case{"/home", false, false, false, false},
                          Case{"/boot/", true, true, false, false}, Case{"", false, false, false, false},
                          Case{"//", false, false, false, false}}) {
        EXPECT_EQ(abu::isSystemPath(c.path), c.system) << c.path;
        EXPECT_EQ(abu::isBootPath(c.path), c.boot) << c.path;
        EXPECT_EQ(abu::isEFIPath(c.path), c.efi) << c.path;
        EXPECT_EQ(abu::isSystemDrivePath(c.path), c.drive) << c.path;
    }
    for (const char* type : {"ext2", "ext3", "ext4", "xfs"}) {
        EXPECT_TRUE(abu::isSupportFileSystem(type)) << type;
    }
    for (const char* type : {"btrfs", "vfat", "EXT4", "ext4 ", ""}) {
        EXPECT_FALSE(abu::isSupportFileSystem(type)) << type;
    }
}

TEST(DiskUtilSwap, FilterKeepsTheSwapHeaderBlocks)
{
    if (::getpagesize() != 4096) {
        GTEST_SKIP() << "cases assume 4096-byte pages";
    }
    abu_test::CapturedLog log;
    struct Case {
        uint64_t block_size;
        size_t blocks;
        size_t kept;
    };
    for (const Case& c : {Case{4096, 10, 8}, Case{1024, 10, 5}, Case{8192, 10, 9}, Case{4096, 2, 0}, Case{4096, 1, 1},
                          Case{1024, 4, 4}, Case{4096, 0, 0}}) {
        std::vector<uint64_t> blocks;
        for (size_t i = 0; i < c.blocks; ++i) {
            blocks.push_back(100 + i);
        }
        abu::swapDataBlockFilter(blocks, c.block_size);
        ASSERT_EQ(blocks.size(), c.kept) << c.block_size << "/" << c.blocks;
        if (c.kept > 0 && c.kept < c.blocks) {
            EXPECT_EQ(blocks.front(), 100 + c.blocks - c.kept);
            EXPECT_EQ(blocks.back(), 100 + c.blocks - 1);
        }
    }
    EXPECT_TRUE(log.contains("Erased count [2] bigger than blocks size [1]")) << log.text();
    EXPECT_TRUE(log.contains("Erased count [5] bigger than blocks size [4]")) << log.text();
}

TEST(DiskUtilMounts, VisibleMountPathsFromAList)
{
    abu_test::CapturedLog log;
    const std::vector<MountEntry> mounts = {
        {21, 1, "/dev/q1-root", "/"},          {30, 21, "/dev/q1-data", "/data"}, {31, 21, "/dev/q1-data", "/srv/data"},
        {40, 21, "/dev/q1-old", "/mnt"},       {41, 40, "/dev/q1-new", "/mnt"}, // mounted over /dev/q1-old
        {50, 41, "/dev/q1-old", "/mnt/inner"},
    };
    std::string path = "unchanged";
    EXPECT_EQ(abu::getMountPathfromList("/dev/q1-data", mounts, path), 0);
    EXPECT_EQ(path, "/data");
    std::vector<std::string> paths;
    EXPECT_EQ(abu::getMountPathsfromList("/dev/q1-data", mounts, paths), 0);
    EXPECT_EQ(paths, (std::vector<std::string>{"/data", "/srv/data"}));

    path = "unchanged";
    abu::getMountPathfromList("/dev/q1-old", mounts, path);
    EXPECT_EQ(path, "/mnt/inner");
    paths.clear();
    abu::getMountPathsfromList("/dev/q1-new", mounts, paths);
    EXPECT_EQ(paths, std::vector<std::string>{"/mnt"});

    path = "unchanged";
    EXPECT_EQ(abu::getMountPathfromList("/dev/q1-none", mounts, path), 0);
    EXPECT_EQ(path, "unchanged");
}

TEST(DiskUtilMounts, CurrentTableHasTheRootMount)
{
    std::vector<MountEntry> mounts;
    ASSERT_EQ(abu::getMountList(mounts), 0);
    ASSERT_FALSE(mounts.empty());
    bool root = false;
    for (const MountEntry& entry : mounts) {
        root = root || entry.dst == "/";
        EXPECT_FALSE(entry.dst.empty());
    }
    EXPECT_TRUE(root);
}

// Mounts a tmpfs whose source is `source`, so that the mount table names it.
void mountTmpfs(const std::string& source, const std::string& target)
{
    ::mkdir(target.c_str(), 0755);
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), "tmpfs", 0, "size=1m"), 0)
        << target << ": " << std::strerror(errno);
}

TEST(DiskUtilMounts, MountedDevicesAndTheFilesTheyHold)
{
    palisor::testing::TempDir dir;
    const std::string root = dir.path();
    palisor::testing::runInPrivateMounts({root}, [&] {
        mountTmpfs("q1-home", root + "/home");
        ::mkdir((root + "/homes").c_str(), 0755);
        palisor::testing::writeFile(root + "/homes/x", "x");
        ::mkdir((root + "/home/user").c_str(), 0755);
        palisor::testing::writeFile(root + "/home/user/x", "x");
        mountTmpfs("q1-twice", root + "/a");
        mountTmpfs("q1-twice", root + "/b");

        std::string device;
        EXPECT_EQ(abu::getFileBlockDevice(root + "/home/user/x", device), 0);
        EXPECT_EQ(device, "q1-home");
        EXPECT_EQ(abu::getFileBlockDevice(root + "/home", device), 0);
        EXPECT_EQ(device, "q1-home");
        // A sibling that merely starts with the same letters lies on the outer file system.
        EXPECT_EQ(abu::getFileBlockDevice(root + "/homes/x", device), 0);
        EXPECT_NE(device, "q1-home");
        EXPECT_FALSE(device.empty());

        std::string path;
        EXPECT_EQ(abu::getMountPath("q1-twice", path), 0);
        EXPECT_EQ(path, root + "/a");
        std::vector<std::string> paths;
        EXPECT_EQ(abu::getMountPaths("q1-twice", paths), 0);
        EXPECT_EQ(paths, (std::vector<std::string>{root + "/a", root + "/b"}));

        // Mounted over: the lower mount is no longer visible, and files belong to the upper one.
        mountTmpfs("q1-upper", root + "/home");
        palisor::testing::writeFile(root + "/home/y", "y");
        path.clear();
        EXPECT_EQ(abu::getMountPath("q1-home", path), 0);
        EXPECT_EQ(path, "");
        EXPECT_EQ(abu::getFileBlockDevice(root + "/home/y", device), 0);
        EXPECT_EQ(device, "q1-upper");
    });
}

} // namespace
