/*
 * Checks the block bitmaps that decide what a volume backup reads: used blocks, blocks left after
 * excluding files, and blocks changed between two snapshots. XFS images and loop devices supply
 * real volumes, a fake driver supplies the changed bitmap, and the results are compared with what
 * the XFS tools report. The contexts share one layout, one bit per block, so they can be combined
 * by AND once their block sizes agree. Each is initialized first and then queried, and a failed
 * initialize must leave a bitmap of length 0.
 */
#include <agent-backup-utils/platform/bitmap-context.h>
#include <agent-backup-utils/platform/cbt-context.h>
#include <agent-backup-utils/platform/excluded-file-context.h>
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/linux/fs/xfs.h>
#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/platform/used-context.h>

#include "support/captured_log.h"
#include "support/fs_tools.h"
#include "support/xfs_loop_device_test.h"

#include <palisor/testing/fake_snapshot_driver.h>
#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using agentbackuputils::BitmapContext;
using agentbackuputils::CbtContext;
using agentbackuputils::ExcludedFileContext;
using agentbackuputils::SnapshotDriver;
using agentbackuputils::UsedContext;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBlock = 4096;
// Sixteen 4096-byte blocks share one bit of the driver's bitmap, so a bitmap of blocks has to be
// coarsened by 16 before the two can be combined.
constexpr uint64_t kChangeUnit = 65536;
constexpr const char* kDriverDirectory = "/opt/Zelmora/Palisor/plugin";

// Bit 0 is the lowest bit of byte 0, so block 10 is bit 2 of byte 1. There is no range check: the
// caller keeps `bit` below eight times the bitmap's length.
bool bitSet(const uint8_t* bitmap, uint64_t bit)
{
    return (bitmap[bit / 8] >> (bit % 8)) & 1;
}

// Walks whole bytes, so padding bits of a partly used last byte would count too; an expected count
// is exact only if they are set. An empty bitmap gives 0.
uint64_t clearBits(const BitmapContext& context)
{
    uint64_t clear = 0;
    for (uint64_t b = 0; b < context.getBitmapLength() * 8; ++b) {
        clear += bitSet(context.getBitmap(), b) ? 0 : 1;
    }
    return clear;
}

TEST(UsedContextTest, HoldsTheReadersBitmapOfAnXfsImage)
{
    palisor::testing::TempDir dir;
    const std::string image = dir / "xfs.img";
    abu_test::makeXfsImage(image, 320 * kMiB, {});
    agentbackuputils::XfsFileSystem reader;
    ASSERT_TRUE(reader.init(image, 0));

    UsedContext used;
    ASSERT_EQ(used.initialize(image), 0);
    EXPECT_EQ(used.getBlockSize(), kBlock);
    // 320 MiB hold 81920 blocks, which take 10240 bytes; the + 7 rounds a partial byte up. This
    // has to be an ASSERT, because std::equal below gets no end for the second bitmap and relies
    // on its length.
    ASSERT_EQ(used.getBitmapLength(), (320 * kMiB / kBlock + 7) / 8);
    EXPECT_TRUE(std::equal(reader.getBlockBitmap().begin(), reader.getBlockBitmap().end(), used.getBitmap()));
    EXPECT_LT(used.getMeaningfulPercentage(), 0.5);
}

TEST(BlockContextsTest, UnreadableVolumesGiveNoBitmap)
{
    palisor::testing::TempDir dir;
    const std::string vfat = dir / "vfat.img";
    palisor::testing::writeFile(vfat, std::string(8 * kMiB, '\0'));
    abu_test::runChecked({"mkfs.vfat", vfat});
    const std::string broken_xfs = dir / "broken.img";
    abu_test::makeXfsImage(broken_xfs, 320 * kMiB, {});
    // Breaks only the magic number of allocation group 0: -x permits writing, and -d skips the
    // verifier but recomputes the CRC, so the volume is not given away by a checksum mismatch.
    abu_test::runChecked({"xfs_db", "-x", "-c", "agf 0", "-c", "write -d magicnum 0", broken_xfs});

    for (const std::string& volume : {vfat, broken_xfs, dir / "missing.img"}) {
        UsedContext used;
        EXPECT_EQ(used.initialize(volume), -1) << volume;
        EXPECT_EQ(used.getBitmapLength(), 0u) << volume;
        // An empty exclusion bitmap must not be mistaken for "exclude everything".
        ExcludedFileContext excluded;
        EXPECT_EQ(excluded.initialize(volume), -1) << volume;
        EXPECT_EQ(excluded.getBitmapLength(), 0u) << volume;
        // Returns 0 although initialize failed, so the result alone does not show that any block
        // was cleared.
        EXPECT_EQ(excluded.excludeFile("/swapfile", nullptr), 0);
    }
}

// A loop device with an XFS volume holding a swap file, a file of the snapshot driver, a data
// file and an empty file. Tests work on it inside a mount namespace of their own, so that no other
// process can keep a copy of its mounts.
class BlockContextVolume : public abu_test::XfsLoopDeviceTest {
protected:
    // Runs `body` in a private mount namespace (with a fresh tmpfs over /tmp, where the exclusion
    // context mounts the volume, and over each of `paths`) once the volume holds its files and is
    // unmounted again.
    void onPopulatedVolume(std::vector<std::string> paths, const std::function<void()>& body)
    {
        paths.push_back("/tmp");
        palisor::testing::runInPrivateMounts(paths, [&] {
            const std::string root = "/tmp/populated";
            ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
            {
                // The inner scope ends this mount before `body` runs, so the contexts start from a
                // volume that is no longer being written through it.
                abu_test::ScopedMount mount(loop->path(), root, "xfs", 0);
                palisor::testing::writeFile(root + "/data", std::string(8 * kMiB, 'd'));
                palisor::testing::writeFile(root + "/swapfile", std::string(16 * kMiB, '\0'));
                ASSERT_EQ(::chmod((root + "/swapfile").c_str(), 0600), 0);
                abu_test::runChecked({"mkswap", root + "/swapfile"});
                palisor::testing::writeFile(root + "/driver-cow", std::string(2 * kMiB, 'c'));
                palisor::testing::writeFile(root + "/empty", "");
                ::sync();
            }
            // A failed ASSERT returns only from the function it stands in, so failures are looked
            // up here before the body runs on a half-filled volume.
            if (!HasFailure()) {
                body();
            }
        });
    }

    // A file's blocks through the mount that the exclusion context made.
    std::vector<uint64_t> blocksOf(const std::string& path) const
    {
        // With the device /dev/loop3, /swapfile is looked up as /tmp/dev/loop3/swapfile. This
        // needs an ExcludedFileContext that was initialized on the device before, as nothing else
        // here mounts the volume at that place.
        return abu_test::xfsBmapBlocks("/tmp" + loop->path() + path, kBlock);
    }
};

TEST_F(BlockContextVolume, SwapFileKeepsItsHeaderBlocks)
{
    onPopulatedVolume({}, [&] {
        ExcludedFileContext excluded;
        ASSERT_EQ(excluded.initialize(loop->path()), 0);
        EXPECT_EQ(excluded.getBlockSize(), kBlock);
        EXPECT_EQ(excluded.getMeaningfulPercentage(), 1.0);

        EXPECT_EQ(excluded.excludeFile("/swapfile", agentbackuputils::swapDataBlockFilter), 0);
        EXPECT_EQ(excluded.excludeFile("/driver-cow", nullptr), 0);

        const std::vector<uint64_t> swap = blocksOf("/swapfile");
        const std::vector<uint64_t> cow = blocksOf("/driver-cow");
        ASSERT_EQ(swap.size(), 16 * kMiB / kBlock);
        ASSERT_EQ(cow.size(), 2 * kMiB / kBlock);
        // With 4 KiB pages and blocks the header page and the block after it stay in the backup.
        EXPECT_TRUE(bitSet(excluded.getBitmap(), swap[0]));
        EXPECT_TRUE(bitSet(excluded.getBitmap(), swap[1]));
        for (size_t i = 2; i < swap.size(); ++i) {
            ASSERT_FALSE(bitSet(excluded.getBitmap(), swap[i])) << i;
        }
        for (const uint64_t block : cow) {
            ASSERT_FALSE(bitSet(excluded.getBitmap(), block));
        }
        // 4094 swap blocks and 512 driver blocks make 4606. The total shows that no block outside
        // the two files was cleared.
        EXPECT_EQ(clearBits(excluded), swap.size() - 2 + cow.size());
    });
}

TEST_F(BlockContextVolume, FiltersDecideWhatIsCleared)
{
    onPopulatedVolume({}, [&] {
        ExcludedFileContext excluded;
        ASSERT_EQ(excluded.initialize(loop->path()), 0);

        // Static, so that lambdas without captures can count in it; the assignment below resets it
        // when the test is repeated in one process.
        static int filter_calls = 0;
        filter_calls = 0;
        excluded.excludeFile("/empty", [](std::vector<uint64_t>&, uint64_t) { ++filter_calls; });
        EXPECT_EQ(filter_calls, 0) << "a file without data blocks never reaches the filter";
        // The filter runs once but empties the list, and nothing is cleared: the bitmap follows
        // the list as the filter leaves it.
        excluded.excludeFile("/data", [](std::vector<uint64_t>& blocks, uint64_t) {
            ++filter_calls;
            blocks.clear();
        });
        EXPECT_EQ(filter_calls, 1);
        EXPECT_EQ(clearBits(excluded), 0u);

        // Numbers past the end of the volume are ignored.
        const size_t length = excluded.getBitmapLength();
        excluded.excludeFile("/data", [](std::vector<uint64_t>& blocks, uint64_t block_size) {
            EXPECT_EQ(block_size, kBlock);
            // Block 2^40 and the largest 64-bit number must neither grow the bitmap nor clear a
            // bit, so only the 2048 real blocks of the 8 MiB file count below.
            blocks.push_back(1ULL << 40);
            blocks.push_back(UINT64_MAX);
        });
        EXPECT_EQ(excluded.getBitmapLength(), length);
        const uint64_t cleared_once = clearBits(excluded);
        EXPECT_EQ(cleared_once, 8 * kMiB / kBlock);
        excluded.excludeFile("/data", nullptr);
        EXPECT_EQ(clearBits(excluded), cleared_once) << "excluding a file twice changes nothing";
    });
}

std::string toHex(const std::vector<uint8_t>& bytes)
{
    std::string hex;
    char digits[3];
    for (const uint8_t byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

// Used, changed and not excluded: the blocks an incremental backup of the volume reads, computed
// once through the contexts and once from xfs_db, xfs_bmap and the changed units handed to the
// snapshot driver.
TEST_F(BlockContextVolume, UsedChangedAndNotExcludedMatchesTheTools)
{
    onPopulatedVolume({"/opt/Zelmora/Palisor"}, [&] {
        const uint64_t total_blocks = kImageSize / kBlock;
        const uint64_t units = total_blocks * kBlock / kChangeUnit;
        std::vector<uint8_t> changed((units + 7) / 8, 0);
        for (uint64_t u = 0; u < units; ++u) {
            // Units 1, 4, 7 and so on stay unchanged, so the first byte becomes 0x6d (bits 0, 2,
            // 3, 5 and 6).
            if (u % 3 != 1) {
                changed[u / 8] |= static_cast<uint8_t>(1U << (u % 8));
            }
        }
        palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
        fake.writeDriverInfo();
        fake.set("bitmap", toHex(changed));
        fake.set("block_size", std::to_string(kChangeUnit));
        // The fake's files and answers have to be in place by now. The CbtContext below is handed
        // no driver and depends on this shared instance being initialized first.
        ASSERT_EQ(SnapshotDriver::getInstance().initialize({}, nullptr), 0);

        UsedContext used;
        ASSERT_EQ(used.initialize(loop->path()), 0);
        ExcludedFileContext excluded;
        ASSERT_EQ(excluded.initialize(loop->path()), 0);
        excluded.excludeFile("/swapfile", agentbackuputils::swapDataBlockFilter);
        excluded.excludeFile("/driver-cow", nullptr);
        CbtContext cbt;
        ASSERT_EQ(cbt.initialize("volume", "snap-old", "snap-new"), 0);
        EXPECT_EQ(cbt.getBlockSize(), kChangeUnit);
        const std::vector<std::string> calls = fake.calls();
        // initialize takes the older snapshot first, while the driver is called with the newer one
        // first.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "getChangedBitmap snap-new snap-old"), calls.end());

        BitmapContext backup = used;
        // Exclusion is applied per block, before coarsening. If a unit held one used but excluded
        // block and one free block that is not excluded, coarsening both bitmaps first would set
        // the unit in both, and it would be read for nothing.
        backup.andBitmap(excluded);
        // A unit's bit must be set when at least one of its 16 blocks is still set. From here on
        // bit u stands for the same bytes in this bitmap and in the changed one.
        backup.resizeBlockSize(kChangeUnit);
        backup.andBitmap(cbt);

        std::vector<bool> keep = abu_test::xfsDbUsedBlocks(loop->path());
        const std::vector<uint64_t> swap = blocksOf("/swapfile");
        for (size_t i = 2; i < swap.size(); ++i) {
            keep[swap[i]] = false;
        }
        for (const uint64_t block : blocksOf("/driver-cow")) {
            keep[block] = false;
        }
        const uint64_t blocks_per_unit = kChangeUnit / kBlock;
        ASSERT_EQ(backup.getBitmapLength(), changed.size());
        uint64_t differing = 0;
        uint64_t read_units = 0;
        for (uint64_t u = 0; u < units; ++u) {
            bool any_kept = false;
            for (uint64_t b = u * blocks_per_unit; b < (u + 1) * blocks_per_unit; ++b) {
                any_kept = any_kept || keep[b];
            }
            const bool expected = bitSet(changed.data(), u) && any_kept;
            read_units += expected ? 1 : 0;
            differing += bitSet(backup.getBitmap(), u) != expected ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(read_units, 0u);
        EXPECT_EQ(SnapshotDriver::getInstance().deInitilize(), 0);
    });
}

TEST(CbtContextTest, DriverFailureEmptiesTheBitmap)
{
    palisor::testing::runInPrivateMounts({"/opt/Zelmora/Palisor"}, [] {
        palisor::testing::FakeSnapshotDriver fake(kDriverDirectory);
        fake.writeDriverInfo();
        fake.set("getChangedBitmap", "-1");
        ASSERT_EQ(SnapshotDriver::getInstance().initialize({}, nullptr), 0);

        abu_test::CapturedLog log;
        CbtContext cbt;
        EXPECT_EQ(cbt.initialize("volume", "snap-old", "snap-new"), -1);
        EXPECT_EQ(cbt.getBitmapLength(), 0u);
        // The first "volume" is the message's own word, the second is the name passed to
        // initialize.
        EXPECT_TRUE(log.contains("Initializing CBT context on volume: volume for snap-new based on snap-old."));
        EXPECT_TRUE(log.contains("failed to get changed bitmap from snapshot_id snap-old to snap-new"));
        SnapshotDriver::getInstance().deInitilize();
    });
}

} // namespace
