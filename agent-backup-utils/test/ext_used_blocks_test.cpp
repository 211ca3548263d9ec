/*
 * Checks ExtFileSystem against the e2fsprogs tools. Each test builds its images in a temporary
 * directory, opens them with init and compares what the reader reports, such as sizes, used blocks
 * and group layout, with the output of dumpe2fs or with values known beforehand. The parameterized
 * tests first fill the image with files through debugfs, so that used and free blocks alternate.
 * Where a test changes an image afterwards, it opens a new reader to look at the result.
 */
#include <agent-backup-utils/platform/linux/fs/ext.h>
#include <agent-backup-utils/platform/used-context.h>

#include "support/captured_log.h"
#include "support/ext_tools.h"
#include "support/used_blocks_check.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

using agentbackuputils::ExtFileSystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// One mkfs run. The name also becomes the gtest parameter name, so it has to be unique and may
// hold letters, digits and underscores only.
struct ImageConfig {
    const char* name;
    const char* program;
    // In bytes. 700 MiB + 12 KiB give 179203 blocks of 4 KiB, three more than a multiple of 8, so
    // the last byte of the bitmap is only partly in use.
    uint64_t size;
    std::vector<std::string> options;
};

// Block sizes of 1 and 4 KiB, block counts that are no multiple of 8, and the layouts that move
// super block copies, descriptors and bitmaps around.
const std::vector<ImageConfig> kImageConfigs = {
    {"ext2_4k", "mkfs.ext2", 700 * kMiB + 12 * 1024, {"-b", "4096"}},
    {"ext2_1k_no_sparse_super",
     "mkfs.ext2",
     120 * kMiB + 5 * 1024,
     {"-b", "1024", "-O", "^sparse_super,^resize_inode"}},
    {"ext3_1k", "mkfs.ext3", 450 * kMiB + 5 * 1024, {"-b", "1024"}},
    {"ext4_4k", "mkfs.ext4", 700 * kMiB + 12 * 1024, {"-b", "4096"}},
    {"ext4_1k", "mkfs.ext4", 300 * kMiB + 5 * 1024, {"-b", "1024"}},
    {"bigalloc_4k", "mkfs.ext4", 700 * kMiB, {"-b", "4096", "-O", "bigalloc", "-C", "65536", "-g", "4096"}},
    {"bigalloc_1k", "mkfs.ext4", 300 * kMiB, {"-b", "1024", "-O", "bigalloc", "-C", "16384"}},
    {"meta_bg_without_resize_inode", "mkfs.ext4", 300 * kMiB + 5 * 1024, {"-b", "1024", "-O", "meta_bg,^resize_inode"}},
    {"uninit_bg_without_metadata_csum",
     "mkfs.ext4",
     700 * kMiB + 12 * 1024,
     {"-b", "4096", "-O", "^metadata_csum,uninit_bg"}},
    {"64bit_without_flex_bg", "mkfs.ext4", 700 * kMiB + 12 * 1024, {"-b", "4096", "-O", "64bit,^flex_bg"}},
    {"32bit_1k", "mkfs.ext4", 300 * kMiB + 5 * 1024, {"-b", "1024", "-O", "^64bit"}},
    {"sparse_super2", "mkfs.ext4", 300 * kMiB + 5 * 1024, {"-b", "1024", "-O", "sparse_super2"}},
};

// Files of several sizes, one of them fragmented over the holes that deleted files left.
void writeFiles(const palisor::testing::TempDir& dir, const std::string& image)
{
    // debugfs copies these host files into the image, so the volume is filled without being
    // mounted.
    const std::string piece = dir / "piece.src";
    const std::string large = dir / "large.src";
    // 3000 bytes need three blocks of 1 KiB or one of 4 KiB.
    palisor::testing::writeFile(piece, std::string(3000, 'p'));
    palisor::testing::writeFile(large, std::string(1500 * 1024, 'l'));
    std::vector<std::string> commands = {"mkdir dir", "write " + large + " dir/large"};
    for (int i = 0; i < 60; ++i) {
        commands.push_back("write " + piece + " piece" + std::to_string(i));
    }
    // Every second piece goes, thirty in all. The removals have to come before the last write,
    // which is meant to find the freed blocks.
    for (int i = 0; i < 60; i += 2) {
        commands.push_back("rm piece" + std::to_string(i));
    }
    commands.push_back("write " + large + " fragmented");
    abu_test::debugfs(image, commands);
}

// The sizes are asserted first, because a comparison block by block says little if the reader sees
// another volume size. A failed assertion leaves only this helper; the calling test goes on.
void expectBitmapMatchesDumpe2fs(const ExtFileSystem& fs, const std::string& image)
{
    const auto header = abu_test::dumpe2fsHeader(image);
    ASSERT_EQ(fs.getBlockSize(), std::stoull(header.at("Block size")));
    ASSERT_EQ(fs.getTotalBlockCount(), std::stoull(header.at("Block count")));
    const std::vector<uint8_t>& bitmap = fs.getBlockBitmap();
    // One bit for each block, rounded up to whole bytes: 179203 blocks take (179203 + 7) / 8 =
    // 22401 bytes.
    ASSERT_EQ(bitmap.size(), (fs.getTotalBlockCount() + 7) / 8);

    // The lookup goes through isBlockUsed, so its bit order is tested along with the contents of
    // the bitmap.
    abu_test::expectUsedBlocksMatch([&](uint64_t block) { return fs.isBlockUsed(block); },
                                    abu_test::dumpe2fsUsedBlocks(image));
    // With 1 KiB blocks, block 0 is the boot block and the super block follows in block 1; with 4
    // KiB blocks the super block lies inside block 0. Block 0 counts as used either way.
    EXPECT_TRUE(fs.isBlockUsed(0)) << "the boot block or the super block";
}

// Makes and fills a new image before each test, so the tests of one configuration share no file.
class ExtUsedBlocks : public ::testing::TestWithParam<ImageConfig> {
protected:
    void SetUp() override
    {
        abu_test::makeExtImage(image, GetParam().size, GetParam().program, GetParam().options);
        writeFiles(dir, image);
    }

    // Has to stay declared before image, whose initializer uses it; members are initialized in the
    // order of declaration.
    palisor::testing::TempDir dir;
    std::string image = dir / "ext.img";
};

TEST_P(ExtUsedBlocks, BitmapMatchesDumpe2fs)
{
    ExtFileSystem fs;
    // 0 is the value of O_RDONLY on Linux.
    ASSERT_TRUE(fs.init(image, 0));
    expectBitmapMatchesDumpe2fs(fs, image);
}

// Checks which groups hold a super block copy, which hold descriptors and which carry
// BLOCK_UNINIT. The configurations with sparse_super off, sparse_super2 or meta_bg place these
// differently from the default layout.
TEST_P(ExtUsedBlocks, GroupLayoutMatchesDumpe2fs)
{
    ExtFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    const std::vector<abu_test::DumpedGroup> groups = abu_test::dumpe2fsGroups(image);
    // An empty list would let the loop below pass without checking anything, and a single group
    // would have no copies to compare.
    ASSERT_GT(groups.size(), 1u);
    for (uint64_t g = 0; g < groups.size(); ++g) {
        EXPECT_EQ(fs.isGroupHasSuperBlock(g), groups[g].super_block) << "group " << g;
        EXPECT_EQ(fs.isGroupHasDescriptor(g), groups[g].descriptors) << "group " << g;
        EXPECT_EQ(fs.isGroupFlagSet(g, ExtFileSystem::kBlockUninit), groups[g].block_uninit) << "group " << g;
    }
}

// The generated names read like Images/ExtUsedBlocks.BitmapMatchesDumpe2fs/ext3_1k.
INSTANTIATE_TEST_SUITE_P(Images, ExtUsedBlocks, ::testing::ValuesIn(kImageConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// A 4 KiB-block volume whose groups 1 and 3 carry BLOCK_UNINIT and whose group checksums are
// CRC-16 (uninit_bg without metadata_csum).
class ExtUninitGroups : public ::testing::Test {
protected:
    // The primary super block starts at byte 1024 whatever the block size, and its
    // read-only-compatible feature word lies 100 bytes into it.
    static constexpr uint64_t kSuperRoCompat = 1024 + 100;
    static constexpr uint32_t kGdtCsum = 0x10;

    void SetUp() override
    {
        abu_test::makeExtImage(image, 700 * kMiB, "mkfs.ext4", {"-b", "4096", "-O", "^metadata_csum,uninit_bg"});
        groups = abu_test::dumpe2fsGroups(image);
        // The test works on group 3; if mkfs had initialized its bitmap, there would be no flag to
        // obey or to ignore.
        ASSERT_TRUE(groups.at(3).block_uninit);
    }

    // Overwrites a whole block directly in the image file. For a block bitmap, 0xFF marks all
    // blocks of the group as used and 0x00 marks them all as free.
    void fillBlock(uint64_t block, uint8_t value)
    {
        const std::string bytes(4096, static_cast<char>(value));
        const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(block * 4096)), 4096);
        ::close(fd);
    }

    // Changes the primary super block alone; its copies keep the old word. No super block checksum
    // has to follow, because the image is made without metadata_csum.
    void setRoCompat(uint32_t value)
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, &value, sizeof(value), kSuperRoCompat), 4);
        ::close(fd);
    }

    palisor::testing::TempDir dir;
    std::string image = dir / "ext.img";
    std::vector<abu_test::DumpedGroup> groups;
};

// Opens the volume four times: as made, with the bitmap of group 3 filled with ones, then with
// GDT_CSUM cleared and the bitmap all zeros, and finally all ones again. The last block of the
// group tells whether the bitmap was read, the first one whether metadata is marked independently
// of it.
TEST_F(ExtUninitGroups, UninitializedBitmapIsNotReadWhileGroupChecksumsAreOn)
{
    uint64_t bitmap_block = 0;
    uint32_t ro_compat = 0;
    uint64_t group_start = 0;
    uint64_t last_block = 0;
    {
        ExtFileSystem fs;
        ASSERT_TRUE(fs.init(image, 0));
        bitmap_block = fs.getBlockBitmapLocation(3);
        group_start = fs.getGroupLocation(3);
        // Group 3 starts at block 3 * 32768 = 98304 and is full, so its last block is 98304 +
        // 32768 - 1 = 131071.
        last_block = group_start + fs.getBlockCount(3) - 1;
        EXPECT_TRUE(fs.isBlockUsed(group_start)) << "the super block copy";
        EXPECT_FALSE(fs.isBlockUsed(last_block));
    }
    // With a location of 0, the next write would destroy the primary super block.
    ASSERT_NE(bitmap_block, 0u);
    fillBlock(bitmap_block, 0xFF);
    {
        const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::pread(fd, &ro_compat, sizeof(ro_compat), kSuperRoCompat), 4);
        ::close(fd);
    }
    // Clearing the bit further down only changes something if mkfs has set it.
    ASSERT_NE(ro_compat & kGdtCsum, 0u);
    {
        ExtFileSystem fs;
        ASSERT_TRUE(fs.init(image, 0));
        EXPECT_FALSE(fs.isBlockUsed(last_block)) << "the on-disk bitmap of the group must not be read";
        EXPECT_TRUE(fs.isBlockUsed(group_start));
    }
    // Without group checksums the flag cannot be trusted: the bitmap is read, metadata marked too.
    setRoCompat(ro_compat & ~kGdtCsum);
    // Zeros claim that even the first block of the group is free, so the check of group_start
    // passes only if metadata is marked on top of the bitmap.
    fillBlock(bitmap_block, 0x00);
    ExtFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    EXPECT_FALSE(fs.isBlockUsed(last_block));
    EXPECT_TRUE(fs.isBlockUsed(group_start)) << "the super block copy of an uninitialised group";
    // The same ones that were ignored while GDT_CSUM was set must show through now.
    fillBlock(bitmap_block, 0xFF);
    ExtFileSystem again;
    ASSERT_TRUE(again.init(image, 0));
    EXPECT_TRUE(again.isBlockUsed(last_block));
}

// debugfs waits out the multiple-mount protection on every write, so this volume stays empty.
TEST(ExtFileSystemTest, MmpVolumeIsReadAndSummarizedLikeDumpe2fs)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "ext.img";
    abu_test::makeExtImage(image, 300 * kMiB + 5 * 1024, "mkfs.ext4", {"-b", "1024", "-O", "mmp"});
    const auto header = abu_test::dumpe2fsHeader(image);

    abu_test::CapturedLog log;
    // Debug lines are dropped at the default level, so the level is raised before init and
    // printDebug run.
    agentbackuputils::Logger::SetCompLevel("DEFAULT", "default_component", agentbackuputils::Logger::L_DEBUG);
    ExtFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    fs.printDebug();
    EXPECT_TRUE(log.contains("multiple mount protection feature ignored"));
    expectBitmapMatchesDumpe2fs(fs, image);
    for (const std::string label :
         {"Filesystem UUID", "Filesystem magic number", "Reserved GDT blocks", "Inode count", "Block count",
          "Free blocks", "Free inodes", "First block", "Block size", "Fragment size", "Blocks per group",
          "Fragments per group", "Inodes per group", "Reserved block count", "Inode blocks per group", "Inode size"}) {
        // The label and its colon are padded to 26 columns before the value: "Block size:" has 11
        // characters, so 15 spaces follow and then 1024.
        std::string line = label + ":";
        line.resize(26, ' ');
        EXPECT_TRUE(log.contains(line + header.at(label) + "\n")) << line << header.at(label) << "\n" << log.text();
    }
}

// UsedContext finds the reader for the image by itself and must deliver the same block size and
// bitmap as an ExtFileSystem opened directly.
TEST(ExtFileSystemTest, UsedContextReadsExtVolumesThroughTheFactory)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "ext.img";
    abu_test::makeExtImage(image, 64 * kMiB, "mkfs.ext4", {"-b", "4096"});
    ExtFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));

    agentbackuputils::UsedContext context;
    ASSERT_EQ(context.initialize(image), 0);
    EXPECT_EQ(context.getBlockSize(), 4096u);
    // Asserted before std::equal, which reads as many bytes from the context as the reader's
    // bitmap holds.
    ASSERT_EQ(context.getBitmapLength(), fs.getBlockBitmap().size());
    EXPECT_TRUE(std::equal(fs.getBlockBitmap().begin(), fs.getBlockBitmap().end(), context.getBitmap()));
}

// A file of zeros can be opened but has no ext magic number, while the missing file fails at open.
// After either failure the object must still answer queries, with empty results.
TEST(ExtFileSystemTest, MissingAndNonExtDevicesAreRefused)
{
    palisor::testing::TempDir dir;
    const std::string zeros = dir / "zeros.img";
    palisor::testing::writeFile(zeros, std::string(kMiB, '\0'));
    abu_test::CapturedLog log;
    ExtFileSystem fs;
    EXPECT_FALSE(fs.init(zeros, 0));
    EXPECT_TRUE(fs.getBlockBitmap().empty());
    EXPECT_FALSE(fs.destroy()) << "init closed the device already";

    ExtFileSystem missing;
    EXPECT_FALSE(missing.init(dir / "missing.img", 0));
    EXPECT_TRUE(log.contains("open fail: No such file or directory"));
    EXPECT_TRUE(missing.getBadBlockNumbers().empty());
}

} // namespace
