/*
 * Checks the block numbers that XfsFileSystem lists for a file against xfs_bmap, and how the
 * reader mounts a device to reach its files. XfsVolume::onPopulatedVolume drives the device tests:
 * in a private mount namespace it mounts the image, fills it, unmounts it and then runs the test
 * body. A body creates its reader and calls init(), and the first listing call mounts the device
 * unless a mount already exists. The final test needs neither a device nor root.
 */
#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include "support/captured_log.h"
#include "support/fs_tools.h"
#include "support/xfs_loop_device_test.h"

#include <palisor/testing/file_io.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using abu_test::mountInfoLine;
using abu_test::mountPathOf;
using agentbackuputils::XfsFileSystem;

namespace {

// Size of both the writes and the holes, also handed to xfsBmapBlocks. It has to equal the
// volume's block size, or one write would no longer fill exactly one block.
constexpr uint64_t kBlock = 4096;

// Writes `count` single blocks with a hole after each, so every block is an extent of its own.
void writeBlocksWithHoles(const std::string& path, int count)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(kBlock, 'd');
    for (int i = 0; i < count; ++i) {
        // Block i goes to offset 2 * i * 4096: 0, 8192, 16384 and so on. The skipped 4096 bytes in
        // between stay unallocated, which keeps neighbouring blocks from merging into one extent.
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(2 * i * kBlock)),
                  static_cast<ssize_t>(kBlock));
    }
    ::close(fd);
}

// A loop device holding an XFS volume (version 5 unless a test chooses). Tests work on it inside
// a mount namespace of their own, so that no other process can keep a copy of its mounts.
class XfsVolume : public abu_test::XfsLoopDeviceTest {
protected:
    // Runs `body` in a private mount namespace once the volume holds files of every shape and is
    // unmounted again.
    void onPopulatedVolume(const std::function<void()>& body)
    {
        withOwnMountFolder([&] {
            const std::string mount_point = dir / "mnt";
            ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
            if (!abu_test::kernelMountsXfs(loop->path(), mount_point)) {
                GTEST_SKIP() << "the kernel does not mount this XFS version";
            }
            {
                // The inner scope ends the mount before the body runs. Unmounting also brings the
                // metadata on the device up to date, which matters because the reader mounts with
                // norecovery and so does not replay the log.
                abu_test::ScopedMount mount(loop->path(), mount_point, "xfs", 0);
                populate(mount_point);
            }
            // A failed ASSERT in populate() returns from populate() alone, so the failure has to
            // be checked here before a half-filled volume is tested.
            if (!HasFailure()) {
                body();
            }
        });
    }

    // An extent record takes 16 bytes, so the 600 extents of /fragmented need 9600 bytes, more
    // than two 4096-byte blocks, and the 40 of /with_attr need 640, more than a 512-byte inode.
    // The directory, links and fifo serve the cases where a path must be refused.
    static void populate(const std::string& root)
    {
        palisor::testing::writeFile(root + "/small", std::string(100000, 's'));
        palisor::testing::writeFile(root + "/empty", "");
        // Far more extents than an inode holds: a block-map tree with several leaves.
        writeBlocksWithHoles(root + "/fragmented", 600);
        // An attribute fork shrinks the tree root inside the inode.
        writeBlocksWithHoles(root + "/with_attr", 40);
        const std::string value(120, 'v');
        ASSERT_EQ(::setxattr((root + "/with_attr").c_str(), "user.note", value.data(), value.size(), 0), 0);
        ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0755), 0);
        writeBlocksWithHoles(root + "/dir/nested", 3);
        ASSERT_EQ(::symlink("small", (root + "/link").c_str()), 0);
        // This link leads out of the volume to the machine's own root, so following it would reach
        // files that are not on the device.
        ASSERT_EQ(::symlink("/", (root + "/escape").c_str()), 0);
        ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
        ::sync();
    }
};

class XfsFileBlocks : public XfsVolume, public ::testing::WithParamInterface<std::vector<std::string>> {
protected:
    std::vector<std::string> mkfsOptions() const override { return GetParam(); }
};

TEST_P(XfsFileBlocks, DataBlocksMatchXfsBmap)
{
    onPopulatedVolume([&] {
        XfsFileSystem fs;
        ASSERT_TRUE(fs.init(loop->path(), 0));
        for (const std::string path : {"/small", "/fragmented", "/with_attr", "/dir/nested"}) {
            const std::vector<uint64_t> blocks = fs.getFileUsedDataBlockNumbers(path);
            // The reader mounted the device itself; xfs_bmap reads the file through that mount.
            ASSERT_EQ(mountPathOf(loop->path()), ownMountPoint());
            // Comparing vectors checks the order of the blocks as well as their numbers.
            EXPECT_EQ(blocks, abu_test::xfsBmapBlocks(ownMountPoint() + path, kBlock)) << path;
            EXPECT_FALSE(blocks.empty()) << path;
        }
        // A file without data gives an empty list just as a refused path does, hence the separate
        // check that the other lists are not empty.
        EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/empty").empty());
    });
}

// The name depends only on whether options were given, so a third, non-empty set would need a
// different naming rule: names within a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Versions, XfsFileBlocks,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-m", "crc=0"}),
                         [](const auto& info) { return info.param.empty() ? "v5" : "v4"; });

TEST_F(XfsVolume, OwnMountIsReadOnlyAndRemovedWithTheReader)
{
    onPopulatedVolume([&] {
        {
            XfsFileSystem fs;
            ASSERT_TRUE(fs.init(loop->path(), 0));
            // init() alone leaves the device unmounted; the first listing call below creates the
            // mount.
            EXPECT_TRUE(mountPathOf(loop->path()).empty());
            EXPECT_FALSE(fs.getFileUsedDataBlockNumbers("/small").empty());
            EXPECT_FALSE(fs.getFileUsedDataBlockNumbers("/dir/nested").empty()) << "the mount serves later calls";

            // The line must be read while the reader is alive, as its mount disappears when the
            // inner scope ends.
            const std::string info = mountInfoLine(ownMountPoint());
            EXPECT_NE(info.find(" ro,nosuid,nodev,noexec"), std::string::npos) << info;
            EXPECT_NE(info.find("nouuid"), std::string::npos) << info;
            EXPECT_NE(info.find("norecovery"), std::string::npos) << info;
        }
        EXPECT_TRUE(mountPathOf(loop->path()).empty());
    });
}

TEST_F(XfsVolume, ExistingMountIsUsedAndKept)
{
    onPopulatedVolume([&] {
        const std::string elsewhere = dir / "elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        // XFS accepts norecovery only on a read-only mount, so the two options belong together.
        abu_test::ScopedMount mount(loop->path(), elsewhere, "xfs", MS_RDONLY, "norecovery");
        {
            XfsFileSystem fs;
            ASSERT_TRUE(fs.init(loop->path(), 0));
            EXPECT_EQ(fs.getFileUsedDataBlockNumbers("/fragmented"),
                      abu_test::xfsBmapBlocks(elsewhere + "/fragmented", kBlock));
        }
        // The reader is already destroyed here, so this shows that it does not remove a mount it
        // did not make.
        EXPECT_EQ(mountPathOf(loop->path()), elsewhere);
    });
}

TEST_F(XfsVolume, PathsWithoutFileDataGiveEmptyLists)
{
    struct Case {
        const char* path;
        const char* message;
    };
    // Links are refused both as the last component, although /link points to a regular file, and
    // in the middle of a path, as in /escape/etc/passwd.
    const Case cases[] = {
        {"/dir", "path is not file"},           {"/link", "symbolic link refused"},
        {"/fifo", "path is not file"},          {"/missing", "Failed to stat"},
        {"small", "path is not absolute path"}, {"/escape/etc/passwd", "symbolic link refused"},
    };
    onPopulatedVolume([&] {
        XfsFileSystem fs;
        ASSERT_TRUE(fs.init(loop->path(), 0));
        for (const Case& c : cases) {
            // A fresh log for each case keeps a message from an earlier path from satisfying the
            // checks.
            abu_test::CapturedLog log;
            EXPECT_TRUE(fs.getFileUsedDataBlockNumbers(c.path).empty()) << c.path;
            EXPECT_TRUE(log.contains(c.message)) << c.path << ": " << log.text();
            // A path can be refused while its inode is looked up or later, while its blocks are
            // collected, and the two stages log different texts.
            EXPECT_TRUE(log.contains(std::string("get inode number from path failed, path: ") + c.path) ||
                        log.contains(std::string("Cannot get Inode Used Block, path: ") + c.path))
                << log.text();
        }
    });
}

// init() is not called, so the reader has no device; the listing call must log the failure and
// return an empty list.
TEST(XfsFileBlocksTest, ReaderWithoutDeviceMountsNothing)
{
    abu_test::CapturedLog log;
    XfsFileSystem fs;
    EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/swapfile").empty());
    EXPECT_TRUE(log.contains("Failed to get mount point of ''"));
}

} // namespace
