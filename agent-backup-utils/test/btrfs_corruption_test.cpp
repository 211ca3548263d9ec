/*
 * Feeds damaged btrfs images to the reader and checks that it refuses them with the expected log
 * message, or at least survives them. The fixture builds one image per suite and gives each test a
 * copy to patch, while the deep-tree test builds its own with small nodes. Most table cases change
 * one value and recompute the checksum, so that the damage reaches the check for that value. The
 * random cases damage one block at a time and restore it before the next round. After a refused
 * init the reader must answer as if it held no volume.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs.h>

#include "support/btrfs_tools.h"
#include "support/captured_log.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using agentbackuputils::Btrfs;
namespace bt = abu_test::btrfs;

namespace {

constexpr uint64_t kImageSize = 128 * bt::kMiB;
constexpr uint64_t kSuper = bt::kSuperOffset;
// Offsets of super block fields.
constexpr uint64_t kTotalBytes = kSuper + 112;
constexpr uint64_t kNumDevices = kSuper + 136;
constexpr uint64_t kSectorSize = kSuper + 144;
constexpr uint64_t kNodeSize = kSuper + 148;
constexpr uint64_t kChunkArraySize = kSuper + 160;
constexpr uint64_t kIncompatFlags = kSuper + 188;
constexpr uint64_t kCsumType = kSuper + 196;
constexpr uint64_t kRootLevel = kSuper + 198;
constexpr uint64_t kRoot = kSuper + 80;
constexpr uint64_t kMagic = kSuper + 64;
// The first entry of the system chunk array: key, then chunk, then its first stripe.
constexpr uint64_t kArrayKeyType = kSuper + 811 + 8;
constexpr uint64_t kArrayChunkType = kSuper + 811 + 17 + 24;
// The key takes 17 bytes and the chunk's fixed part 48, and a stripe begins with an 8-byte device
// id, so the stripe's offset lies 17 + 48 + 8 = 73 bytes into the array.
constexpr uint64_t kArrayStripeOffset = kSuper + 811 + 17 + 48 + 8;
// Offsets inside a tree node.
constexpr uint64_t kNodeNritems = 96;
constexpr uint64_t kNodeLevel = 100;
constexpr uint64_t kFirstItem = 101;
constexpr uint64_t kItemSize = 25;
// An item is a 17-byte key followed by two 4-byte numbers, 25 bytes in all, so the second item
// starts at 126, with its object id first.
constexpr uint64_t kSecondItemObjectId = kFirstItem + kItemSize;

// One small image made once; each case works on its own copy.
class BtrfsCorruption : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        base_dir = std::make_unique<palisor::testing::TempDir>();
        const std::string root = *base_dir / "root";
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/dir").c_str(), 0755);
        for (int i = 0; i < 20; ++i) {
            palisor::testing::writeFile(root + "/dir/file" + std::to_string(i), std::string(9000 + i * 4096, 'a' + i));
        }
        base_image = *base_dir / "base.img";
        // Keeps one copy of each metadata block, so a patched block has no intact twin and its
        // logical address maps to a single place in the image.
        bt::makeImage(base_image, kImageSize, {"-m", "single"}, root);
        const auto chunks = bt::chunks(base_image);
        const bt::Listing extent_tree = bt::dumpTree({"-t", "extent"}, base_image);
        // Takes the first block listed as the tree's root and translates its logical address to a
        // byte offset in the image, which is where the patches are written.
        extent_root = bt::deviceOffsets(chunks, extent_tree.blocks.front()).front();
        node_size = bt::superBlock(base_image).at("nodesize");
    }
    static void TearDownTestSuite() { base_dir.reset(); }

    // Keeps holes as holes, so copying the 128 MiB image for each test costs little time and
    // space.
    void SetUp() override { abu_test::runChecked({"cp", "--sparse=always", base_image, image}); }

    static std::unique_ptr<palisor::testing::TempDir> base_dir;
    static std::string base_image;
    static uint64_t extent_root;
    static uint64_t node_size;

    palisor::testing::TempDir dir;
    std::string image = dir / "btrfs.img";
};

std::unique_ptr<palisor::testing::TempDir> BtrfsCorruption::base_dir;
std::string BtrfsCorruption::base_image;
uint64_t BtrfsCorruption::extent_root = 0;
uint64_t BtrfsCorruption::node_size = 0;

struct Corruption {
    const char* name;
    // Gets the leaf's position and size as arguments, because the table of cases is built at
    // program start, before SetUpTestSuite has made the image and found them.
    std::function<void(const bt::ImageBytes&, uint64_t extent_root, uint64_t node_size)> patch;
    const char* message;
};

// XOR with a non-zero value changes the byte whatever it held; 0x00 becomes 0x5A. The checksum is
// left as it was and so no longer matches.
void flipByte(const bt::ImageBytes& bytes, uint64_t offset)
{
    bytes.put<uint8_t>(offset, static_cast<uint8_t>(bytes.get<uint8_t>(offset) ^ 0x5A));
}

// Changes a super block field and makes its checksum right again, so only the value is wrong.
template <typename T> auto superField(uint64_t offset, std::function<T(T)> change)
{
    // Captures by value, since the closure is stored in the table and runs long after this
    // function has returned.
    return [offset, change](const bt::ImageBytes& bytes, uint64_t, uint64_t) {
        bytes.put<T>(offset, change(bytes.get<T>(offset)));
        bytes.reseal(kSuper, bt::kSuperSize);
    };
}

// The same for a field of the extent tree's root leaf.
template <typename T> auto extentLeafField(uint64_t offset, std::function<T(T)> change)
{
    return [offset, change](const bt::ImageBytes& bytes, uint64_t extent_root, uint64_t node_size) {
        bytes.put<T>(extent_root + offset, change(bytes.get<T>(extent_root + offset)));
        bytes.reseal(extent_root, node_size);
    };
}

// Makes the first data extent of the extent tree's root leaf reach far past its chunk.
void growFirstDataExtent(const bt::ImageBytes& bytes, uint64_t extent_root, uint64_t node_size)
{
    const uint32_t count = bytes.get<uint32_t>(extent_root + kNodeNritems);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t key = extent_root + kFirstItem + i * kItemSize;
        if (bytes.get<uint8_t>(key + 8) == agentbackuputils::BTRFS_EXTENT_ITEM_KEY) {
            // In an extent item's key the offset field holds the extent's length, here set to 1
            // TiB in a 128 MiB image. Object id and type stay as they are, so the keys remain in
            // order and the length is the only thing wrong.
            bytes.put<uint64_t>(key + 9, 1ULL << 40);
            bytes.reseal(extent_root, node_size);
            return;
        }
    }
    // Without this the case would go on with an undamaged image and blame the reader for accepting
    // it.
    FAIL() << "no data extent in the extent tree's root leaf";
}

// Each message names the check that has to catch the damage, so being refused for another reason
// fails the case. This also fixes the order of checks: flipped_magic leaves a stale checksum, yet
// "bad magic" must be reported. The values sit just outside what is valid where that matters: tree
// levels run from 0 to 7, so 8 is too deep, and 12000 is not a power of two.
const std::vector<Corruption> kCorruptions = {
    {"flipped_magic", [](const auto& b, auto, auto) { flipByte(b, kMagic); }, "invalid btrfs super block: bad magic"},
    {"flipped_super_byte", [](const auto& b, auto, auto) { flipByte(b, kSuper + 300); },
     "invalid btrfs super block: checksum mismatch"},
    {"unknown_checksum_type", superField<uint16_t>(kCsumType, [](uint16_t) { return 7; }),
     "invalid btrfs super block: unknown checksum type"},
    {"zero_sector_size", superField<uint32_t>(kSectorSize, [](uint32_t) { return 0; }),
     "invalid btrfs super block: bad sector size"},
    {"odd_node_size", superField<uint32_t>(kNodeSize, [](uint32_t) { return 12000; }),
     "invalid btrfs super block: bad node size"},
    {"size_beyond_device", superField<uint64_t>(kTotalBytes, [](uint64_t v) { return v + 4096; }),
     "invalid btrfs super block: size beyond the device"},
    {"oversized_chunk_array", superField<uint32_t>(kChunkArraySize, [](uint32_t) { return 4000; }),
     "invalid btrfs super block: bad system chunk array size"},
    {"deep_root_tree", superField<uint8_t>(kRootLevel, [](uint8_t) { return 8; }),
     "invalid btrfs super block: bad tree level"},
    {"zero_devices", superField<uint64_t>(kNumDevices, [](uint64_t) { return 0; }),
     "unsupported btrfs volume: 0 devices"},
    {"extent_tree_v2", superField<uint64_t>(kIncompatFlags, [](uint64_t v) { return v | (1ULL << 13); }),
     "unsupported btrfs volume: incompat flags"},
    {"array_entry_not_a_chunk", superField<uint8_t>(kArrayKeyType, [](uint8_t) { return 1; }),
     "failed to read sys chunk array"},
    {"array_cut_inside_an_entry", superField<uint32_t>(kChunkArraySize, [](uint32_t v) { return v - 10; }),
     "failed to read sys chunk array"},
    {"raid1_system_chunk", superField<uint64_t>(kArrayChunkType, [](uint64_t v) { return v | (1ULL << 4); }),
     "unsupported btrfs volume: chunk at logical"},
    {"stripe_beyond_device", superField<uint64_t>(kArrayStripeOffset, [](uint64_t) { return 1ULL << 40; }),
     "stripe 0 beyond the device"},
    {"root_in_no_chunk", superField<uint64_t>(kRoot, [](uint64_t) { return 4096; }),
     "failed to map root tree logical address"},
    {"flipped_extent_leaf_byte", [](const auto& b, uint64_t root, uint64_t size) { flipByte(b, root + size - 7); },
     "checksum mismatch"},
    {"extent_leaf_overfull", extentLeafField<uint32_t>(kNodeNritems, [](uint32_t) { return 1000; }), "too many items"},
    {"extent_leaf_wrong_level", extentLeafField<uint8_t>(kNodeLevel, [](uint8_t) { return 1; }), "wrong level"},
    {"extent_leaf_keys_out_of_order", extentLeafField<uint64_t>(kSecondItemObjectId, [](uint64_t) { return 0; }),
     "keys out of order"},
    {"extent_past_its_chunk", growFirstDataExtent, "failed to open btrfs bdev"},
};

class BtrfsCorruptionCases : public BtrfsCorruption, public ::testing::WithParamInterface<Corruption> {};

TEST_P(BtrfsCorruptionCases, IsRefusedCleanly)
{
    {
        const bt::ImageBytes bytes(image);
        // The leaf patches write at item offsets that exist only in a leaf, so the root must be at
        // level 0.
        ASSERT_EQ(bytes.get<uint8_t>(extent_root + kNodeLevel), 0) << "the extent tree's root is no leaf";
        GetParam().patch(bytes, extent_root, node_size);
    }
    abu_test::CapturedLog log;
    Btrfs fs;
    EXPECT_FALSE(fs.init(image, 0));
    EXPECT_TRUE(log.contains(GetParam().message)) << log.text();
    EXPECT_TRUE(log.contains("failed to open btrfs bdev at '" + image + "'")) << log.text();
    // A refused volume must leave nothing behind: callers see zero sizes and empty lists, not
    // values parsed before the damage was met.
    EXPECT_EQ(fs.getBlockSize(), 0u);
    EXPECT_EQ(fs.getTotalBlockCount(), 0u);
    EXPECT_TRUE(fs.getBlockBitmap().empty());
    EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/dir/file1").empty());
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Images, BtrfsCorruptionCases, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BtrfsCorruption, TruncatedImagesAreRefused)
{
    const struct {
        uint64_t size;
        const char* message;
    } cases[] = {
        {kImageSize / 2, "invalid btrfs super block: size beyond the device"},
        {kSuper + 2000, "failed to read super block"},
        {0, "failed to read super block"},
    };
    for (const auto& c : cases) {
        // The cases shorten the same copy one after another, so their sizes have to fall; growing
        // it again would fill the lost part with zeros. The first case keeps the super block,
        // which still claims 128 MiB, and the second cuts through it.
        ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(c.size)), 0);
        abu_test::CapturedLog log;
        Btrfs fs;
        EXPECT_FALSE(fs.init(image, 0)) << c.size;
        EXPECT_TRUE(log.contains(c.message)) << c.size << ": " << log.text();
    }
}

TEST_F(BtrfsCorruption, FailedInitForgetsAnEarlierVolume)
{
    abu_test::CapturedLog log;
    Btrfs fs;
    // Has to succeed, so that the reader really holds sizes and a bitmap for the failing init
    // below to clear.
    ASSERT_TRUE(fs.init(image, 0));
    EXPECT_FALSE(fs.init(dir / "absent", 0));
    EXPECT_TRUE(log.contains("Failed to open " + dir / "absent")) << log.text();
    EXPECT_EQ(fs.getBlockSize(), 0u);
    EXPECT_EQ(fs.getTotalBlockCount(), 0u);
    EXPECT_TRUE(fs.getBlockBitmap().empty());
    EXPECT_TRUE(fs.getFileUsedDataBlockNumbers("/dir/file1").empty());
}

// Random damage to the super block or to any tree block, half of the time with the checksum made
// right again so that the damage reaches the record checks. The reader must never crash or read
// outside what it holds; run it under the sanitizers to see the latter. Returns how many damaged
// images were accepted.
int damageRandomly(const std::string& image, int iterations, uint64_t seed)
{
    const uint64_t node_size = bt::superBlock(image).at("nodesize");
    const auto chunks = bt::chunks(image);
    std::vector<uint64_t> tree_blocks;
    for (const bt::Extent& extent : bt::extentTreeExtents(image, node_size)) {
        // Picks tree blocks by length alone: an extent exactly one node long counts as one, and
        // each of its copies on the device becomes a target.
        if (extent.length == node_size) {
            const auto offsets = bt::deviceOffsets(chunks, extent.logical);
            tree_blocks.insert(tree_blocks.end(), offsets.begin(), offsets.end());
        }
    }
    EXPECT_GT(tree_blocks.size(), 5u);
    std::mt19937_64 random(seed);
    const bt::ImageBytes bytes(image);
    int accepted = 0;
    // The EXPECT above does not stop the function, so an empty list is tested here too; picking a
    // target would otherwise divide by zero.
    for (int i = 0; i < iterations && !tree_blocks.empty(); ++i) {
        const bool in_super = random() % 4 == 0;
        const uint64_t start = in_super ? kSuper : tree_blocks[random() % tree_blocks.size()];
        const uint64_t length = in_super ? bt::kSuperSize : node_size;
        const std::vector<uint8_t> original = bytes.read(start, length);
        std::vector<uint8_t> damaged = original;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int c = 0; c < changes; ++c) {
            // Headers and item tables are where the interesting values are.
            const uint64_t span = random() % 2 == 0 ? std::min<uint64_t>(length, 1024) : length;
            damaged[random() % span] = static_cast<uint8_t>(random());
        }
        bytes.write(start, damaged);
        if (random() % 2 == 0) {
            bytes.reseal(start, length);
        }
        {
            abu_test::CapturedLog quiet;
            Btrfs fs;
            if (fs.init(image, 0)) {
                ++accepted;
                // An accepted image must still be consistent: 32768 blocks, for example, need 4096
                // bitmap bytes. The results of the two lookups after this are ignored, as it only
                // matters that they return.
                EXPECT_EQ(fs.getBlockBitmap().size(), (fs.getTotalBlockCount() + 7) / 8);
                fs.getFileUsedDataBlockNumbers("/dir/file3");
                fs.getFileUsedDataBlockNumbers("/dir");
            }
        }
        // Puts the block back so that damage does not pile up and each round differs from the
        // intact image in one block only.
        bytes.write(start, original);
    }
    Btrfs fs;
    EXPECT_TRUE(fs.init(image, 0)) << "the image was not restored";
    return accepted;
}

int fuzzIterations()
{
    const char* configured = std::getenv("PALISOR_FUZZ_ITERATIONS");
    // The number must be at least 1: atoi turns text that is no number into 0, and the callers'
    // check that fewer images were accepted than tried cannot hold for 0 rounds.
    return configured ? std::atoi(configured) : 300;
}

TEST_F(BtrfsCorruption, RandomDamageNeverCrashes)
{
    // The seed below is fixed, so a failing round comes back in the next run with the same image
    // and count.
    const int iterations = fuzzIterations();
    // Damage outside what the reader looks at (or a change to the same value) is accepted.
    EXPECT_LT(damageRandomly(image, iterations, 20240611), iterations);
}

TEST(BtrfsDeepTreeCorruption, RandomDamageNeverCrashes)
{
    palisor::testing::TempDir dir;
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/dir").c_str(), 0755);
    // Enough files to need many leaves: an inode item takes 25 + 160 bytes, so at most 21 fit into
    // a 4096-byte node, and 400 files need at least 20 leaves for these items alone.
    for (int i = 0; i < 400; ++i) {
        palisor::testing::writeFile(root + "/dir/file" + std::to_string(i), std::string(5000, 'a' + i % 26));
    }
    const std::string image = dir / "btrfs.img";
    // Small nodes: the trees get inner nodes whose pointers the damage can hit.
    bt::makeImage(image, kImageSize, {"-n", "4096", "-m", "single"}, root);
    const int iterations = fuzzIterations();
    EXPECT_LT(damageRandomly(image, iterations, 7), iterations);
}

} // namespace
