/*
 * Pins down how sets of extents, buckets and bucket groups behave, from the 64-bit address layout
 * up to set arithmetic. An extent covers 32 chunks and a bucket holds 256 extents, and the tests
 * check that a chunk map, a whole bucket or a single index lands on the right bits. A BucketSet is
 * built from an ExtentSet and a GroupSet from a BucketSet, so each coarser level is checked
 * against what the finer one holds. Two helpers flatten an ExtentSet into plain vectors, so a
 * failed assertion shows the content and not just a count.
 */
#include "zelmdedup-engine/util/extent_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace dedup = orvik::exception::DedupEngine;

namespace {

uint64_t addrID(uint8_t stream, uint64_t bucket)
{
    return ChunkAddress::makeAddrID(stream, bucket);
}

// (stream, bucket, extent) of every extent in iteration order.
std::vector<std::tuple<int, uint64_t, int>> extentsOf(const ExtentSet& set)
{
    std::vector<std::tuple<int, uint64_t, int>> extents;
    // The combined address forms are compared with their parts at each step, so a test that lists
    // a set this way also checks getAddrID() and getExtentAddress().
    for (auto it = set.cbegin(); !it.isEnd(); ++it) {
        EXPECT_EQ(it.getAddrID(), addrID(it.getStreamID(), it.getBucketID()));
        EXPECT_EQ(it.getExtentAddress(), ExtentAddress(it.getStreamID(), it.getBucketID(), it.getExtentIdx()));
        extents.emplace_back(it.getStreamID(), it.getBucketID(), it.getExtentIdx());
    }
    return extents;
}

std::vector<int> extentIndexes(const ExtentSet& set, uint64_t bucketAddrID)
{
    std::vector<int> indexes;
    const auto bits = set.get(bucketAddrID);
    for (size_t e = 0; e < bits.size(); ++e) {
        if (bits.test(e)) {
            indexes.push_back(static_cast<int>(e));
        }
    }
    return indexes;
}

} // namespace

TEST(ExtentAddressTest, FormsAgree)
{
    const ExtentAddress byParts(7, 123456, 200);
    // The stream sits in the top 8 bits, the bucket in the 40 bits below and the extent index in
    // the low 16, so ordering the raw numbers sorts by stream, then bucket, then extent.
    EXPECT_EQ(byParts.exportData(), (uint64_t{7} << 56) | (uint64_t{123456} << 16) | 200);
    EXPECT_EQ(ExtentAddress(addrID(7, 123456), 200), byParts);
    EXPECT_EQ(ExtentAddress(byParts.exportData()), byParts);
    // Chunk 200 * 32 + 31 = 6431 is the last one of extent 200; the next chunk would already fall
    // in extent 201.
    EXPECT_EQ(ExtentAddress(ChunkAddress(7, 123456, 200 * 32 + 31)), byParts);
    EXPECT_EQ(byParts.getStreamID(), 7);
    EXPECT_EQ(byParts.getBucketID(), 123456u);
    EXPECT_EQ(byParts.getAddrID(), addrID(7, 123456));
    EXPECT_EQ(byParts.getExtentIdx(), 200);
    EXPECT_LT(ExtentAddress(7, 123456, 199), byParts);
    EXPECT_LT(byParts, ExtentAddress(7, 123457, 0));
}

TEST(ExtentSetTest, ChunkMapMarksTheExtentsItUses)
{
    struct Case {
        uint16_t firstIdx;
        uint16_t mapNum;
        uint16_t repeat;
        std::vector<int> extents;
    };
    // The marked extents run from firstIdx / 32 to (firstIdx + mapNum - 1) / 32. For 100 and 200
    // the last chunk is 299, which gives extents 3 to 9. The case with repeat 5 shows that repeat
    // does not widen the range.
    const std::vector<Case> cases = {
        {30, 3, 0, {0, 1}}, {32, 32, 0, {1}},     {0, 1, 0, {0}},
        {31, 2, 5, {0, 1}}, {8160, 32, 0, {255}}, {100, 200, 0, {3, 4, 5, 6, 7, 8, 9}},
    };
    const uint64_t bucket = addrID(4, 77);
    for (const Case& c : cases) {
        ExtentSet set;
        set.set(ChunkMapRead(8192, ChunkAddress(bucket, c.firstIdx), c.mapNum, c.repeat, false), true);
        EXPECT_EQ(extentIndexes(set, bucket), c.extents) << c.firstIdx << "+" << c.mapNum;
        EXPECT_EQ(set.count(), c.extents.size());

        set.set(ChunkMapRead(8192, ChunkAddress(bucket, c.firstIdx), c.mapNum, c.repeat, false), false);
        EXPECT_FALSE(set.any());
    }
}

TEST(ExtentSetTest, ZeroAndEmptyMaps)
{
    ExtentSet set;
    // This map is valid but marks nothing, whereas a default-constructed map has no address to
    // give, so set() throws instead of ignoring it.
    set.set(ChunkMapRead(0, 40, false), true);
    EXPECT_FALSE(set.any());
    expectError<dedup::DedupException>([&] { set.set(ChunkMapRead(), true); }, "Invalid type to get address[0]");
}

TEST(ExtentSetTest, ExtentIndexRange)
{
    ExtentSet set;
    const uint64_t bucket = addrID(1, 9);
    // Index 255 is the last valid one. Setting beyond it throws, but testing beyond it just
    // answers false, so test() cannot be relied on to catch a bad index.
    expectError<dedup::DedupException>([&] { set.set(bucket, 256, true); }, "Not suppot etIdx[256]");
    EXPECT_FALSE(set.test(bucket, 256));

    set.set(bucket, 255, true);
    EXPECT_TRUE(set.test(bucket, 255));
    EXPECT_TRUE(set.test(ExtentAddress(bucket, 255)));
    EXPECT_FALSE(set.test(addrID(1, 10), 255));
}

TEST(ExtentSetTest, WholeBucketStaysInsideTheBucket)
{
    ExtentSet set;
    set.set(addrID(3, 1000), 0, true);
    set.set(addrID(3, 1002), 17, true);
    set.set(addrID(3, 1001), true);
    // The full bucket adds 256 extents to the two set singly in its neighbours. A fill that ran
    // over either edge would change the neighbours' lists below.
    EXPECT_EQ(set.count(), 258u);
    EXPECT_TRUE(set.get(addrID(3, 1001)).all());
    EXPECT_EQ(extentIndexes(set, addrID(3, 1000)), std::vector<int>{0});
    EXPECT_EQ(extentIndexes(set, addrID(3, 1002)), std::vector<int>{17});
    EXPECT_TRUE(set.get(addrID(2, 1001)).none());

    set.set(addrID(3, 1001), false);
    EXPECT_EQ(set.count(), 2u);
}

TEST(ExtentSetTest, IteratesStreamThenBucketThenExtent)
{
    ExtentSet set;
    set.set(ExtentAddress(9, 5, 1), true);
    // This is the largest bucket number that fits in 40 bits, with the last extent. It must still
    // come before stream 9, whatever the order of insertion.
    set.set(ExtentAddress(0, (uint64_t{1} << 40) - 1, 255), true);
    set.set(ExtentAddress(0, 3, 200), true);
    set.set(ExtentAddress(0, 3, 2), true);
    set.set(ExtentAddress(255, 0, 0), true);

    const std::vector<std::tuple<int, uint64_t, int>> expected = {
        {0, 3, 2}, {0, 3, 200}, {0, (uint64_t{1} << 40) - 1, 255}, {9, 5, 1}, {255, 0, 0}};
    EXPECT_EQ(extentsOf(set), expected);
    EXPECT_TRUE(ExtentSet().cbegin().isEnd());
}

TEST(StreamSetTest, OperationsPairUpByStream)
{
    ExtentSet left;
    left.set(ExtentAddress(1, 10, 0), true);
    left.set(ExtentAddress(2, 10, 0), true);
    ExtentSet right;
    right.set(ExtentAddress(2, 10, 0), true);
    right.set(ExtentAddress(3, 10, 0), true);

    EXPECT_FALSE(left.contain(right));
    // With one bucket in each stream, both numbers of the pair equal the number of streams held,
    // which makes leaked or missing nodes visible.
    EXPECT_EQ(left.getNode(), std::make_pair(uint64_t{2}, uint64_t{2}));

    left += right;
    EXPECT_EQ(left.count(), 3u);
    EXPECT_TRUE(left.contain(right));
    EXPECT_FALSE(right.contain(left));

    left -= right;
    EXPECT_EQ(extentsOf(left), (std::vector<std::tuple<int, uint64_t, int>>{{1, 10, 0}}));
    // The difference frees stream 3's nodes; the same bucket in another stream is no match.
    EXPECT_EQ(left.getNode(), std::make_pair(uint64_t{1}, uint64_t{1}));

    ExtentSet same;
    same.set(ExtentAddress(1, 10, 0), true);
    EXPECT_TRUE(left.compare(same));
    ExtentSet otherStream;
    otherStream.set(ExtentAddress(4, 10, 0), true);
    EXPECT_FALSE(left.compare(otherStream));

    ExtentSet moved(std::move(left));
    EXPECT_TRUE(moved.compare(same));
    // A moved-from set must read as empty, not keep sharing content with its new owner.
    EXPECT_FALSE(left.any()); // NOLINT(bugprone-use-after-move)
    moved.clear();
    EXPECT_EQ(moved.getNode(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(BucketSetTest, DerivedFromExtents)
{
    ExtentSet extents;
    extents.set(ExtentAddress(2, 9, 3), true);
    extents.set(ExtentAddress(2, 9, 200), true);
    extents.set(ExtentAddress(2, 10, 255), true);
    extents.set(ExtentAddress(2, 12, 0), true);
    extents.set(ExtentAddress(5, 9, 0), true);

    // Extents 3 and 200 of bucket 9 collapse into one entry, so five extents yield four buckets.
    const BucketSet buckets(extents);
    std::vector<std::pair<int, uint64_t>> seen;
    for (auto it = buckets.cbegin(); !it.isEnd(); ++it) {
        EXPECT_EQ(it.getAddrID(), addrID(it.getStreamID(), it.getBucketID()));
        seen.emplace_back(it.getStreamID(), it.getBucketID());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, uint64_t>>{{2, 9}, {2, 10}, {2, 12}, {5, 9}}));
    EXPECT_TRUE(buckets.test(addrID(2, 9)));
    EXPECT_FALSE(buckets.test(addrID(2, 11)));
    EXPECT_EQ(buckets.getMaxBucketID(2), 12u);
    // A stream without buckets answers EOS, which callers must tell apart from a real bucket
    // number.
    EXPECT_EQ(buckets.getMaxBucketID(3), BitSet::EOS);
}

TEST(GroupSetTest, DerivedFromBuckets)
{
    BucketSet buckets;
    buckets.set(addrID(0, 1023), true);
    buckets.set(addrID(0, 1024), true);
    buckets.set(addrID(0, 1025), true);
    buckets.set(addrID(7, (uint64_t{1} << 40) - 1), true);

    const GroupSet groups(buckets);
    std::vector<GroupID> seen;
    for (auto it = groups.cbegin(); !it.isEnd(); ++it) {
        seen.push_back(it.getGroupID());
    }
    // A group spans 1024 buckets and is named by its first one: 1023 falls in group 0, while 1024
    // and 1025 share group 1024.
    EXPECT_EQ(seen, (std::vector<GroupID>{GroupID(0, 0), GroupID(0, 1024), GroupID(7, (uint64_t{1} << 40) - 1024)}));
    EXPECT_EQ(groups.count(), 3u);
    EXPECT_TRUE(groups.test(GroupID(0, 1500)));
    EXPECT_FALSE(groups.test(GroupID(0, 2048)));

    GroupSet marked;
    marked.set(GroupID(3, 5123), true);
    EXPECT_TRUE(marked.test(GroupID(3, 5120)));
    // The stream's bits are indexed by group number, not by bucket: 5123 / 1024 = 5, the same bit
    // that bucket 5120 maps to.
    EXPECT_EQ(marked.getStream(3).front(), 5u);
}
