/*
 * Checks how bad disk blocks are turned into byte intervals and cut to a requested range. The
 * first test calls the intersection function on hand-made lists, while the others run real mkfs
 * tools on sparse image files and let a context read the result. For a context the order is init
 * on the image first, then the interval queries. Init returns 0 for a file system it can handle,
 * even one with no bad blocks, and -1 otherwise.
 */
#include <gtest/gtest.h>

#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/temp_dir.h"
#include "platform/bad-cluster-utility.h"
#include "platform/linux/bad-cluster-context.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

using Intervals = std::vector<ClusterInterval>;

TEST(BadCluster, OverlapsOfARequestWithBadIntervals)
{
    // An interval is a start and a length, not an end: this one covers bytes 4096 to 12287. So a
    // request at 12288 finds nothing, one at 12287 finds the last byte, and 8192+8192 is cut to
    // 8192+4096.
    const Intervals bad{{4096, 8192}};
    const std::vector<std::pair<ClusterInterval, Intervals>> cases = {
        {{0, 4096}, {}},
        {{12288, 512}, {}},
        {{0, 8192}, {{4096, 4096}}},
        {{8192, 8192}, {{8192, 4096}}},
        {{5000, 100}, {{5000, 100}}},
        {{0, 65536}, {{4096, 8192}}},
        {{4096, 8192}, {{4096, 8192}}},
        {{12287, 1}, {{12287, 1}}},
    };
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(isIntervalIncludeBadCluster(bad, request.start, request.length), expected)
            << request.start << "+" << request.length;
    }
    EXPECT_EQ(isIntervalIncludeBadCluster({{100, 10}, {200, 10}, {900, 10}}, 0, 300),
              (Intervals{{100, 10}, {200, 10}}));
    EXPECT_EQ(isIntervalIncludeBadCluster({}, 0, 300), Intervals{});
}

void makeImage(const std::string& image, const std::string& mkfs, const std::vector<std::string>& options)
{
    palisor::testing::makeSparseFile(image, 300 * kMiB);
    std::vector<std::string> argv{mkfs};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    palisor::testing::runChecked(argv);
}

TEST(BadCluster, ContextReadsTheExtBadBlockListAsByteRuns)
{
    const palisor::testing::TempDir dir;
    palisor::testing::writeFile(dir / "bad.txt", "5000\n5001\n5002\n5010\n9000\n9001\n");
    // The fixed block size makes block number times 4096 the byte offset expected below; mkfs
    // could otherwise choose another size.
    makeImage(dir / "ext4.img", "mkfs.ext4", {"-q", "-F", "-b", "4096", "-l", dir / "bad.txt"});

    BadClusterContext context;
    ASSERT_EQ(context.init(dir / "ext4.img"), 0);
    // Neighbouring blocks join into one run: 5000, 5001 and 5002 become 12288 bytes at 20480000.
    const Intervals expected{{5000 * 4096, 3 * 4096}, {5010 * 4096, 4096}, {9000 * 4096, 2 * 4096}};
    EXPECT_EQ(context.getAllBadIntervals(), expected);
    // The request spans blocks 5002 to 5017, so it cuts the first run to its last block and stops
    // before 9000.
    EXPECT_EQ(context.getBadIntervals(5002 * 4096, 16 * 4096), (Intervals{{5002 * 4096, 4096}, {5010 * 4096, 4096}}));
    EXPECT_EQ(context.getBadIntervals(0, 4096), Intervals{});

    // A damaged list naming a block past the end of the file system: that block is left out rather than wrapped
    // into bytes, the others still count.
    palisor::testing::runChecked({"debugfs", "-w", "-R", "sif <1> block[0] 4000000000", dir / "ext4.img"});
    BadClusterContext damaged;
    ASSERT_EQ(damaged.init(dir / "ext4.img"), 0);
    // Inode 1 holds the ext bad block list, and its first entry was 5000. With that overwritten,
    // the first run starts at 5001 and is two blocks long.
    EXPECT_EQ(damaged.getAllBadIntervals(),
              (Intervals{{5001 * 4096, 2 * 4096}, {5010 * 4096, 4096}, {9000 * 4096, 2 * 4096}}));
}

TEST(BadCluster, OtherFileSystemsHaveNoneAndUnknownOnesFail)
{
    const palisor::testing::TempDir dir;
    makeImage(dir / "clean.img", "mkfs.ext4", {"-q", "-F"});
    makeImage(dir / "xfs.img", "mkfs.xfs", {"-q"});
    makeImage(dir / "btrfs.img", "mkfs.btrfs", {"-q"});
    for (const std::string image : {"clean.img", "xfs.img", "btrfs.img"}) {
        BadClusterContext context;
        ASSERT_EQ(context.init(dir / image), 0) << image;
        EXPECT_TRUE(context.getAllBadIntervals().empty()) << image;
        EXPECT_TRUE(context.getBadIntervals(0, 300 * kMiB).empty()) << image;
    }
    makeImage(dir / "vfat.img", "mkfs.vfat", {});
    palisor::testing::writeFile(dir / "zeros.img", std::string(kMiB, '\0'));
    // A file system that is not handled, a file holding none and a file that does not exist all
    // fail alike and leave the context without intervals.
    for (const std::string image : {"vfat.img", "zeros.img", "missing.img"}) {
        BadClusterContext context;
        EXPECT_EQ(context.init(dir / image), -1) << image;
        EXPECT_TRUE(context.getAllBadIntervals().empty()) << image;
    }
}

} // namespace
