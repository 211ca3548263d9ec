/*
 * Checks the used-block bitmap that XfsFileSystem::init() builds, first against xfs_db on valid
 * images and then on images with patched metadata. XfsUsedBlocks runs over several geometries,
 * both freshly made and with free space broken up through a loop mount. XfsImageLayout makes one
 * image, notes its geometry and used blocks before any change, and turns group numbers into byte
 * offsets. Tests edit the image at those offsets through readBe and writeBe, and must do so before
 * init(), which reads the image.
 */
#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include "support/captured_log.h"
#include "support/fs_tools.h"
#include "support/used_blocks_check.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using abu_test::bitSet;
using agentbackuputils::XfsFileSystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// One geometry to test. The name becomes part of the test name, so it must be unique and consist
// of letters, digits and underscores.
struct ImageConfig {
    const char* name;
    uint64_t size;
    std::vector<std::string> mkfs_options;
};

// Version 5 and version 4, 1 KiB to 4 KiB blocks, 4 KiB sectors, block counts that are no
// multiple of 8 and last allocation groups shorter than the others.
const std::vector<ImageConfig> kImageConfigs = {
    {"v5_4k", 320 * kMiB, {}},
    {"v4_4k", 320 * kMiB, {"-m", "crc=0"}},
    {"v5_1k_six_groups_odd_size", 700 * kMiB + 5 * 1024, {"-b", "size=1024", "-d", "agcount=6"}},
    {"v5_4k_sector_nine_groups", 700 * kMiB + 5 * 1024, {"-s", "size=4096", "-d", "agcount=9"}},
    {"v5_4k_short_last_group", 320 * kMiB, {"-d", "agsize=86016000"}},
};

// Reads a big-endian number at a byte offset. T must be 2 or 4 bytes wide, since the else branch
// converts 32 bits. The check is an EXPECT because a fatal gtest assertion cannot be used in a
// function that returns a value.
template <typename T> T readBe(const std::string& image, uint64_t offset)
{
    T value = 0;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, &value, sizeof(value), static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof(value)));
    ::close(fd);
    if constexpr (sizeof(T) == 2) {
        return be16toh(value);
    } else {
        return be32toh(value);
    }
}

// Stores the value in big-endian order and leaves any checksum over the surrounding block as it
// was. The free-list tests below still expect init() to succeed after such a patch, so they rely
// on the reader accepting stale checksums. Callers name T explicitly because it decides how many
// bytes are overwritten.
template <typename T> void writeBe(const std::string& image, uint64_t offset, T value)
{
    if constexpr (sizeof(T) == 2) {
        value = htobe16(value);
    } else if constexpr (sizeof(T) == 4) {
        value = htobe32(value);
    } else {
        value = htobe64(value);
    }
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::pwrite(fd, &value, sizeof(value), static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof(value)));
    ::close(fd);
}

// Compares the reader's bitmap with the free space that xfs_db reports, block by block.
void expectBitmapMatchesXfsDb(const XfsFileSystem& fs, const std::string& device)
{
    const auto sb = abu_test::xfsDbSuperBlock(device);
    ASSERT_EQ(fs.getBlockSize(), sb.at("blocksize"));
    ASSERT_EQ(fs.getTotalBlockCount(), sb.at("dblocks"));
    const std::vector<uint8_t>& bitmap = fs.getBlockBitmap();
    // One bit per block, rounded up to whole bytes: 716805 blocks would take 89601 bytes, which
    // leaves 3 unused bits at the end.
    ASSERT_EQ(bitmap.size(), (sb.at("dblocks") + 7) / 8);

    const std::vector<bool> expected = abu_test::xfsDbUsedBlocks(device);
    abu_test::expectUsedBlocksMatch([&](uint64_t block) { return bitSet(bitmap, block); }, expected);
    // Bits past the last block must read as used, so that nobody takes them for free blocks.
    for (uint64_t b = expected.size(); b < bitmap.size() * 8; ++b) {
        EXPECT_TRUE(bitSet(bitmap, b)) << "padding bit " << b;
    }
}

// Many one-block files with every other one deleted leave free space in small pieces, so the
// free-space trees grow past a single leaf; one larger file takes a long run.
void fragmentFreeSpace(const std::string& mount_point)
{
    const std::string block(4096, 'x');
    for (int i = 0; i < 3000; ++i) {
        palisor::testing::writeFile(mount_point + "/small" + std::to_string(i), block);
    }
    // Allocate the blocks in file order before half of them are freed again.
    ::sync();
    // Deleting the even-numbered files leaves up to 1500 separate gaps. At 8 bytes a free-space
    // record that is 12000 bytes, while a leaf is one block of at most 4096 bytes here.
    for (int i = 0; i < 3000; i += 2) {
        ASSERT_EQ(::unlink((mount_point + "/small" + std::to_string(i)).c_str()), 0);
    }
    palisor::testing::writeFile(mount_point + "/large", std::string(24 * kMiB, 'y'));
    ::sync();
}

class XfsUsedBlocks : public ::testing::TestWithParam<ImageConfig> {
protected:
    palisor::testing::TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    std::string image = dir / "xfs.img";
};

TEST_P(XfsUsedBlocks, FreshImageMatchesXfsDb)
{
    abu_test::makeXfsImage(image, GetParam().size, GetParam().mkfs_options);
    XfsFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    expectBitmapMatchesXfsDb(fs, image);
}

TEST_P(XfsUsedBlocks, ImageWithFragmentedFreeSpaceMatchesXfsDb)
{
    if (!abu_test::isRoot()) {
        GTEST_SKIP() << "needs root to mount a loop device";
    }
    abu_test::makeXfsImage(image, GetParam().size, GetParam().mkfs_options);
    {
        // The inner scope detaches the loop device before the reader and xfs_db open the image
        // file directly, so both see what was written through the mount.
        abu_test::LoopDevice loop(image);
        // A mount of its own namespace: no other process can keep a copy of it alive.
        palisor::testing::runInPrivateMounts({}, [&] {
            const std::string mount_point = dir / "mnt";
            ASSERT_EQ(::mkdir(mount_point.c_str(), 0700), 0);
            if (!abu_test::kernelMountsXfs(loop.path(), mount_point)) {
                GTEST_SKIP() << "the kernel does not mount this XFS version";
            }
            abu_test::ScopedMount mount(loop.path(), mount_point, "xfs", 0);
            fragmentFreeSpace(mount_point);
        });
    }
    // A skip or a fatal failure inside the lambda leaves only the lambda, so the test has to stop
    // here itself.
    if (IsSkipped() || HasFailure()) {
        return;
    }
    XfsFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    expectBitmapMatchesXfsDb(fs, image);
}

INSTANTIATE_TEST_SUITE_P(Images, XfsUsedBlocks, ::testing::ValuesIn(kImageConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// A fresh image (4 KiB blocks, 512-byte sectors, a short last group) and where its on-disk
// records lie.
class XfsImageLayout : public ::testing::Test {
public:
    // These constants hold only for the image made in SetUp(); other block or sector sizes would
    // move the records.
    static constexpr uint64_t kBlock = 4096;
    static constexpr uint64_t kSector = 512;
    static constexpr uint64_t kAgflHeader = 36;
    // (512 - 36) / 4 = 119 slots, numbered 0 to 118.
    static constexpr uint32_t kAgflEntries = (kSector - kAgflHeader) / 4;
    static constexpr uint64_t kTreeHeader = 56;

    // Byte offset of an allocation group. It depends on ag_blocks, which is zero until SetUp() has
    // run.
    uint64_t agStart(uint64_t ag) const { return ag * ag_blocks * kBlock; }
    // The free-space header fills the second sector of a group, and the free list below fills the
    // fourth.
    uint64_t agf(uint64_t ag) const { return agStart(ag) + kSector; }
    uint64_t agfl(uint64_t ag) const { return agStart(ag) + 3 * kSector; }
    // Root of the group's free-space tree sorted by block number, counted in blocks from the start
    // of the group. It is read from the image on every call, so patching this field also changes
    // what treeRoot() returns.
    uint32_t treeRootBlock(uint64_t ag) const { return readBe<uint32_t>(image, agf(ag) + 16); }
    uint64_t treeRoot(uint64_t ag) const { return agStart(ag) + treeRootBlock(ag) * kBlock; }

    palisor::testing::TempDir dir;
    std::string image = dir / "xfs.img";
    uint64_t ag_blocks = 0;
    uint64_t ag_count = 0;
    uint64_t total_blocks = 0;
    // Used blocks as xfs_db saw them before any patch, the reference for blocks that a patch must
    // not affect.
    std::vector<bool> used_before;

protected:
    void SetUp() override
    {
        // 86016000 bytes are 21000 blocks of 4096. The image has 81920 blocks, so it gets three
        // full groups and a fourth of 81920 - 63000 = 18920.
        abu_test::makeXfsImage(image, 320 * kMiB, {"-d", "agsize=86016000"});
        const auto sb = abu_test::xfsDbSuperBlock(image);
        ag_blocks = sb.at("agblocks");
        ag_count = sb.at("agcount");
        total_blocks = sb.at("dblocks");
        used_before = abu_test::xfsDbUsedBlocks(image);
    }
};

struct Corruption {
    const char* name;
    // Receives the layout as const because it changes the image file and not the object. The
    // lambdas stand outside the class, which is why the layout's members are public.
    std::function<void(const XfsImageLayout&)> patch;
};

class XfsCorruptImage : public XfsImageLayout, public ::testing::WithParamInterface<Corruption> {};

TEST_P(XfsCorruptImage, InitFailsWithoutCrashing)
{
    GetParam().patch(*this);
    XfsFileSystem fs;
    EXPECT_FALSE(fs.init(image, 0));
    // The bitmap must not grow with a corrupt block count: 2^40 blocks would ask for 128 GiB.
    // total_blocks still holds the count read before the patch.
    EXPECT_LE(fs.getBlockBitmap().size(), (total_blocks + 7) / 8);
}

using L = XfsImageLayout;

// Each case breaks one length or position that the reader takes from the disk.
INSTANTIATE_TEST_SUITE_P(
    Cases, XfsCorruptImage,
    ::testing::Values(
        Corruption{"block_count_beyond_device", [](const L& l) { writeBe<uint64_t>(l.image, 8, 1ULL << 40); }},
        Corruption{"zero_allocation_groups", [](const L& l) { writeBe<uint32_t>(l.image, 88, 0); }},
        Corruption{"free_space_header_magic", [](const L& l) { writeBe<uint32_t>(l.image, l.agf(2), 0x12345678); }},
        Corruption{
            "tree_root_outside_group",
            [](const L& l) { writeBe<uint32_t>(l.image, l.agf(0) + 16, static_cast<uint32_t>(l.ag_blocks + 5)); }},
        Corruption{"tree_leaf_links_to_itself",
                   [](const L& l) { writeBe<uint32_t>(l.image, l.treeRoot(1) + 12, l.treeRootBlock(1)); }},
        Corruption{"tree_node_points_to_itself",
                   [](const L& l) {
                       // An inner block stores 8-byte keys and then 4-byte pointers, with room for
                       // (4096 - 56) / 12 = 336 of each, so the first pointer lies at 56 + 336 * 8
                       // = 2744.
                       const uint64_t maxrecs = (L::kBlock - L::kTreeHeader) / 12;
                       // Level 1 turns the root leaf into an inner node with a single record,
                       // whose pointer is then aimed back at the same block. Following pointers
                       // without checking levels would never end.
                       writeBe<uint16_t>(l.image, l.treeRoot(0) + 4, 1);
                       writeBe<uint16_t>(l.image, l.treeRoot(0) + 6, 1);
                       writeBe<uint32_t>(l.image, l.treeRoot(0) + L::kTreeHeader + maxrecs * 8, l.treeRootBlock(0));
                   }},
        Corruption{"more_records_than_a_block_holds",
                   [](const L& l) { writeBe<uint16_t>(l.image, l.treeRoot(0) + 6, 1000); }},
        Corruption{"free_extent_beyond_group",
                   [](const L& l) {
                       // The length follows the 4-byte start in a record. The group's first blocks
                       // hold its headers, so a free extent starts above 0 and a length of
                       // ag_blocks runs past the end of the group.
                       writeBe<uint32_t>(l.image, l.treeRoot(0) + L::kTreeHeader + 4,
                                         static_cast<uint32_t>(l.ag_blocks));
                   }},
        Corruption{"free_list_index_beyond_array", [](const L& l) { writeBe<uint32_t>(l.image, l.agf(0) + 40, 1000); }},
        Corruption{"free_list_entry_beyond_group",
                   [](const L& l) {
                       // The slot to patch is the one the list starts at, since other slots may
                       // lie outside the list and go unread.
                       const uint32_t first = readBe<uint32_t>(l.image, l.agf(0) + 40);
                       writeBe<uint32_t>(l.image, l.agfl(0) + L::kAgflHeader + first * 4ULL,
                                         static_cast<uint32_t>(l.ag_blocks));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XfsImageLayout, FreeExtentPastTheBitmapFailsAndKeepsWhatWasCleared)
{
    const uint64_t last = ag_count - 1;
    // The gap must exceed 8 blocks because up to 7 padding bits follow the last block; a smaller
    // overrun could still land inside the bitmap's last byte.
    ASSERT_LT(total_blocks + 8, ag_count * ag_blocks) << "the last group must be clearly shorter";
    const uint64_t root = treeRoot(last);
    const uint16_t records = readBe<uint16_t>(image, root + 6);
    ASSERT_GT(records, 0);
    // Records are 8 bytes and sorted by start block, so the last one is the free extent nearest
    // the end of the group.
    const uint64_t record = root + kTreeHeader + (records - 1) * 8ULL;
    const uint32_t start = readBe<uint32_t>(image, record);
    // The extent now ends exactly at ag_blocks, which is valid for a full group. Only the short
    // last group makes it overrun: it would reach block 84000 of a volume with 81920.
    writeBe<uint32_t>(image, record + 4, static_cast<uint32_t>(ag_blocks - start));

    abu_test::CapturedLog log;
    XfsFileSystem fs;
    EXPECT_FALSE(fs.init(image, 0));
    EXPECT_TRUE(log.contains("setUnusedBitmap failed, index out of bound"));
    // The log gives the block number within the volume, hence the group's first block plus the
    // start within the group.
    EXPECT_TRUE(log.contains("startblock = " + std::to_string(last * ag_blocks + start)));
    // Groups before the last one and the blocks of the extent inside the bitmap stay cleared.
    const std::vector<uint8_t>& bitmap = fs.getBlockBitmap();
    uint64_t mismatches = 0;
    // The comparison stops at the last group, the one whose record was changed.
    for (uint64_t b = 0; b < last * ag_blocks; ++b) {
        mismatches += bitSet(bitmap, b) != used_before[b] ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
    // The final block lies inside the stretched extent, so clearing must have gone right up to the
    // volume's end before the failure.
    EXPECT_FALSE(bitSet(bitmap, total_blocks - 1));
}

TEST_F(XfsImageLayout, WrappingFreeListClearsBothEndsAndSkipsZeroEntries)
{
    const uint32_t first = readBe<uint32_t>(image, agf(0) + 40);
    const uint32_t last = readBe<uint32_t>(image, agf(0) + 44);
    ASSERT_EQ(last - first + 1, 4u) << "a fresh file system keeps four blocks on the free list";
    std::vector<uint32_t> listed;
    for (uint32_t i = first; i <= last; ++i) {
        listed.push_back(readBe<uint32_t>(image, agfl(0) + kAgflHeader + i * 4ULL));
    }
    // Three of the four blocks go to both ends of the array, with a zero entry in between.
    writeBe<uint32_t>(image, agfl(0) + kAgflHeader + (kAgflEntries - 2) * 4ULL, listed[0]);
    // The last slot of the array, 118; the list continues at slot 0.
    writeBe<uint32_t>(image, agfl(0) + kAgflHeader + (kAgflEntries - 1) * 4ULL, listed[1]);
    writeBe<uint32_t>(image, agfl(0) + kAgflHeader + 0, 0);
    writeBe<uint32_t>(image, agfl(0) + kAgflHeader + 4, listed[2]);
    // The fourth block fills slots 2 to 116, which lie outside the new list. A reader that scanned
    // the whole array would wrongly clear its bit.
    for (uint32_t i = 2; i < kAgflEntries - 2; ++i) {
        writeBe<uint32_t>(image, agfl(0) + kAgflHeader + i * 4ULL, listed[3]);
    }
    // The list now runs through slots 117, 118, 0 and 1. Its count is 3 because the zero entry in
    // slot 0 is no block, yet slot 1 must still be reached.
    writeBe<uint32_t>(image, agf(0) + 40, kAgflEntries - 2);
    writeBe<uint32_t>(image, agf(0) + 44, 1);
    writeBe<uint32_t>(image, agf(0) + 48, 3);

    XfsFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    const std::vector<uint8_t>& bitmap = fs.getBlockBitmap();
    // Numbers in the list count from the start of the group; for group 0 they equal the volume's
    // block numbers and can index the bitmap directly.
    EXPECT_FALSE(bitSet(bitmap, listed[0]));
    EXPECT_FALSE(bitSet(bitmap, listed[1]));
    EXPECT_FALSE(bitSet(bitmap, listed[2]));
    EXPECT_TRUE(bitSet(bitmap, listed[3])) << "entries outside first..last are not on the list";
    EXPECT_TRUE(bitSet(bitmap, 0)) << "a zero entry is skipped";
}

TEST_F(XfsImageLayout, EmptyFreeListIsNotRead)
{
    const uint32_t first = readBe<uint32_t>(image, agf(0) + 40);
    const uint32_t block = readBe<uint32_t>(image, agfl(0) + kAgflHeader + first * 4ULL);
    // The block has to be free at first, otherwise the final check would pass whatever the reader
    // did.
    ASSERT_FALSE(used_before[block]);
    // First and last index still describe a range of slots, so the count alone has to tell the
    // reader that the list is empty. The block is then on neither the list nor the free-space
    // trees and stays marked as used.
    writeBe<uint32_t>(image, agf(0) + 48, 0);

    XfsFileSystem fs;
    ASSERT_TRUE(fs.init(image, 0));
    EXPECT_TRUE(bitSet(fs.getBlockBitmap(), block));
}

TEST(XfsFileSystemTest, NonXfsDevicesAreRejected)
{
    palisor::testing::TempDir dir;
    const std::string zeros = dir / "zeros.img";
    palisor::testing::writeFile(zeros, std::string(1024 * 1024, '\0'));

    abu_test::CapturedLog log;
    XfsFileSystem fs;
    EXPECT_FALSE(fs.init(zeros, 0));
    EXPECT_TRUE(log.contains("XFS super block magic mismatch"));
    // After a failed init() the accessors must report nothing at all, so a caller cannot mistake
    // leftovers for a volume.
    EXPECT_EQ(fs.getBlockSize(), 0u);
    EXPECT_EQ(fs.getTotalBlockCount(), 0u);
    EXPECT_TRUE(fs.getBlockBitmap().empty());
    EXPECT_TRUE(fs.getBadBlockNumbers().empty());

    // A second reader keeps this failure to open apart from the state left by the first one.
    XfsFileSystem missing;
    EXPECT_FALSE(missing.init(dir / "missing.img", 0));
    EXPECT_TRUE(log.contains("open fail: No such file or directory"));
}

} // namespace
