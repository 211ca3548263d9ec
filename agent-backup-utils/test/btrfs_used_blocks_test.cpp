/*
 * Checks that the used-block bitmap built by Btrfs matches what separate helpers read from real
 * images. The images are made with mkfs.btrfs; the helpers list chunks and extents, and an
 * ExpectedBitmap translates logical ranges to device blocks for a bit-by-bit comparison. Further
 * tests cover refused volumes, reopening, dumps, a partial last sector and log trees left by
 * fsync. In these tests init supplies the device path, and open then reads that path again.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs.h>

#include "support/btrfs_tools.h"
#include "support/captured_log.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using agentbackuputils::Btrfs;
namespace bt = abu_test::btrfs;

namespace {

constexpr uint64_t kImageSize = 256 * bt::kMiB;
constexpr uint64_t kReservedStart = bt::kMiB;
// The offsets are 64 KiB, 64 MiB, 256 GiB and 1 PiB. A 256 MiB image has room for the first two
// and a 48 MiB image for the first alone.
constexpr uint64_t kSuperCopies[] = {0x10000, 0x4000000, 0x4000000000, 0x4000000000000};

// The same seed gives the same bytes, so file contents are repeatable between runs. One generator
// call is spent per byte, of which the low 8 bits are kept.
std::string randomBytes(size_t size, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// A directory tree with one multi-extent file, a file small enough to be stored inline and
// `small_files` files of one extent each.
void fillTree(const std::string& root, int small_files)
{
    ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0755), 0);
    palisor::testing::writeFile(root + "/dir/large", randomBytes(3 * bt::kMiB + 1234, 1));
    palisor::testing::writeFile(root + "/inline", "tiny");
    for (int i = 0; i < small_files; ++i) {
        // Each file gets its own seed and therefore its own contents. With 4096-byte sectors, 5000
        // bytes take two sectors.
        palisor::testing::writeFile(root + "/dir/small" + std::to_string(i), randomBytes(5000, 100 + i));
    }
}

// The bitmap the reader should build from a volume without log trees: every copy of every extent
// the extent tree lists, the super block copies and the reserved start of the device.
bt::ExpectedBitmap expectedBitmap(const std::string& image)
{
    const auto sb = bt::superBlock(image);
    const auto chunks = bt::chunks(image);
    bt::ExpectedBitmap expected(sb.at("total_bytes"), sb.at("sectorsize"));
    // The node size is passed along because skinny metadata items store a tree level where other
    // extent items store a length.
    for (const bt::Extent& extent : bt::extentTreeExtents(image, sb.at("nodesize"))) {
        expected.markLogical(chunks, extent.logical, extent.length);
    }
    // Offsets beyond the end of the volume are passed too, so markDevice has to tolerate them.
    for (const uint64_t offset : kSuperCopies) {
        expected.markDevice(offset, bt::kSuperSize);
    }
    expected.markDevice(0, kReservedStart);
    return expected;
}

// The sizes are asserted first, so that the bit comparison works on bitmaps of equal length.
void expectBitmapEquals(const Btrfs& fs, const bt::ExpectedBitmap& expected)
{
    const std::vector<uint8_t>& bitmap = fs.getBlockBitmap();
    const std::vector<bool>& used = expected.used();
    ASSERT_EQ(fs.getTotalBlockCount(), used.size());
    // One bit per block, rounded up to whole bytes: 65536 blocks need 8192 bytes and 65537 need
    // 8193.
    ASSERT_EQ(bitmap.size(), (used.size() + 7) / 8);
    abu_test::expectUsedBlocksMatch([&](uint64_t block) { return abu_test::bitSet(bitmap, block); }, used);
    // Bits after the last block must be clear. With 65537 blocks these are bits 65537 to 65543.
    for (uint64_t block = used.size(); block < bitmap.size() * 8; ++block) {
        EXPECT_FALSE(abu_test::bitSet(bitmap, block)) << "padding bit " << block;
    }
}

struct ImageConfig {
    // Becomes part of the test name, so it must be unique and consist of letters, digits and
    // underscores.
    const char* name;
    uint64_t size;
    std::vector<std::string> mkfs_options;
    int small_files;
    // The highest number of stripes found in any chunk of the image. With dup metadata and single
    // data it is 2, because the metadata chunks have two.
    size_t copies;
};

// Where no -m option is given, the expected number of copies rests on the default metadata profile
// of mkfs.btrfs.
const std::vector<ImageConfig> kImageConfigs = {
    {"single", kImageSize, {"-m", "single", "-d", "single"}, 40, 1},
    {"dup_metadata", kImageSize, {"-m", "dup", "-d", "single"}, 40, 2},
    {"dup_data_without_skinny_metadata", kImageSize, {"-m", "dup", "-d", "dup", "-O", "^skinny-metadata"}, 40, 2},
    {"large_nodes_xxhash_checksums", kImageSize, {"-n", "65536", "--csum", "xxhash"}, 40, 2},
    // Below 64 MiB: the volume ends before the first mirror of the super block.
    {"small_mixed_block_groups", 48 * bt::kMiB, {"--mixed"}, 40, 1},
    // Small nodes and many extents: every tree grows inner nodes.
    {"multi_level_trees", kImageSize, {"-n", "4096", "-m", "dup"}, 2500, 2},
};

class BtrfsUsedBlocks : public ::testing::TestWithParam<ImageConfig> {
protected:
    palisor::testing::TempDir dir;
    // Initialized from dir, so it must stay declared after it.
    std::string image = dir / "btrfs.img";
};

TEST_P(BtrfsUsedBlocks, BitmapCoversExactlyWhatTheExtentTreeLists)
{
    const std::string root = dir / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    fillTree(root, GetParam().small_files);
    bt::makeImage(image, GetParam().size, GetParam().mkfs_options, root);

    // The profile is verified before the bitmap is compared. Otherwise an image with single
    // metadata could pass a dup case without a second copy ever being tested.
    size_t copies = 0;
    for (const bt::Chunk& chunk : bt::chunks(image)) {
        copies = std::max(copies, chunk.stripe_offsets.size());
    }
    ASSERT_EQ(copies, GetParam().copies) << "the image does not have the profile the case is about";

    Btrfs fs;
    ASSERT_TRUE(fs.init(image, 0));
    // A block of the bitmap is a sector, not a tree node: the case with 65536-byte nodes still
    // counts sectors.
    EXPECT_EQ(fs.getBlockSize(), bt::superBlock(image).at("sectorsize"));
    expectBitmapEquals(fs, expectedBitmap(image));
}

INSTANTIATE_TEST_SUITE_P(Images, BtrfsUsedBlocks, ::testing::ValuesIn(kImageConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BtrfsVolume, MultiDeviceVolumeIsRefused)
{
    palisor::testing::TempDir dir;
    const std::string first = dir / "first.img";
    const std::string second = dir / "second.img";
    // mkfs needs files of full size; truncate extends the empty ones to 256 MiB without writing
    // data.
    for (const std::string& image : {first, second}) {
        palisor::testing::writeFile(image, "");
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(kImageSize)), 0);
    }
    abu_test::runChecked({"mkfs.btrfs", "-q", "-f", "-m", "raid1", "-d", "raid0", first, second});
    abu_test::CapturedLog log;
    // Either member alone is refused, and the failed init leaves block size, block count and
    // bitmap empty.
    for (const std::string& image : {first, second}) {
        Btrfs fs;
        EXPECT_FALSE(fs.init(image, 0)) << image;
        EXPECT_EQ(fs.getBlockSize(), 0u);
        EXPECT_EQ(fs.getTotalBlockCount(), 0u);
        EXPECT_TRUE(fs.getBlockBitmap().empty());
    }
    EXPECT_TRUE(log.contains("unsupported btrfs volume: 2 devices")) << log.text();
    EXPECT_TRUE(log.contains("failed to open btrfs bdev at '" + first + "'")) << log.text();
}

TEST(BtrfsVolume, FactoryPicksTheBtrfsReader)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "btrfs.img";
    bt::makeImage(image, kImageSize, {});
    const auto fs = agentbackuputils::LinuxFSFactory::createNewLinuxFS(image);
    // The concrete type is checked first; init is then called through the base interface, as a
    // user of the factory would.
    ASSERT_NE(dynamic_cast<Btrfs*>(fs.get()), nullptr);
    ASSERT_TRUE(fs->init(image, 0));
    EXPECT_EQ(fs->getBlockSize(), 4096u);
    EXPECT_TRUE(fs->getBadBlockNumbers().empty());
    // Paths are resolved on the device: mounting is never needed.
    EXPECT_EQ(fs->mount(dir / "mnt"), 0);
    EXPECT_EQ(fs->umount(), 0);
    EXPECT_FALSE(fs->isMounted());
}

TEST(BtrfsVolume, OpenReadsTheDeviceGivenToInitAgain)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "btrfs.img";
    abu_test::CapturedLog log;
    Btrfs fs;
    // Without an earlier init the path is empty, which is why the message ends right after the
    // space.
    EXPECT_EQ(fs.open(), -1) << "no device was given yet";
    EXPECT_TRUE(log.contains("Failed to open \n")) << log.text();

    bt::makeImage(image, kImageSize, {"-m", "dup"});
    ASSERT_TRUE(fs.init(image, 0));
    // A copy, so it still holds the bitmap from init after open has built a new one.
    const std::vector<uint8_t> first = fs.getBlockBitmap();
    ASSERT_EQ(fs.open(), 0);
    EXPECT_EQ(fs.getBlockBitmap(), first) << "the same device gives the same bitmap";
    expectBitmapEquals(fs, expectedBitmap(image));

    // Another volume under the same path: what open reads is the device as it is now.
    const std::string root = dir / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    fillTree(root, 40);
    // The path now leads to a new file of half the size. A reader that held on to the old file
    // would still report 65536 blocks instead of 32768.
    ASSERT_EQ(::unlink(image.c_str()), 0);
    bt::makeImage(image, kImageSize / 2, {"-m", "single", "-d", "single"}, root);
    ASSERT_EQ(fs.open(), 0);
    EXPECT_EQ(fs.getTotalBlockCount(), kImageSize / 2 / fs.getBlockSize());
    expectBitmapEquals(fs, expectedBitmap(image));

    ASSERT_EQ(::unlink(image.c_str()), 0);
    EXPECT_EQ(fs.open(), -1);
    EXPECT_TRUE(log.contains("Failed to open " + image + "\n")) << log.text();
    EXPECT_EQ(fs.getBlockSize(), 0u);
    EXPECT_TRUE(fs.getBlockBitmap().empty()) << "nothing of a device that failed is kept";
}

TEST(BtrfsVolume, DumpToFileWritesTheBitmapBytes)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "btrfs.img";
    bt::makeImage(image, kImageSize, {});
    Btrfs fs;
    ASSERT_TRUE(fs.init(image, 0));
    ASSERT_EQ(fs.dumpToFile(dir / "bitmap"), 0);
    const std::string written = palisor::testing::readFile(dir / "bitmap");
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), fs.getBlockBitmap());
    // The parent directory does not exist, so the output file cannot be created.
    EXPECT_EQ(fs.dumpToFile(dir / "missing/bitmap"), -1);
}

TEST(BtrfsVolume, DumpsDescribeTheSuperBlockAndEveryChunk)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "btrfs.img";
    bt::makeImage(image, kImageSize, {"-m", "dup"});
    Btrfs fs;
    ASSERT_TRUE(fs.init(image, 0));
    // Capture starts after init, so the text holds the dumps without the messages of opening. The
    // level must be raised to debug, or the dumps print nothing.
    abu_test::CapturedLog log;
    agentbackuputils::Logger::SetCompLevel("DEFAULT", "default_component", agentbackuputils::Logger::L_DEBUG);
    fs.dumpSuper();
    fs.dumpMappings();
    const std::string text = log.text();
    EXPECT_TRUE(log.contains("=== dump agentbackuputils::btrfs_super_block ===")) << text;
    EXPECT_TRUE(log.contains("csum_type: crc32c\n"));
    size_t stripes = 0;
    for (const bt::Chunk& chunk : bt::chunks(image)) {
        EXPECT_TRUE(log.contains("logical: " + std::to_string(chunk.logical) + "\n")) << chunk.logical;
        // Lengths are printed in hexadecimal, whereas logical addresses are decimal.
        std::ostringstream length;
        length << "length: 0x" << std::hex << chunk.length << "\n";
        EXPECT_TRUE(log.contains(length.str())) << chunk.logical;
        stripes += chunk.stripe_offsets.size();
    }
    // Counts the opening lines of stripe dumps. A dup chunk must contribute two, so printing just
    // the first stripe of each chunk would fail the comparison.
    size_t dumped = 0;
    for (size_t at = text.find("=== dump agentbackuputils::btrfs_stripe ==="); at != std::string::npos;
         at = text.find("=== dump agentbackuputils::btrfs_stripe ===", at + 1)) {
        ++dumped;
    }
    EXPECT_EQ(dumped, stripes);
}

TEST(BtrfsVolume, PartialLastSectorCountsAsABlock)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "btrfs.img";
    bt::makeImage(image, kImageSize, {});
    const bt::ImageBytes bytes(image);
    const uint64_t total_bytes_field = bt::kSuperOffset + 112;
    const uint64_t total_bytes = bytes.get<uint64_t>(total_bytes_field);
    // For a total that is a multiple of 4096, taking off 4095 leaves one byte in the last sector.
    // 268435456 becomes 268431361, which is 65535 whole sectors and one byte, and must still count
    // as 65536 blocks.
    bytes.put<uint64_t>(total_bytes_field, total_bytes - 4095);
    // The checksum of the super block covers the changed field, so it has to be renewed before
    // init reads it.
    bytes.reseal(bt::kSuperOffset, bt::kSuperSize);

    Btrfs fs;
    ASSERT_TRUE(fs.init(image, 0));
    EXPECT_EQ(fs.getTotalBlockCount(), total_bytes / 4096);
    EXPECT_EQ(fs.getBlockBitmap().size(), (total_bytes / 4096 + 7) / 8);
}

// Data synced with fsync since the last commit lives in log trees that the extent tree does not
// list; a restore must keep them for the mount to replay.
TEST(BtrfsVolume, LogTreesAndTheirDataCountAsUsed)
{
    if (!abu_test::isRoot()) {
        GTEST_SKIP() << "needs root to mount a loop device";
    }
    palisor::testing::TempDir dir;
    const std::string image = dir / "btrfs.img";
    const std::string crashed = dir / "crashed.img";
    // An fsync may fall back to a full transaction commit (btrfs decides, e.g. under memory
    // pressure), which leaves no log tree, or one without the synced file's data, to test: try
    // again on a fresh image.
    std::map<std::string, uint64_t> sb;
    // log_root points to a tree whose items each give the root of one log tree, hence the two
    // nested walks. Inline extents have no "disk byte" and add nothing to the count.
    const auto loggedDataExtents = [&] {
        uint64_t extents = 0;
        const bt::Listing roots = bt::dumpTree({"-b", std::to_string(sb.at("log_root")), "--follow"}, crashed);
        for (const bt::Item& root_item : roots.items) {
            const uint64_t root = bt::numberAfter(root_item.body, "bytenr");
            for (const bt::Item& item : bt::dumpTree({"-b", std::to_string(root), "--follow"}, crashed).items) {
                extents += item.type == "EXTENT_DATA" && item.body.find("disk byte") != std::string::npos;
            }
        }
        return extents;
    };
    // On the first pass sb is empty: sb["log_root"] inserts 0 and ends the test early, so the
    // lambda does not look for an image that has not been copied yet.
    for (int attempt = 0; attempt < 5 && (sb["log_root"] == 0 || loggedDataExtents() != 1); ++attempt) {
        bt::makeImage(image, kImageSize, {});
        abu_test::LoopDevice loop(image);
        // The copy is taken while the volume is still mounted, because a clean unmount commits the
        // transaction and drops the log trees.
        palisor::testing::runInPrivateMounts({}, [&] {
            const std::string mount_point = dir / "mnt";
            // The directory remains from an earlier attempt, so EEXIST is accepted.
            ASSERT_TRUE(::mkdir(mount_point.c_str(), 0700) == 0 || errno == EEXIST);
            // The long commit interval keeps a periodic commit from emptying the log. The sync
            // that follows commits what came before, so the files written next reach the device
            // through their fsync.
            abu_test::ScopedMount mount(loop.path(), mount_point, "btrfs", 0, "commit=300");
            ::sync();
            for (const char* name : {"synced", "synced_inline"}) {
                const int fd = ::open((mount_point + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                // 300000 bytes need a data extent, while one byte is stored inline in the log
                // tree. This is why exactly one data extent is expected.
                const std::string data = std::string(name) == "synced" ? randomBytes(300000, 7) : "x";
                ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
                ASSERT_EQ(::fsync(fd), 0);
                ::close(fd);
            }
            // What a crash right now would leave on the device.
            abu_test::runChecked({"cp", "--sparse=always", image, crashed});
        });
        // A failed ASSERT inside the lambda leaves only the lambda, so the test has to stop here.
        ASSERT_FALSE(HasFailure());
        sb = bt::superBlock(crashed);
    }
    ASSERT_NE(sb.at("log_root"), 0u) << "no log tree on the image";

    const auto chunks = bt::chunks(crashed);
    // Starts from what the extent tree lists; the log's data extents and tree blocks are added
    // below.
    bt::ExpectedBitmap expected = expectedBitmap(crashed);
    const bt::Listing log_roots = bt::dumpTree({"-b", std::to_string(sb.at("log_root")), "--follow"}, crashed);
    std::vector<uint64_t> log_blocks = log_roots.blocks;
    uint64_t log_data_extents = 0;
    for (const bt::Item& root_item : log_roots.items) {
        const uint64_t root = bt::numberAfter(root_item.body, "bytenr");
        const bt::Listing log_tree = bt::dumpTree({"-b", std::to_string(root), "--follow"}, crashed);
        log_blocks.insert(log_blocks.end(), log_tree.blocks.begin(), log_tree.blocks.end());
        for (const bt::Item& item : log_tree.items) {
            if (item.type == "EXTENT_DATA" && item.body.find("disk byte") != std::string::npos) {
                // The second pattern skips the address to reach the length. For "disk byte
                // 13631488 nr 303104" the two calls give 13631488 and 303104, the latter being
                // 300000 rounded up to whole sectors.
                expected.markLogical(chunks, bt::numberAfter(item.body, "disk byte"),
                                     bt::numberAfter(item.body, "disk byte \\d+ nr"));
                ++log_data_extents;
            }
        }
    }
    // At least one block of the log root tree and one of a log tree.
    ASSERT_GE(log_blocks.size(), 2u);
    ASSERT_EQ(log_data_extents, 1u);
    for (const uint64_t block : log_blocks) {
        expected.markLogical(chunks, block, sb.at("nodesize"));
    }

    Btrfs fs;
    ASSERT_TRUE(fs.init(crashed, 0));
    expectBitmapEquals(fs, expected);
}

} // namespace
