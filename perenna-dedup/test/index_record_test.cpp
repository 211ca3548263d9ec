/*
 * Compares the packed records of the dedup index byte for byte with images assembled by hand, then
 * checks the numbered directory paths derived from ids. Sample records feed the hot record types,
 * which copy part of their content, while LLRecord packs a full address and a flag into eight
 * bytes. The path tests cover splitting an id into levels of 1024 and rounding buckets down to
 * their group. Numbers are stored big-endian throughout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/struct.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

// Longer than any record needs: the sample record takes the first 10 bytes as its key and LLRecord
// the first 32.
const char* const HASH = "0123456789abcdefghijklmnopqrstuvwxyz";

// Unsigned bytes keep the comparison, and the printed differences, independent of whether char is
// signed.
std::vector<uint8_t> bytesOf(const char* data, size_t length)
{
    return std::vector<uint8_t>(data, data + length);
}

// The record image a reader expects, written out field by field.
std::vector<uint8_t> sampleImage(uint64_t addrID, uint16_t hotID, uint32_t popular, uint8_t extent, uint8_t unused)
{
    std::vector<uint8_t> image(HASH, HASH + 10);
    // Writes six bytes, high byte first, so only the low 48 bits of the address id are stored. The
    // whole image is 10 + 6 + 2 + 4 + 1 + 1 = 24 bytes.
    for (int shift = 40; shift >= 0; shift -= 8) {
        image.push_back(static_cast<uint8_t>(addrID >> shift));
    }
    image.push_back(static_cast<uint8_t>(hotID >> 8));
    image.push_back(static_cast<uint8_t>(hotID));
    for (int shift = 24; shift >= 0; shift -= 8) {
        image.push_back(static_cast<uint8_t>(popular >> shift));
    }
    image.push_back(extent);
    image.push_back(unused);
    return image;
}

} // namespace

TEST(SampleRecordTest, ReplaceWritesTheLayout)
{
    struct Case {
        uint16_t chunkIdx;
        uint8_t extent;
    };
    // The extent is the chunk index divided by 32, rounded down: 31 gives 0, 32 gives 1, 4000
    // gives 125, and 8191 gives 255, which still fits one byte.
    for (const Case& c : std::vector<Case>{{8191, 255}, {31, 0}, {32, 1}, {0, 0}, {4000, 125}}) {
        SampleRecord record;
        // The unused byte and the popularity are set beforehand to show what replace() does to old
        // content: it resets the popularity to 0 but leaves the unused byte as it was.
        record.data()[SampleRecord::OFF_UNUSED] = static_cast<char>(0xAB);
        record.setPopular(77);
        const ChunkAddress addr(0x12, 0x3456789ABC, c.chunkIdx);
        record.replace(HASH, addr, 0xBEEF);

        EXPECT_EQ(bytesOf(record.cdata(), SampleRecord::REC_LENGTH),
                  sampleImage(addr.getAddrID(), 0xBEEF, 0, c.extent, 0xAB));
        EXPECT_EQ(record.getExtIdx(), c.extent);
        EXPECT_EQ(record.getAddrID(), (uint64_t{0x12} << 40) | 0x3456789ABC);
        EXPECT_EQ(record.getHotID(), 0xBEEF);
        EXPECT_EQ(record.getPopular(), 0u);
        // This compares pointers: the hash is returned as a view into the record, so it is valid
        // only as long as the record is.
        EXPECT_EQ(record.getHash(), record.cdata());
    }
}

TEST(SampleRecordTest, OldIndexRecordHasNoExtent)
{
    SampleRecord record;
    record.data()[SampleRecord::OFF_UNUSED] = static_cast<char>(0xAB);
    const ChunkAddress addr(1, 2, 8191);
    record._replaceOldIndex(HASH, addr, 3);
    // Index 8191 would give extent 255, but the old form stores 0. It also clears the unused byte,
    // which replace() keeps.
    EXPECT_EQ(bytesOf(record.cdata(), SampleRecord::REC_LENGTH), sampleImage(addr.getAddrID(), 3, 0, 0, 0));
}

TEST(SampleRecordTest, NullHashLeavesTheRecord)
{
    SampleRecord record;
    record.replace(HASH, ChunkAddress(1, 2, 3), 4);
    const auto before = bytesOf(record.cdata(), SampleRecord::REC_LENGTH);
    // Both calls must reject the null hash before writing anything, or the record would be left
    // with half of the new address.
    expectError<ex::InvalidArgument>([&] { record.replace(nullptr, ChunkAddress(5, 6, 7), 8); }, "invalid null hash");
    expectError<ex::InvalidArgument>([&] { record._replaceOldIndex(nullptr, ChunkAddress(5, 6, 7), 8); },
                                     "invalid null hash");
    EXPECT_EQ(bytesOf(record.cdata(), SampleRecord::REC_LENGTH), before);
}

TEST(IndexRecordTest, PopularitySaturates)
{
    SampleRecord sample;
    // One below the 32-bit maximum: the first increment reaches it and the second must stay there
    // rather than wrap to 0. Both hot records start from the popularity copied out of the sample.
    sample.setPopular(0xFFFFFFFE);
    HotRecordOld old(sample);
    HotRecord hot(sample);
    for (int i = 0; i < 2; ++i) {
        sample.addPopular();
        old.addPopular();
        hot.addPopular();
        EXPECT_EQ(sample.getPopular(), 0xFFFFFFFFu);
        EXPECT_EQ(old.getPopular(), 0xFFFFFFFFu);
        EXPECT_EQ(hot.getPopular(), 0xFFFFFFFFu);
    }

    SampleRecord fresh;
    fresh.addPopular();
    fresh.addPopular();
    EXPECT_EQ(fresh.getPopular(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(fresh.cdata()[SampleRecord::OFF_POPULAR + 3]), 2);
}

TEST(IndexRecordTest, HotRecordsCarryKeyAddressPopularityAndExtent)
{
    SampleRecord sample;
    sample.replace(HASH, ChunkAddress(9, 1234, 1000), 42);
    sample.setPopular(0x01020304);
    sample.data()[SampleRecord::OFF_UNUSED] = 0x55;

    const HotRecord hot(sample);
    // The hot id 42 and the unused byte 0x55 are missing from the expected image, because a hot
    // record takes over only key, address, popularity and extent.
    std::vector<uint8_t> expected = sampleImage(sample.getAddrID(), 0, 0, 0, 0);
    expected.resize(HotRecord::REC_LENGTH);
    const std::vector<uint8_t> popular = {1, 2, 3, 4};
    std::copy(popular.begin(), popular.end(), expected.begin() + HotRecord::OFF_POPULAR);
    // Chunk index 1000 divided by 32 gives 31.
    expected[HotRecord::OFF_EXTENT_IDX] = 31;
    EXPECT_EQ(bytesOf(hot.cdata(), HotRecord::REC_LENGTH), expected);
    EXPECT_EQ(hot.getExtIdx(), 31);
    EXPECT_EQ(hot.getAddrID(), sample.getAddrID());

    const HotRecordOld old(sample);
    expected.resize(HotRecordOld::REC_LENGTH);
    EXPECT_EQ(bytesOf(old.cdata(), HotRecordOld::REC_LENGTH), expected);
    EXPECT_EQ(old.getAddrID(), sample.getAddrID());
    EXPECT_EQ(old.getPopular(), 0x01020304u);

    const HotRecord upgraded(old);
    // The old form ends before the extent, so a record upgraded from it gets extent 0 and the
    // original 31 is lost.
    expected.resize(HotRecord::REC_LENGTH, 0);
    EXPECT_EQ(bytesOf(upgraded.cdata(), HotRecord::REC_LENGTH), expected);
    EXPECT_EQ(upgraded.getExtIdx(), 0);
}

TEST(LLRecordTest, SampledFlagTravelsInBit15)
{
    for (bool sampled : {true, false}) {
        const LLRecord record(HASH, ChunkAddress(0, 5, 7), sampled);
        // The chunk index fills the low 16 bits with the flag in bit 15, and the bucket starts at
        // bit 16. Bucket 5 with index 7 gives 0x58007 when sampled and 0x50007 when not.
        const uint64_t raw = (uint64_t{5} << 16) | (sampled ? 1u << 15 : 0u) | 7;
        std::vector<uint8_t> expected(HASH, HASH + 32);
        for (int shift = 56; shift >= 0; shift -= 8) {
            expected.push_back(static_cast<uint8_t>(raw >> shift));
        }
        EXPECT_EQ(bytesOf(record.cdata(), LLRecord::REC_LENGTH), expected);

        const auto [addr, flag] = record.getAddress();
        EXPECT_EQ(addr, ChunkAddress(0, 5, 7));
        EXPECT_EQ(flag, sampled);
        EXPECT_EQ(record.getAddrID(), 5u);
        EXPECT_EQ(record.getChunkHash(), record.cdata());
    }
}

TEST(LLRecordTest, RefusedAndCorruptAddresses)
{
    // Index 0x8000 would occupy the flag's bit and be read back as index 0 with the flag set, so
    // the constructor refuses it.
    expectError<dedup::DedupException>([] { LLRecord(HASH, ChunkAddress(uint64_t{5}, uint16_t{0x8000}), false); },
                                       "format is not compatible");
    expectError<ex::InvalidArgument>([] { LLRecord(nullptr, ChunkAddress(0, 5, 7), false); }, "invalid null hash");

    LLRecord corrupt;
    corrupt.data()[LLRecord::OFF_ADDRESS + 6] = static_cast<char>(0xA3); // index 0x2300 with the flag
    corrupt.data()[LLRecord::OFF_ADDRESS + 7] = 0;
    // With the flag bit removed, 0xA3 becomes 0x23 and the index 0x2300, which is 8960.
    // getAddrID() refuses it as well, although it returns no index.
    expectError<ex::DataCorrupt>([&] { corrupt.getAddress(); }, "invalid ChunkIdx[8960]");
    expectError<ex::DataCorrupt>([&] { corrupt.getAddrID(); }, "invalid ChunkIdx[8960]");
}

TEST(LayerPathTest, LevelsOfNumbers)
{
    struct Case {
        uint64_t id;
        std::string path;
    };
    // Each parent level is the id below it divided by 1024, rounded down, until the value is under
    // 1024: 5000000 gives 4882, then 4. No directory thus holds more than 1024 numbered children
    // below the top level, and the largest 64-bit id needs seven levels.
    const std::vector<Case> cases = {
        {0, "0"},
        {7, "7"},
        {1023, "1023"},
        {1024, "1/1024"},
        {5000000, "4/4882/5000000"},
        {uint64_t{1} << 20, "1/1024/1048576"},
        {(uint64_t{1} << 40) - 1, "1023/1048575/1073741823/1099511627775"},
        {~uint64_t{0}, "15/16383/16777215/17179869183/17592186044415/18014398509481983/18446744073709551615"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getIDLayerPath(c.id).str(), c.path);
        // get_layers_by_id() has to return the same levels as separate parts, outermost first.
        std::string joined;
        for (const orvik::Path& level : get_layers_by_id(c.id)) {
            joined += (joined.empty() ? "" : "/") + level.str();
        }
        EXPECT_EQ(joined, c.path);
    }
}

TEST(LayerPathTest, PoolAndGroupPaths)
{
    struct Case {
        uint8_t stream;
        uint64_t bucket;
        std::string pool;
        std::string group;
    };
    // The stream id comes first as a level of its own. A group covers 1024 buckets and is named
    // after its first one: 5000000 rounds down to 4999168, 5123 to 5120, and 1023 to 0.
    const std::vector<Case> cases = {
        {0, 0, "0/0", "0/0"},
        {255, 1024, "255/1/1024", "255/1/1024"},
        {3, 5000000, "3/4/4882/5000000", "3/4/4882/4999168"},
        {3, 5123, "3/5/5123", "3/5/5120"},
        {0, 1023, "0/1023", "0/0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getPoolIDLayerPath(c.stream, c.bucket).str(), c.pool);
        const GroupID group(c.stream, c.bucket);
        EXPECT_EQ(group.getRelPath().str(), c.group);
        EXPECT_EQ(group.getStreamID(), c.stream);
        EXPECT_EQ(group.getStartBucketID(), c.bucket & ~uint64_t{1023});
        EXPECT_EQ(GroupID(ChunkAddress::makeAddrID(c.stream, c.bucket)), group);
    }
    // A bucket has 40 bits, with the stream stored above them, so 2^40 is the first value that
    // would run into the stream id.
    expectError<ex::InvalidArgument>([] { getPoolIDLayerPath(0, uint64_t{1} << 40); },
                                     "Invalid bucket id[1099511627776]");
    expectError<ex::InvalidArgument>([] { GroupID(0, uint64_t{1} << 40); }, "Invalid bucket id[1099511627776]");
}

TEST(GroupIDTest, UninitializedAndOrder)
{
    const GroupID unset;
    EXPECT_FALSE(unset.isInitialized());
    expectError<dedup::DedupException>([&] { unset.getRelPath(); }, "GroupID not initialized");

    // The stream is compared before the bucket, so bucket 5000 of stream 0 sorts ahead of bucket 0
    // of stream 1. Buckets 1024 and 2047 fall in one group and compare equal.
    EXPECT_LT(GroupID(0, 5000), GroupID(1, 0));
    EXPECT_LT(GroupID(1, 0), GroupID(1, 1024));
    EXPECT_EQ(GroupID(1, 1024), GroupID(1, 2047));
    EXPECT_EQ(GroupID(2, 3000).getAddrID(), (uint64_t{2} << 40) | 2048);
}
