/*
 * Feeds damaged ext images to the volume reader and checks that it refuses them or answers within
 * bounds. The first suite patches one fresh 600 MiB image per case and expects init to fail with a
 * particular message, leaving the reader empty. Its super block patches mostly reseal the checksum
 * afterwards, since a stale one could be reported in place of the field under test. The second
 * suite damages random bytes of small images for 1500 rounds, restoring the image after each, and
 * checks the block numbers from each volume that was still accepted.
 */
#include <agent-backup-utils/platform/linux/fs/crc32.h>
#include <agent-backup-utils/platform/linux/fs/ext.h>

#include "support/captured_log.h"
#include "support/ext_tools.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using agentbackuputils::ExtFileSystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSuper = 1024;
constexpr uint64_t kBlock = 4096;
// With 4 KiB blocks the super block at byte 1024 lies inside block 0, so the group descriptors
// start at block 1.
constexpr uint64_t kDescriptorTable = kBlock;
// Descriptor of group g starts at kDescriptorTable + g * 64; group 2, for example, at 4096 + 128 =
// 4224.
constexpr uint64_t kDescriptorSize = 64;

template <typename T> T readLe(const std::string& image, uint64_t offset)
{
    T value = 0;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, &value, sizeof(value), static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof(value)));
    ::close(fd);
    // T has to be a 16-bit or 32-bit unsigned type, because the size only chooses between these
    // two conversions.
    return sizeof(T) == 2 ? le16toh(value) : le32toh(value);
}

template <typename T> void writeLe(const std::string& image, uint64_t offset, T value)
{
    // The value is converted before it is written, so callers pass host-order numbers; the same
    // two widths apply as in readLe.
    value = sizeof(T) == 2 ? htole16(value) : htole32(value);
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::pwrite(fd, &value, sizeof(value), static_cast<off_t>(offset)), static_cast<ssize_t>(sizeof(value)));
    ::close(fd);
}

// Writes the super block checksum that matches the patched fields, so that the reader gets to the
// check under test.
void sealSuperBlock(const std::string& image)
{
    uint8_t raw[1020];
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::pread(fd, raw, sizeof(raw), kSuper), static_cast<ssize_t>(sizeof(raw)));
    ::close(fd);
    // The checksum covers the first 1020 bytes and fills the last four of the 1024-byte super
    // block. It is stored as the function returns it, with no final inversion.
    writeLe<uint32_t>(image, kSuper + 1020, agentbackuputils::ext_crc32c_le(0xFFFFFFFF, raw, sizeof(raw)));
}

// The field is a byte offset inside the super block. When a case changes several fields, the plain
// writes come first and this call last, so that the seal covers all of them.
template <typename T> void patchSuper(const std::string& image, uint64_t field, T value)
{
    writeLe<T>(image, kSuper + field, value);
    sealSuperBlock(image);
}

void truncateTo(const std::string& image, uint64_t size)
{
    ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(size)), 0);
}

// 600 MiB at 4 KiB blocks: five groups, the last one short; group 3 carries BLOCK_UNINIT.
// "csum" has metadata checksums, "plain" none at all.
struct Corruption {
    // Becomes part of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    // False builds the image without metadata_csum. The block bitmap cases need that: they rewrite
    // a descriptor without updating any checksum and must still reach the check of the bitmap's
    // position.
    bool checksums;
    // Receives the path of the image and changes the file in place.
    std::function<void(const std::string&)> patch;
    // A piece of text that the log must contain, which ties the refusal to the intended check and
    // not to some earlier one.
    std::string message;
};

class ExtCorruptImage : public ::testing::TestWithParam<Corruption> {};

TEST_P(ExtCorruptImage, InitRefusesCleanly)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "ext.img";
    abu_test::makeExtImage(image, 600 * kMiB, "mkfs.ext4",
                           GetParam().checksums ? std::vector<std::string>{"-b", "4096"}
                                                : std::vector<std::string>{"-b", "4096", "-O", "^metadata_csum"});
    {
        // The untouched image has to be accepted first; otherwise a refusal later on would prove
        // nothing about the patch. The scope ends this reader before the file changes.
        ExtFileSystem intact;
        ASSERT_TRUE(intact.init(image, 0));
    }
    GetParam().patch(image);

    abu_test::CapturedLog log;
    ExtFileSystem fs;
    EXPECT_FALSE(fs.init(image, 0));
    EXPECT_TRUE(log.contains(GetParam().message)) << log.text();
    EXPECT_TRUE(fs.getBlockBitmap().empty());
    // A false return shows that there was nothing left to close. A failed init must not leave the
    // device open until the reader goes away.
    EXPECT_FALSE(fs.destroy()) << "the failed init closed the device";
    // A lookup after the failed init must return an empty list, not work with half-read volume
    // data.
    EXPECT_TRUE(fs.getInodeBlockNumbers(12).empty());
}

// 600 MiB / 4 KiB = 153600 blocks: four full groups of 32768 make 131072, and the fifth holds the
// remaining 22528. As block numbers start at 0, this value is also the first one out of range.
const uint32_t kBlocks = 600 * kMiB / kBlock;

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtCorruptImage,
    ::testing::Values(
        Corruption{"bad_magic", true, [](const std::string& i) { patchSuper<uint16_t>(i, 56, 0x1234); },
                   "invalid magic number: 1234"},
        Corruption{"revision_2", true, [](const std::string& i) { patchSuper<uint32_t>(i, 76, 2); },
                   "invalid revision level: 2"},
        Corruption{"block_size_too_large", true, [](const std::string& i) { patchSuper<uint32_t>(i, 24, 7); },
                   "block size too large: 7"},
        Corruption{"descriptor_size_zero", true, [](const std::string& i) { patchSuper<uint16_t>(i, 254, 0); },
                   "descriptor size too small: 0"},
        Corruption{"descriptor_size_32_with_64bit", true,
                   [](const std::string& i) { patchSuper<uint16_t>(i, 254, 32); }, "descriptor size too small: 32"},
        Corruption{"descriptor_larger_than_block", true,
                   [](const std::string& i) { patchSuper<uint16_t>(i, 254, 8192); }, "descriptor size too large"},
        Corruption{"cluster_smaller_than_block", true, [](const std::string& i) { patchSuper<uint32_t>(i, 28, 0); },
                   "invalid cluster size: 0"},
        Corruption{"clusters_without_bigalloc", true, [](const std::string& i) { patchSuper<uint32_t>(i, 28, 3); },
                   "cluster size should equal to block size without big alloc feature"},
        Corruption{"zero_blocks_per_group", true, [](const std::string& i) { patchSuper<uint32_t>(i, 32, 0); },
                   "invalid block per group"},
        Corruption{"blocks_and_clusters_per_group_differ", true,
                   [](const std::string& i) { patchSuper<uint32_t>(i, 36, 32760); },
                   "invalid block/cluster per group: block=32768, cluster=32760"},
        Corruption{"first_data_block_out_of_blocks", true,
                   [](const std::string& i) { patchSuper<uint32_t>(i, 20, kBlocks); }, "first data block out of blocks"},
        Corruption{"journal_device", true,
                   [](const std::string& i) { patchSuper<uint32_t>(i, 96, readLe<uint32_t>(i, kSuper + 96) | 0x8); },
                   "journal device not supported"},
        Corruption{"no_inodes_per_group", true, [](const std::string& i) { patchSuper<uint32_t>(i, 40, 0); },
                   "no inode"},
        Corruption{"inode_size_not_power_of_two", true, [](const std::string& i) { patchSuper<uint16_t>(i, 88, 200); },
                   "invalid inode size: 200"},
        Corruption{"inode_count_mismatch", true,
                   [](const std::string& i) { patchSuper<uint32_t>(i, 0, readLe<uint32_t>(i, kSuper) + 1); },
                   "#group * #inode/group does not match to total #inode\n: #group=5"},
        Corruption{"group_bits_not_whole_bytes", true,
                   [](const std::string& i) {
                       // Blocks and clusters per group change together, or the check that they are
                       // equal would fire first. 32764 bits are 4095 bytes and four bits over,
                       // hence the 4095 in the message, and 153600 blocks still make five groups.
                       // Only the second write reseals the super block.
                       writeLe<uint32_t>(i, kSuper + 32, 32764);
                       patchSuper<uint32_t>(i, 36, 32764);
                   },
                   "invalid block bitmap size: 4095"},
        // Still five groups, but more blocks than the device holds.
        Corruption{"block_count_beyond_device", true,
                   [](const std::string& i) { patchSuper<uint32_t>(i, 4, 5 * 32768); },
                   "block count beyond end of device: 163840"},
        Corruption{"truncated_image", true, [](const std::string& i) { truncateTo(i, 500 * kMiB); },
                   "block count beyond end of device: 153600"},
        Corruption{"truncated_inside_super_block", true, [](const std::string& i) { truncateTo(i, 1500); },
                   "read super block fail"},
        Corruption{"unknown_checksum_type", true,
                   [](const std::string& i) {
                       // The checksum type is the single byte at 373. The 16-bit access at 372
                       // therefore keeps the low byte, which belongs to another field, and sets
                       // the high byte to 2.
                       const uint16_t kept = readLe<uint16_t>(i, kSuper + 372) & 0x00FF;
                       // Nothing is resealed here, so the type has to be judged before the stored
                       // checksum is compared.
                       writeLe<uint16_t>(i, kSuper + 372, static_cast<uint16_t>(kept | 0x0200));
                   },
                   "unknown checksum type: 2"},
        Corruption{"flipped_super_block_byte", true,
                   [](const std::string& i) { writeLe<uint16_t>(i, kSuper + 120, 0x5a5a); }, "invalid checksum"},
        Corruption{"flipped_descriptor_byte", true,
                   [](const std::string& i) {
                       // Byte 4096 + 2 * 64 + 12 = 4236, inside the descriptor of group 2. The
                       // super block is untouched, so only the descriptor's own checksum can give
                       // the change away.
                       const uint64_t free_count = kDescriptorTable + 2 * kDescriptorSize + 12;
                       // Flipping a bit with exclusive or guarantees a changed value whatever mkfs
                       // stored there.
                       writeLe<uint16_t>(i, free_count, readLe<uint16_t>(i, free_count) ^ 0x0100);
                   },
                   "descriptor corrupt: group 2"},
        Corruption{"flipped_uninitialised_group_descriptor", true,
                   [](const std::string& i) {
                       // Byte 4096 + 3 * 64 + 18 = 4306, the flags of group 3. A group whose
                       // bitmap is marked uninitialised must still have its descriptor verified.
                       const uint64_t flags = kDescriptorTable + 3 * kDescriptorSize + 18;
                       // One bit is toggled and the other flags stay as they were, so the group
                       // keeps its BLOCK_UNINIT mark.
                       writeLe<uint16_t>(i, flags, readLe<uint16_t>(i, flags) ^ 0x0010);
                   },
                   "descriptor corrupt: group 3"},
        Corruption{"block_bitmap_at_zero", false,
                   [](const std::string& i) { writeLe<uint32_t>(i, kDescriptorTable + kDescriptorSize, 0); },
                   "block bitmap at block 0: group 1"},
        Corruption{"block_bitmap_beyond_file_system", false,
                   [](const std::string& i) { writeLe<uint32_t>(i, kDescriptorTable + kDescriptorSize, kBlocks); },
                   "block bitmap out of blocks: group 1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FuzzImage {
    const char* name;
    const char* program;
    std::vector<std::string> options;
};

// Small volumes with many groups of 1 KiB blocks, holding extent-mapped and block-mapped files.
const std::vector<FuzzImage> kFuzzImages = {
    {"ext4_checksums", "mkfs.ext4", {"-b", "1024", "-g", "1024", "-N", "512"}},
    {"ext4_without_checksums", "mkfs.ext4", {"-b", "1024", "-g", "1024", "-N", "512", "-O", "^metadata_csum"}},
    {"ext2", "mkfs.ext2", {"-b", "1024", "-g", "1024", "-N", "512"}},
    {"bigalloc", "mkfs.ext4", {"-b", "1024", "-O", "bigalloc,^metadata_csum", "-C", "4096", "-N", "512"}},
};

class ExtFuzz : public ::testing::TestWithParam<FuzzImage> {};

// Every answer of a reader that accepted the volume must stay inside the volume.
void checkAcceptedVolume(ExtFileSystem& fs, uint64_t device_size)
{
    const uint64_t total = fs.getTotalBlockCount();
    // The size passed in is the length after a possible truncation, so a volume that claims more
    // blocks than the shortened file holds must have been refused.
    ASSERT_LE(total, device_size / fs.getBlockSize());
    // One bit per block, rounded up to whole bytes: 4096 blocks give 512 bytes, and 4097 would
    // give 513.
    ASSERT_EQ(fs.getBlockBitmap().size(), (total + 7) / 8);
    // Called only to see that printing damaged fields does not crash.
    fs.printDebug();
    // 0 and 1 << 40 are not valid inode numbers, as inodes count from 1 and the total is a 32-bit
    // field. The others are low numbers, where reserved inodes and the first files are found.
    for (uint64_t inode : {0ULL, 1ULL, 2ULL, 7ULL, 11ULL, 12ULL, 13ULL, 14ULL, 15ULL, 16ULL, 17ULL, 1ULL << 40}) {
        const std::vector<uint64_t> blocks = fs.getInodeBlockNumbers(inode);
        // Bounds the walk: a damaged tree that refers to its blocks again and again must not grow
        // the list beyond the volume.
        ASSERT_LE(blocks.size(), total);
        for (uint64_t block : blocks) {
            ASSERT_LT(block, total) << "inode " << inode;
        }
    }
}

TEST_P(ExtFuzz, RandomCorruptionsNeverCrash)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "ext.img";
    abu_test::makeExtImage(image, 4 * kMiB, GetParam().program, GetParam().options);
    const std::string piece = dir / "piece";
    const std::string large = dir / "large";
    palisor::testing::writeFile(piece, std::string(100 * 1024, 'p'));
    palisor::testing::writeFile(large, std::string(300 * 1024, 'l'));
    std::vector<std::string> commands = {"mkdir dir"};
    for (int i = 0; i < 10; ++i) {
        commands.push_back("write " + piece + " dir/piece" + std::to_string(i));
    }
    // Removing every second piece leaves gaps of 100 KiB, so the 300 KiB file written afterwards
    // can end up split into several extents.
    for (int i = 0; i < 10; i += 2) {
        commands.push_back("rm dir/piece" + std::to_string(i));
    }
    commands.push_back("write " + large + " large");
    abu_test::debugfs(image, commands);
    // The undamaged bytes serve twice: as the base for single-bit flips and as the source for
    // restoring the image after a round.
    const std::string original = palisor::testing::readFile(image);
    const uint64_t size = original.size();

    abu_test::CapturedLog log;
    // The fixed seed gives the same sequence of damage on each run, so a failing iteration number
    // can be reproduced.
    std::mt19937_64 random(20240611);
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int accepted = 0;
    int refused = 0;
    // A failed ASSERT inside checkAcceptedVolume returns from that function only; the loop
    // condition is what then ends the test.
    for (int iteration = 0; iteration < 1500 && !HasFatalFailure(); ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        std::vector<uint64_t> touched;
        const int flips = 1 + static_cast<int>(random() % 6);
        for (int f = 0; f < flips; ++f) {
            // Mostly the super block and descriptors, then bitmaps, inode tables and tree blocks.
            const uint64_t area = random() % 100;
            // Out of 100 draws about 40 hit bytes 1024 to 2047, 25 hit 2048 to 3071, 30 fall in
            // the first 512 KiB and 5 anywhere in the image.
            const uint64_t offset = area < 40   ? 1024 + random() % 1024
                                    : area < 65 ? 2048 + random() % 1024
                                    : area < 95 ? random() % (512 * 1024)
                                                : random() % size;
            // About a third of the writes flip one bit, which leaves a plausible value close to
            // the right one; the rest store a random byte. The flip starts from the original byte,
            // so hitting an offset twice does not add up.
            const uint8_t value =
                static_cast<uint8_t>(random() % 3 == 0 ? original[offset] ^ (1U << (random() % 8)) : random());
            ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
            touched.push_back(offset);
        }
        // About one round in twenty also cuts the file, to any length from 0 up to one byte less
        // than the full size.
        const bool truncate = random() % 20 == 0;
        const uint64_t length = truncate ? random() % size : size;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
        {
            ExtFileSystem fs;
            if (fs.init(image, 0)) {
                ++accepted;
                checkAcceptedVolume(fs, length);
            } else {
                ++refused;
                EXPECT_TRUE(fs.getBlockBitmap().empty());
            }
        }
        // Each touched byte goes back to its original value, so damage does not pile up over the
        // rounds. An offset listed twice is simply written twice.
        for (uint64_t offset : touched) {
            ASSERT_EQ(::pwrite(fd, original.data() + offset, 1, static_cast<off_t>(offset)), 1);
        }
        // Writing the tail from the cut onwards brings the file back to full size. It also
        // replaces the zeros that appear when a touched byte beyond the cut is restored first.
        if (truncate) {
            ASSERT_EQ(::pwrite(fd, original.data() + length, size - length, static_cast<off_t>(length)),
                      static_cast<ssize_t>(size - length));
        }
    }
    ::close(fd);
    // Both outcomes have to occur, or the damage was too heavy or too light to exercise one of the
    // two branches.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
    ExtFileSystem intact;
    EXPECT_TRUE(intact.init(image, 0)) << "the image was restored after every round";
}

INSTANTIATE_TEST_SUITE_P(Images, ExtFuzz, ::testing::ValuesIn(kFuzzImages),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
