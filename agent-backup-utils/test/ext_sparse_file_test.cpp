#include <agent-backup-utils/platform/linux/fs/ext.h>

#include "support/ext_tools.h"
#include "support/loop_volume_test.h"

#include <palisor/testing/isolation.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using agentbackuputils::ExtFileSystem;

namespace {

constexpr uint64_t kBlock = 1024;
// At 1 KiB blocks: 12 direct blocks, then 256 under the single-indirect block, then the
// double-indirect range.
constexpr uint64_t kFirstIndirect = 12;
constexpr uint64_t kFirstDoubleIndirect = kFirstIndirect + kBlock / 4;

// File blocks that hold data; everything between them is a hole. Holes fall in the direct range,
// in the single-indirect range (its first entries among them), and in the double-indirect range,
// where a whole single-indirect block's worth is missing before data follows again.
const uint64_t kWrittenBlocks[] = {0,
                                   5,
                                   11,
                                   kFirstIndirect + 40,
                                   kFirstIndirect + 200,
                                   kFirstDoubleIndirect + 2 * kBlock / 4 + 10,
                                   kFirstDoubleIndirect + 3 * kBlock / 4 + 100};

class ExtSparseFile : public abu_test::LoopVolumeTest, public ::testing::WithParamInterface<const char*> {
protected:
    ExtSparseFile() : LoopVolumeTest("sparse.img") {}

    void makeImage() override { abu_test::makeExtImage(image, 32 * 1024 * 1024, GetParam(), {"-b", "1024"}); }
};

TEST_P(ExtSparseFile, BlockListsGoOnPastHolesAndMatchDebugfs)
{
    palisor::testing::runInPrivateMounts({}, [&] {
        const std::string mount_point = dir / "mnt";
        ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
        {
            abu_test::ScopedMount mount(loop->path(), mount_point, std::string(GetParam()).substr(5), 0);
            const std::string path = mount_point + "/sparse";
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const std::string block(kBlock, 'd');
            for (uint64_t index : kWrittenBlocks) {
                ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(index * kBlock)),
                          static_cast<ssize_t>(kBlock));
            }
            // A trailing hole as well.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFirstDoubleIndirect + 4 * kBlock / 4) * kBlock), 0);
            ::close(fd);
        }
        const std::vector<uint64_t> expected = abu_test::debugfsDataBlocks(image, "/sparse");
        ASSERT_EQ(expected.size(), std::size(kWrittenBlocks));
        ExtFileSystem fs;
        ASSERT_TRUE(fs.init(image, O_RDONLY));
        EXPECT_EQ(fs.getInodeBlockNumbers(abu_test::debugfsInodeNumber(image, "/sparse")), expected);
    });
}

INSTANTIATE_TEST_SUITE_P(BlockMaps, ExtSparseFile, ::testing::Values("mkfs.ext2", "mkfs.ext3"),
                         [](const auto& info) { return std::string(info.param).substr(5); });

} // namespace
