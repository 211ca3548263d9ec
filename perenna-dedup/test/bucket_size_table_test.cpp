/*
 * Checks the packed table of chunk sizes from writing through parsing to lookup. SizeStore packs a
 * type and a size into 15 bits per chunk, parseChunkSize reads the table from behind a 64-byte
 * header and compares its CRC, and ChunkSizeKeeper turns the resulting pairs into offsets and
 * ranges. The table holds neither the chunk count nor the CRC, so the caller has to pass both to
 * the parser.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/bucket_size_table.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;

namespace {

using SizePairs = std::vector<std::pair<uint16_t, CompressType>>;

// The explicit length keeps the zero bytes of the table, at which a plain C string would end.
std::string tableOf(SizeStore& store)
{
    auto [table, length] = store.flush();
    return std::string(table.get(), length);
}

// A file holding a 64-byte stand-in header followed by `table`.
class SizeTableFile {
public:
    // _path is built from _dir, so _dir has to stay declared first.
    explicit SizeTableFile(const std::string& table) : _path(_dir / "table")
    {
        const orvik::ScopedFd fd(_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        // The parser starts at offset 64, so the filler in front needs exactly that length.
        const std::string content = std::string(64, 'h') + table;
        fd.pwrite(content.data(), content.size(), 0);
    }

    SizePairs parse(uint32_t ckNum, uint32_t sizeCrc) const
    {
        const orvik::ScopedFd fd(_path, O_RDONLY);
        return parseChunkSize(fd, ckNum, sizeCrc);
    }
    const std::string& path() const { return _path; }

private:
    palisor::testing::TempDir _dir;
    std::string _path;
};

TEST(SizeStoreTest, WorkedExamplePacksFifteenBitRecords)
{
    // Three type bits come before twelve size bits, highest bit first: Lz4 with 0x123 gives 001
    // 0001 0010 0011, the first 15 bits of 22 46. A size of 4096 does not fit in twelve bits, so
    // None stores 0 and the parser derives 4096 from the type. Four records make 60 bits, and four
    // zero bits fill up the eighth byte.
    SizeStore store(SizeStore::StorageTypeBucket);
    store.add(CompressType::Lz4, 0x123);
    store.add(CompressType::None, 4096);
    store.add(CompressType::Compacted, 0);
    store.add(CompressType::ZSTD, 0xFFF);
    EXPECT_EQ(store.getChunkSizeLeng(), 8u);
    const std::string table = tableOf(store);
    EXPECT_EQ(table, std::string("\x22\x46\x00\x02\x00\x02\xFF\xF0", 8));
    EXPECT_EQ(orvik::crc32(0, table.data(), table.size()), 0xAE777261u);

    const SizeTableFile file(table);
    EXPECT_EQ(file.parse(4, 0xAE777261u), (SizePairs{{0x123, CompressType::Lz4},
                                                     {4096, CompressType::None},
                                                     {0, CompressType::Compacted},
                                                     {0xFFF, CompressType::ZSTD}}));
}

TEST(SizeStoreTest, RefusesRecordsThatDoNotFitAndTheRecordAfterAFullBucket)
{
    SizeStore store(SizeStore::StorageTypeBucket);
    // Twelve bits hold sizes up to 4095 and three bits hold types up to 7. A refused add must not
    // leave a partial record, so the length stays 0.
    expectError<orvik::exception::InvalidArgument>([&] { store.add(CompressType::Lz4, 4096); },
                                                   "Invalid type[1] size[4096]");
    expectError<orvik::exception::InvalidArgument>([&] { store.add(static_cast<CompressType>(8), 1); },
                                                   "Invalid type[8] size[1]");
    EXPECT_EQ(store.getChunkSizeLeng(), 0u);
    for (int i = 0; i < 8192; ++i) {
        store.add(CompressType::None, 123);
    }
    // 8192 records of 15 bits are 122880 bits, exactly 15360 bytes, so there is no room for one
    // more.
    EXPECT_EQ(store.getChunkSizeLeng(), 15360u);
    expectError<orvik::exception::DedupEngine::DedupException>([&] { store.add(CompressType::None, 0); },
                                                               "Invalid workflow[15360]");

    // The constructor accepts an unknown storage type; the error appears at the first add.
    SizeStore unknown("other");
    expectError<orvik::exception::DedupEngine::DedupException>([&] { unknown.add(CompressType::Lz4, 1); },
                                                               "Invalid workflow");
}

TEST(ParseChunkSizeTest, FullTableRoundTripsEveryTypeAndSize)
{
    // The fixed seed gives the same table on every run, so a failure can be repeated.
    std::mt19937 generator(7);
    SizeStore store(SizeStore::StorageTypeBucket);
    SizePairs expected;
    for (int i = 0; i < 8192; ++i) {
        const auto type = static_cast<CompressType>(generator() % 8);
        const auto size = static_cast<uint16_t>(generator() % 4096);
        store.add(type, size);
        // Parsing does not return all that was added. None gives 4096 and Compacted gives 0
        // whatever size was passed, and types 3, 5, 6 and 7 come back as None with size 0, which
        // differs from a stored chunk of 4096.
        switch (type) {
        case CompressType::None:
            expected.emplace_back(4096, type);
            break;
        case CompressType::Lz4:
        case CompressType::ZSTD:
            expected.emplace_back(size, type);
            break;
        case CompressType::Compacted:
            expected.emplace_back(0, type);
            break;
        default:
            expected.emplace_back(0, CompressType::None);
            break; // 3, 5, 6, 7: empty chunks
        }
    }
    const std::string table = tableOf(store);
    ASSERT_EQ(table.size(), 15360u);
    const uint32_t crc = orvik::crc32(0, table.data(), table.size());
    EXPECT_EQ(SizeTableFile(table).parse(8192, crc), expected);
    // Exactly 15360 bytes are read: one byte fewer in the file is a short table.
    expectError<orvik::exception::DataCorrupt>(
        [&] {
            const SizeTableFile shortFile(table.substr(0, table.size() - 1));
            shortFile.parse(8192, crc);
        },
        "/table]");
}

TEST(ParseChunkSizeTest, RefusesBadCountsShortAndDamagedTables)
{
    const SizeTableFile file(std::string("\x22\x46\x00\x02\x00\x02\xFF\xF0", 8));
    expectError<orvik::exception::InvalidArgument>([&] { file.parse(0, 0); }, "Invalid chunkNum[0]");
    expectError<orvik::exception::InvalidArgument>([&] { file.parse(8193, 0); }, "Invalid chunkNum[8193]");
    // Five records need 75 bits, so 10 bytes, but the file has 8 after the header. The next case
    // has enough bytes, and its CRC is wrong in the last bit.
    expectError<orvik::exception::DataCorrupt>([&] { file.parse(5, 0); }, "Invalid bucket size[" + file.path() + "]");
    expectError<orvik::exception::DataCorrupt>([&] { file.parse(4, 0xAE777260u); },
                                               "Invalid bucket size[" + file.path() + "] content");
}

// The chunks start at offsets 0, 100, 4196, 4196 and 4203, because chunks 2 and 4 take no space in
// the bucket.
class ChunkSizeKeeperTest : public ::testing::Test {
protected:
    // Sizes 100, 4096, 0 (compacted), 7, 0 (empty).
    const ChunkSizeKeeper keeper{SizePairs{{100, CompressType::Lz4},
                                           {4096, CompressType::None},
                                           {0, CompressType::Compacted},
                                           {7, CompressType::ZSTD},
                                           {0, CompressType::None}}};
};

TEST_F(ChunkSizeKeeperTest, SizesOffsetsAndPrecedingEmptyChunks)
{
    EXPECT_EQ(keeper.getChunkNum(), 5u);
    const std::vector<uint32_t> sizes{100, 4096, 0, 7, 0};
    // The count includes chunks of size 0 of either type, so chunk 4 counts although it is None.
    // Index 5, one past the last chunk, is valid here and gives the total of 2, while getChunkSize
    // accepts indexes up to 4.
    const std::vector<uint32_t> preceding{0, 0, 0, 1, 1, 2};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(keeper.getChunkSize(i), sizes[i]) << i;
        EXPECT_EQ(keeper.getPrecedingCompactedChunkCount(i), preceding[i]) << i;
    }
    EXPECT_EQ(keeper.getPrecedingCompactedChunkCount(5), preceding[5]);
    EXPECT_EQ(keeper.getTotalSize(), 4203u);
    expectError<orvik::exception::InvalidArgument>([&] { keeper.getPrecedingCompactedChunkCount(6); },
                                                   "Invalid chunk index[6]");
    expectError<orvik::exception::InvalidArgument>([&] { keeper.getChunkSize(5); }, "Invalid chunk index[5]");
}

TEST_F(ChunkSizeKeeperTest, LocatorsCoverARangeAndRefuseEmptyChunksUnlessAllowed)
{
    // A count of 0 is a valid request and gives an empty result.
    const auto none = keeper.getChunkLocators(0, 0, false);
    EXPECT_EQ(none.offset, 0u);
    EXPECT_EQ(none.length, 0u);
    EXPECT_TRUE(none.compressInfoList.empty());

    // The arguments are the first chunk and a count. The offset is the size of chunk 0, and the
    // length is 4096 + 0 + 7 = 4103. The compacted chunk keeps its entry, so list positions still
    // match chunk indexes.
    const auto run = keeper.getChunkLocators(1, 3, true);
    EXPECT_EQ(run.offset, 100u);
    EXPECT_EQ(run.length, 4103u);
    EXPECT_EQ(
        run.compressInfoList,
        (std::vector<CompressInfo>{{CompressType::None, 4096}, {CompressType::Compacted, 0}, {CompressType::ZSTD, 7}}));
    const auto last = keeper.getChunkLocators(3, 1, false);
    EXPECT_EQ(last.offset, 4196u);
    EXPECT_EQ(last.length, 7u);

    // The message carries the first index of the range, 1, although the compacted chunk is 2. The
    // empty None chunk 4 is refused in the same way.
    expectError<orvik::exception::DedupEngine::DedupException>([&] { keeper.getChunkLocators(1, 3, false); },
                                                               "reading compacted chunk [1]");
    expectError<orvik::exception::DedupEngine::DedupException>([&] { keeper.getChunkLocators(4, 1, false); },
                                                               "reading compacted chunk [4]");
    // Chunks 4 and 5 are asked for, but the last one is 4; allowing empty chunks does not relax
    // the range check.
    expectError<orvik::exception::InvalidArgument>([&] { keeper.getChunkLocators(4, 2, true); },
                                                   "Invalid chunk index[4][2]");
}

} // namespace
