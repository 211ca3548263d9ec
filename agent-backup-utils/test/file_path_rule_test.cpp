/*
 * Runs one table of paths against the ext4, XFS and Btrfs readers, so that a reader resolving
 * paths differently fails a case. For each type, makeImage formats a sparse file and populate
 * mounts it to create files and links. The test then lets LinuxFSFactory pick the reader for the
 * loop device and asks it for the blocks of each path.
 */
#include <agent-backup-utils/platform/linux/fs/linux-fs.h>

#include "support/captured_log.h"
#include "support/ext_tools.h"
#include "support/loop_volume_test.h"

#include <palisor/testing/file_io.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using agentbackuputils::LinuxFS;

namespace {

// type is both the file system type for the mount and the test name. mkfs is the command without
// its last argument, the image path, which makeImage appends.
struct Volume {
    const char* type;
    std::vector<std::string> mkfs;
};

// Every reader resolves paths the same way: absolute paths only, and a symbolic link anywhere
// on the path is refused rather than followed.
class FilePathRule : public abu_test::LoopVolumeTest, public ::testing::WithParamInterface<Volume> {
protected:
    FilePathRule() : LoopVolumeTest("volume.img") {}

    void makeImage() override
    {
        abu_test::makeSparseFile(image, 320 * 1024 * 1024);
        std::vector<std::string> argv = GetParam().mkfs;
        argv.push_back(image);
        abu_test::runChecked(argv);
    }

    // Has to finish before the reader opens the device: the mount lasts for this function, and the
    // sync runs while it is still in place.
    void populate()
    {
        const std::string root = dir / "mnt";
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        abu_test::ScopedMount mount(loop->path(), root, GetParam().type, 0);
        palisor::testing::writeFile(root + "/file", std::string(64 * 1024, 'f'));
        ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0755), 0);
        palisor::testing::writeFile(root + "/dir/inner", std::string(64 * 1024, 'i'));
        // Both links lead to something that exists, so an empty result cannot come from a missing
        // target.
        ASSERT_EQ(::symlink("file", (root + "/link").c_str()), 0);
        ASSERT_EQ(::symlink("dir", (root + "/dirlink").c_str()), 0);
        ::sync();
    }
};

TEST_P(FilePathRule, LinksAndRelativePathsAreRefused)
{
    const struct {
        const char* path;
        const char* refusal; // null: the file's blocks are listed
    } cases[] = {
        {"/file", nullptr},
        {"/dir/inner", nullptr},
        {"file", "path is not absolute path"},
        {"dir/inner", "path is not absolute path"},
        {"/link", "symbolic link refused"},
        {"/dirlink/inner", "symbolic link refused"},
    };
    withOwnMountFolder([&] {
        populate();
        const std::unique_ptr<LinuxFS> fs = agentbackuputils::LinuxFSFactory::createNewLinuxFS(loop->path());
        ASSERT_NE(fs, nullptr);
        ASSERT_TRUE(fs->init(loop->path(), 0));
        for (const auto& c : cases) {
            // A new capture for each case, so that a refusal logged for one path cannot satisfy
            // the next.
            abu_test::CapturedLog log;
            const std::vector<uint64_t> blocks = fs->getFileUsedDataBlockNumbers(c.path);
            if (c.refusal == nullptr) {
                // With 4 KiB blocks, 65536 / 4096 - 1 asks for at least 15 of the 16 blocks.
                EXPECT_GE(blocks.size(), 64 * 1024 / fs->getBlockSize() - 1) << c.path;
            } else {
                EXPECT_TRUE(blocks.empty()) << c.path;
                EXPECT_TRUE(log.contains(c.refusal)) << c.path << ": " << log.text();
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Readers, FilePathRule,
                         ::testing::Values(Volume{"ext4", {"mkfs.ext4", "-q", "-F"}},
                                           Volume{"xfs", {"mkfs.xfs", "-q", "-f"}},
                                           Volume{"btrfs", {"mkfs.btrfs", "-q", "-f"}}),
                         [](const auto& info) { return std::string(info.param.type); });

} // namespace
