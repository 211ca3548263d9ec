#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/engine_exception.h"

using DedupEngine::ChunkAddress;
using palisor::testing::expectError;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint64_t kMaxBucket = 0xFFFFFFFFFFull;

void expectUnsetError(const std::function<void()>& call)
{
    expectError<ex::InvalidDataStructure>(call, "ChunkAddress has not been set, should not call other member function");
}

} // namespace

TEST(ChunkAddressTest, BitFields)
{
    struct Case {
        uint8_t stream;
        uint64_t bucket;
        uint16_t index;
    };
    const Case cases[] = {{3, 5, 7}, {0, 0, 0}, {255, kMaxBucket, 8191}, {1, 0x123456789A, 4096}, {128, 1, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.stream) << "/" << c.bucket << "/" << c.index);
        const ChunkAddress address(c.stream, c.bucket, c.index);
        const uint64_t raw = (uint64_t{c.stream} << 56) | (c.bucket << 16) | c.index;
        EXPECT_EQ(address.exportData(), raw);
        EXPECT_EQ(address.getStreamID(), c.stream);
        EXPECT_EQ(address.getBucketID(), c.bucket);
        EXPECT_EQ(address.getChunkIdx(), c.index);
        EXPECT_EQ(address.getAddrID(), (uint64_t{c.stream} << 40) | c.bucket);
        EXPECT_EQ(ChunkAddress::makeAddrID(c.stream, c.bucket), address.getAddrID());
        EXPECT_EQ(ChunkAddress::parseAddrID(address.getAddrID()), std::make_pair(c.stream, c.bucket));
        EXPECT_EQ(ChunkAddress(address.getAddrID(), c.index), address);
    }
    EXPECT_EQ(ChunkAddress(255, kMaxBucket, 65535).str(), "addr[255][1099511627775][65535]");
    EXPECT_EQ(ChunkAddress(255, kMaxBucket, 65535).str().size(), 31u);
}

TEST(ChunkAddressTest, ConstructionChecks)
{
    expectError<dedup::DedupException>([&] { ChunkAddress(0, kMaxBucket + 1, 0); }, "invalid bucketID[1099511627776]");
    EXPECT_EQ(ChunkAddress(uint64_t{0x1FFF}).getChunkIdx(), 8191);
    expectError<ex::DataCorrupt>([&] { ChunkAddress(uint64_t{0x2000}); }, "invalid ChunkIdx[8192]");
}

TEST(ChunkAddressTest, UnsetAddress)
{
    const ChunkAddress unset;
    EXPECT_FALSE(unset.isAddressSet());
    EXPECT_EQ(unset.str(), "addr not set");
    EXPECT_EQ(unset, ChunkAddress());
    const ChunkAddress smallest(0, 0, 0);
    EXPECT_TRUE(unset < smallest);
    EXPECT_TRUE(smallest > unset);
    EXPECT_FALSE(unset > smallest);
    EXPECT_NE(unset, smallest);

    expectUnsetError([&] { unset.getAddrID(); });
    expectUnsetError([&] { unset.exportData(); });
    expectUnsetError([&] { ChunkAddress(unset).advance(1, true); });
    expectUnsetError([&] { unset.isNext(smallest, 1, true); });
    expectUnsetError([&] { smallest.isNext(unset, 1, true); });
    expectUnsetError([&] { smallest.isNext(unset, 1, false); });
}

TEST(ChunkAddressTest, OrderIsStreamThenBucketThenIndex)
{
    EXPECT_LT(ChunkAddress(1, 0, 0), ChunkAddress(2, 0, 0));
    EXPECT_LT(ChunkAddress(1, kMaxBucket, 8191), ChunkAddress(2, 0, 0));
    EXPECT_LT(ChunkAddress(1, 4, 8191), ChunkAddress(1, 5, 0));
    EXPECT_LT(ChunkAddress(1, 5, 1), ChunkAddress(1, 5, 2));
}

TEST(ChunkAddressTest, AdvanceAndIsNext)
{
    struct Case {
        ChunkAddress from;
        uint64_t n;
        bool inplace;
        ChunkAddress expected;
    };
    const Case cases[] = {
        {{3, 5, 8191}, 1, false, {3, 6, 0}},
        {{3, 5, 8191}, 1, true, {3, 5, 8192}},
        {{3, 5, 100}, 0, false, {3, 5, 100}},
        {{3, 5, 100}, 8192 * 3 + 5, false, {3, 8, 105}},
        {{3, 5, 65535}, 2, true, {3, 5, 1}},
        {{7, 9, 10}, 65535, true, {7, 9, 9}},
        {{0, kMaxBucket - 1, 8000}, 192, false, {0, kMaxBucket, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from.str() << " + " << c.n << (c.inplace ? " in place" : ""));
        ChunkAddress moved(c.from);
        moved.advance(c.n, c.inplace);
        EXPECT_EQ(moved, c.expected) << moved.str();
        if (!c.inplace || c.from.getChunkIdx() + c.n <= 65535) {
            EXPECT_TRUE(c.from.isNext(c.expected, c.n, c.inplace));
        }
        EXPECT_FALSE(c.from.isNext(ChunkAddress(c.expected).advance(1, false), c.n, c.inplace));
    }
}

TEST(ChunkAddressTest, IsNextInPlaceStaysInTheBucketAndWindow)
{
    const ChunkAddress from(7, 7, 100);
    EXPECT_TRUE(from.isNext(ChunkAddress(7, 7, 105), 5, true));
    EXPECT_FALSE(from.isNext(ChunkAddress(7, 7, 106), 5, true));
    EXPECT_FALSE(from.isNext(ChunkAddress(7, 8, 105), 5, true));
    EXPECT_TRUE(from.isNext(from, 0, true));
    EXPECT_FALSE(from.isNext(ChunkAddress(), 65536, true)) << "too far to be next, whatever the other is";
    EXPECT_FALSE(from.isNext(ChunkAddress(7, 8, 100), 65536, true));
}

TEST(ChunkAddressTest, AdvancePastTheLastBucketFailsAndKeepsTheAddress)
{
    const ChunkAddress last(4, kMaxBucket, 8191);
    for (const uint64_t n : {uint64_t{1}, UINT64_MAX}) {
        ChunkAddress moved(last);
        EXPECT_THROW(moved.advance(n, false), dedup::DedupException) << n;
        EXPECT_EQ(moved, last);
        EXPECT_THROW(last.isNext(ChunkAddress(4, 0, 0), n, false), dedup::DedupException);
    }
}
