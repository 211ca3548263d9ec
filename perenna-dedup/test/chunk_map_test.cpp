#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/chunk_map_record.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint64_t K = 4096;

ChunkAddress at(uint16_t index)
{
    return ChunkAddress(2, 40, index);
}

// A map as (offset, first address index, map number, repeat) for compact comparisons.
struct Expected {
    uint64_t offset;
    uint16_t index;
    uint16_t num;
    uint16_t repeat;
};

void expectMaps(const std::list<ChunkMapRead>& maps, const std::vector<Expected>& expected)
{
    ASSERT_EQ(maps.size(), expected.size());
    auto map = maps.begin();
    for (const auto& e : expected) {
        EXPECT_EQ(*map, ChunkMapRead(e.offset, at(e.index), e.num, e.repeat, false)) << map->str();
        ++map;
    }
}

// Three repetitions of eight chunks from index 0, at offset 0.
ChunkMapRead threeTimesEight()
{
    return ChunkMapRead(0, at(0), 8, 2, false);
}

} // namespace

TEST(ChunkMapTest, ExpandMapAlongTheBucket)
{
    ChunkMapWrite map;
    EXPECT_TRUE(map.tryExpandMap(0, at(0), 10));
    EXPECT_TRUE(map.tryExpandMap(10 * K, at(10), 5));
    EXPECT_EQ(map.getLength(), 15u);
    EXPECT_FALSE(map.tryExpandMap(15 * K, at(16), 1)) << "the next address is index 15";
    EXPECT_FALSE(map.tryExpandMap(16 * K, at(15), 1)) << "the next offset is 15 chunks on";
    EXPECT_EQ(map.convert(), ChunkMapRead(0, at(0), 15, 0, false));

    ChunkMapWrite nearEnd;
    ASSERT_TRUE(nearEnd.tryExpandMap(0, at(8180), 10));
    expectError<ex::Exception>([&] { nearEnd.tryExpandMap(10 * K, at(8190), 3); }, "Invalid chunk address");
    EXPECT_EQ(nearEnd.getLength(), 10u);
    EXPECT_TRUE(nearEnd.tryExpandMap(10 * K, at(8190), 2));

    ChunkMapWrite fresh;
    EXPECT_THROW(fresh.tryExpandMap(0, at(8190), 3), ex::InvalidArgument) << "would run past the bucket";

    ChunkMapWrite inherited(ChunkMapRead(0, at(0), 4, 0, true));
    EXPECT_FALSE(inherited.tryExpandMap(4 * K, at(4), 1));
    ChunkMapWrite repeated(ChunkMapRead(0, at(0), 4, 1, false));
    EXPECT_FALSE(repeated.tryExpandMap(8 * K, at(4), 1));
}

TEST(ChunkMapTest, ExpandZero)
{
    ChunkMapWrite zeros;
    EXPECT_EQ(zeros.tryExpandZero(0, 5), std::make_pair(5 * K, uint64_t{0}));
    EXPECT_TRUE(zeros.isZero());
    EXPECT_EQ(zeros.tryExpandZero(5 * K, 2), std::make_pair(7 * K, uint64_t{0}));
    EXPECT_EQ(zeros.tryExpandZero(9 * K, 2), std::make_pair(9 * K, uint64_t{2})) << "not where the map ends";
    EXPECT_EQ(zeros.convert(), ChunkMapRead(0, 7, false));

    ChunkMapWrite nearlyFull(ChunkMapRead(0, 0xFFFFFFFEu, false));
    EXPECT_EQ(nearlyFull.tryExpandZero(uint64_t{0xFFFFFFFE} * K, 5),
              std::make_pair(uint64_t{0xFFFFFFFF} * K, uint64_t{4}));

    ChunkMapWrite mapping;
    ASSERT_TRUE(mapping.tryExpandMap(0, at(0), 3));
    EXPECT_EQ(mapping.tryExpandZero(3 * K, 4), std::make_pair(3 * K, uint64_t{4}));
}

TEST(ChunkMapTest, RepeatSameChunks)
{
    ChunkMapWrite map(ChunkMapRead(0, at(0), 8, 0, false));
    EXPECT_TRUE(map.tryRepeat(ChunkMapWrite(ChunkMapRead(8 * K, at(0), 8, 0, false))));
    EXPECT_EQ(map.getLength(), 16u);
    EXPECT_TRUE(map.tryRepeat(ChunkMapWrite(ChunkMapRead(16 * K, at(0), 8, 0, false))));
    EXPECT_EQ(map.convert(), ChunkMapRead(0, at(0), 8, 2, false));

    struct Refused {
        const char* label;
        ChunkMapRead other;
    };
    const Refused refused[] = {
        {"other address", ChunkMapRead(24 * K, at(1), 8, 0, false)},
        {"other count", ChunkMapRead(24 * K, at(0), 7, 0, false)},
        {"gap", ChunkMapRead(25 * K, at(0), 8, 0, false)},
        {"inherit flag", ChunkMapRead(24 * K, at(0), 8, 0, true)},
        {"zero map", ChunkMapRead(24 * K, 8, false)},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(map.tryRepeat(ChunkMapWrite(r.other))) << r.label;
    }
    ChunkMapWrite full(ChunkMapRead(0, at(0), 1, 65535, false));
    EXPECT_FALSE(full.tryRepeat(ChunkMapWrite(ChunkMapRead(65536 * K, at(0), 1, 0, false))));
    ChunkMapWrite almost(ChunkMapRead(0, at(0), 1, 65533, false));
    EXPECT_TRUE(almost.tryRepeat(ChunkMapWrite(ChunkMapRead(65534 * K, at(0), 1, 0, false))));
}

TEST(ChunkMapTest, TrimRepeatedMap)
{
    struct Case {
        uint64_t start;
        uint64_t end;
        std::vector<Expected> pieces;
    };
    const Case cases[] = {
        {12288, 86016, {{12288, 3, 5, 0}, {32768, 0, 8, 0}, {65536, 0, 5, 0}}},
        {32768, 65536, {{32768, 0, 8, 0}}},
        {0, 98304, {{0, 0, 8, 2}}},
        {0, 65536, {{0, 0, 8, 1}}},
        {4096, 28672, {{4096, 1, 6, 0}}},
        {36864, 45056, {{36864, 1, 2, 0}}},
        {8192, 98304, {{8192, 2, 6, 0}, {32768, 0, 8, 1}}},
        {0, 90112, {{0, 0, 8, 1}, {65536, 0, 6, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
        expectMaps(threeTimesEight().trim(c.start, c.end), c.pieces);
    }
}

TEST(ChunkMapTest, BrokenMapSplitsButDoesNotConvert)
{
    ChunkMapWrite map(threeTimesEight());
    EXPECT_EQ(map.trim(12288, 86016), 86016u);
    EXPECT_TRUE(map.isBroken());
    EXPECT_EQ(map.getOffset(), 12288u);
    EXPECT_EQ(map.getLength(), 18u);
    expectError<ex::Exception>([&] { map.convert(); }, "try to convert not intact chunk map");
    expectMaps(map.split(), {{12288, 3, 5, 0}, {32768, 0, 8, 0}, {65536, 0, 5, 0}});

    const ChunkMapWrite intact(threeTimesEight());
    expectError<ex::Exception>([&] { intact.split(); }, "try to split intact chunk map[8], type[0]");
}

TEST(ChunkMapTest, TrimUnrepeatedMaps)
{
    ChunkMapWrite mapping(ChunkMapRead(8 * K, at(100), 10, 0, true));
    EXPECT_EQ(mapping.trim(10 * K, 15 * K), 15 * K);
    EXPECT_EQ(mapping.convert(), ChunkMapRead(10 * K, at(102), 5, 0, true));

    ChunkMapWrite zeros(ChunkMapRead(0, 10, false));
    EXPECT_EQ(zeros.trim(3 * K, 100 * K), 10 * K);
    EXPECT_EQ(zeros.convert(), ChunkMapRead(3 * K, 7, false));
}

TEST(ChunkMapTest, BadTrimLeavesTheMapAsItWas)
{
    for (const auto& original : {threeTimesEight(), ChunkMapRead(0, at(0), 10, 0, false), ChunkMapRead(0, 10, false)}) {
        SCOPED_TRACE(original.str());
        ChunkMapWrite map(original);
        expectError<ex::Exception>([&] { map.trim(4096, 20000); },
                                   "left[20000], right[" + std::to_string(original.getEndOffset()) + "]");
        expectError<ex::Exception>([&] { map.trim(100, 8192); }, "left[0], right[100]");
        EXPECT_EQ(map.convert(), original);
        expectError<ex::Exception>([&] { map.trim(original.getEndOffset(), original.getEndOffset() + K); },
                                   "Invalid trim range[" + std::to_string(original.getEndOffset()) + "][" +
                                       std::to_string(original.getEndOffset() + K) + "], map[0][" +
                                       std::to_string(original.getEndOffset()) + "]");
        EXPECT_THROW(map.trim(8192, 8192), ex::InvalidArgument);
        EXPECT_EQ(map.convert(), original);
    }
}

TEST(ChunkMapTest, AccessorsByType)
{
    const ChunkMapRead repeated(4 * K, at(10), 8, 2, false);
    EXPECT_EQ(repeated.getAddressShift(4 * K), 0);
    EXPECT_EQ(repeated.getAddressShift(4 * K + 11 * K), 3);
    EXPECT_THROW(repeated.getAddressShift(repeated.getEndOffset()), ex::InvalidArgument);
    EXPECT_THROW(repeated.getAddressShift(0), ex::InvalidArgument);
    EXPECT_EQ(repeated.str(),
              "ChunkMapRead { isInherit[0], offset[16384], length[98304], endOffset[114688], type[0] }");

    const ChunkMapRead zeros(0, 4, true);
    expectError<ex::Exception>([&] { zeros.getMapNum(); }, "Invalid type for chunk map number[17]");
    expectError<ex::Exception>([&] { zeros.getAddress(); }, "Invalid type to get address[17]");
    expectError<ex::Exception>([&] { zeros.getAddressShift(0); }, "Invalid type to get address shift[17]");
    expectError<ex::Exception>([&] { zeros.getRepeat(); }, "Invalid type for repeat[1]");
    expectError<ex::Exception>([] { ChunkMapRead().getAddress(); }, "Invalid type to get address[0]");
    EXPECT_TRUE(zeros.isIdenticalRegardlessInheritBit(ChunkMapRead(0, 4, false)));
    EXPECT_FALSE(zeros == ChunkMapRead(0, 4, false));
}

TEST(ChunkMapTest, RecordRoundTrip)
{
    const ChunkMapRead maps[] = {ChunkMapRead(123 * K, at(77), 300, 9, true), ChunkMapRead(5 * K, 0xFFFFFFFFu, false),
                                 ChunkMapRead(0, at(0), 1, 0, false)};
    for (const auto& map : maps) {
        const ChunkMapRecord record(map);
        EXPECT_EQ(record.parse(), map) << map.str();
        EXPECT_EQ(record.getOffset(), map.getOffset());
    }
    const ChunkMapRecord mapping(maps[0]);
    EXPECT_EQ(static_cast<uint8_t>(mapping.cdata()[0]), 0x10);
    EXPECT_EQ(loadBigEndian<uint64_t>(mapping.cdata()) & ChunkMapRecord::FILE_IDX_FILTER, 123u);
    EXPECT_EQ(loadBigEndian<uint64_t>(mapping.cdata() + 8), at(77).exportData());
    EXPECT_EQ(loadBigEndian<uint32_t>(mapping.cdata() + 16), (300u << 16) | 9u);
    const ChunkMapRecord zero(maps[1]);
    EXPECT_EQ(loadBigEndian<uint64_t>(zero.cdata() + 8), 0u);
    EXPECT_EQ(loadBigEndian<uint32_t>(zero.cdata() + 16), 0xFFFFFFFFu);
}

TEST(ChunkMapTest, DamagedRecordsAreDataCorruption)
{
    char record[ChunkMapRecord::LENGTH] = {};
    record[0] = 0x11;
    record[19] = 3;
    EXPECT_EQ(ChunkMapRecord::parse(record), ChunkMapRead(0, 3, true));

    record[0] = 0x12;
    expectError<ex::Exception>([&] { ChunkMapRecord::parse(record); }, "Invalid chunk map type[18]");
    EXPECT_THROW(ChunkMapRecord::parse(record), ex::DataCorrupt);

    record[0] = 0x00;
    storeBigEndian(record + 8, uint64_t{0x2000});
    EXPECT_THROW(ChunkMapRecord::parse(record), ex::DataCorrupt);
}

TEST(ChunkMapTest, RestoreMetadata)
{
    const ChunkMapRead map(0, at(5), 100, 1, false);
    EXPECT_EQ(RestoreMetaWrapper::getLength(map), 228u);
    std::vector<char> buffer(228, '\x7f');
    expectError<ex::Exception>([&] { RestoreMetaWrapper(map, buffer.data(), 227, true); },
                               "Invalid meta length[227], minLen[228], isContainData[1]");
    EXPECT_NO_THROW(RestoreMetaWrapper(map, buffer.data(), 20, false));

    RestoreMetaWrapper meta(map, buffer.data(), buffer.size(), true);
    meta.setDataKeyID(0x0102030405060708ull);
    meta.setCompressInfo(99, {CompressType::ZSTD, 4096});
    meta.setCompressInfo(0, {CompressType::Lz4, 1234});
    EXPECT_EQ(static_cast<uint8_t>(buffer[28 + 198]), 0x50);
    EXPECT_EQ(buffer[28 + 199], 0x00);
    expectError<ex::Exception>(
        [&] {
            meta.setCompressInfo(100, {CompressType::None, 0});
        },
        "Index out of range[100][100]");
    expectError<ex::Exception>([&] { meta.getCompressInfo(100); }, "Index out of range[100][100]");
    expectError<ex::Exception>(
        [&] {
            meta.setCompressInfo(1, {CompressType::Lz4, 4097});
        },
        "Invalid compress info[4097][1]");
    expectError<ex::Exception>(
        [&] {
            meta.setCompressInfo(1, {static_cast<CompressType>(8), 10});
        },
        "Invalid compress info[10][8]");

    const RestoreMetaWrapper reread(buffer.data());
    EXPECT_EQ(reread.getLength(), 228u);
    EXPECT_EQ(reread.getChunkMap(), map);
    EXPECT_EQ(reread.getDataKeyID(), 0x0102030405060708ull);
    EXPECT_EQ(reread.getCompressInfo(99), (CompressInfo{CompressType::ZSTD, 4096}));
    EXPECT_EQ(reread.getCompressInfo(0), (CompressInfo{CompressType::Lz4, 1234}));
}

TEST(ChunkMapTest, RestoreMetadataRefusesWhatIsNoMapping)
{
    char buffer[64] = {};
    EXPECT_THROW(RestoreMetaWrapper(nullptr), ex::InvalidArgument);
    EXPECT_THROW(RestoreMetaWrapper(ChunkMapRead(0, at(0), 4, 0, false), nullptr, 64, true), ex::InvalidArgument);
    EXPECT_THROW(RestoreMetaWrapper(ChunkMapRead(0, 4, false), buffer, 64, true), dedup::DedupException);
    EXPECT_THROW(RestoreMetaWrapper(ChunkMapRead(), buffer, 64, true), ex::InvalidArgument);

    const ChunkMapRecord zero(ChunkMapRead(0, 4, false));
    std::copy(zero.cdata(), zero.cdata() + ChunkMapRecord::LENGTH, buffer);
    EXPECT_THROW(RestoreMetaWrapper{buffer}, dedup::DedupException);
    std::fill(buffer, buffer + sizeof(buffer), 0); // a Mapping record of no chunks
    expectError<ex::Exception>([&] { RestoreMetaWrapper{buffer}; }, "][0]");
}
