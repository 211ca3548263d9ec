/*
 * Checks the bucket writer from constructor to finished bytes. A test gives a BucketFileWrite a
 * sink, feeds it chunks through writeBuf, calls flush once, and then takes the in-memory image out
 * through imageOf, reads the stored file back with BucketFileRead, or compares the trace left in a
 * RecordingSink. Flush has to come before the image is taken, because header, size table,
 * checksums and parity reach the sink only then. Expected bytes are rebuilt in the tests from the
 * input chunks, so a change of the on-disk layout shows up here as a failed offset, size or
 * checksum.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/bucket_test_support.h"
#include "util/redundancy.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
using namespace bucket_test;

namespace {

// Returned by its concrete type so it converts to the writer's sink pointer; imageOf relies on
// this type when it casts back.
std::unique_ptr<ChunkCollectorBucketWriter> collector()
{
    return std::make_unique<ChunkCollectorBucketWriter>();
}

// The finished image of a writer built on a chunk-collecting sink.
std::string imageOf(BucketFileWrite& writer)
{
    // The sink is moved out of the writer, so an image can be taken once per writer, after flush.
    // The cast to a reference throws std::bad_cast when the writer was built on another kind of
    // sink.
    const auto sink = writer.releaseBucketWriter();
    const auto& collected = dynamic_cast<const ChunkCollectorBucketWriter&>(*sink);
    std::string image;
    collected.forEachBlock(collected.size(), [&](std::string&& block) { image += block; });
    return image;
}

// There is no bounds check: offset + 4 must not exceed the image size.
uint32_t u32At(const std::string& image, size_t offset)
{
    return loadBigEndian<uint32_t>(image.data() + offset);
}

TEST(BucketFileWriteTest, ModeKeyAndSinkAreCheckedAtConstruction)
{
    struct Case {
        uint32_t mode;
        std::string message;
    };
    // The three combinations cover neither protection, both protections, and chunk CRC without
    // compression. A bucket carries either chunk CRCs or parity, and CRCs need the compressed
    // layout.
    for (const Case& c :
         {Case{BUCKET_MODE_COMPRESS, "Bucket should have chunkcrc or parity enabled"},
          Case{CompressCrc | BUCKET_MODE_INPLACE_PARITY, "Bucket should not have both chunkcrc or parity enabled"},
          Case{BUCKET_MODE_CHUNK_CRC, "chunkcrc should use with compress mode"}}) {
        expectError<orvik::exception::InvalidArgument>(
            [&] { BucketFileWrite(0, 1, c.mode, std::nullopt, collector()); }, "Invalid bucket mode: " + c.message);
    }
    expectError<orvik::exception::DedupEngine::DedupException>(
        [] { BucketFileWrite(0, 1, CompressCrc, std::nullopt, nullptr); }, "Invalid null bucket writer");
    // Mode and key ID must agree in both directions: an encrypted mode without a key ID is
    // refused, and so is a key ID with an unencrypted mode.
    expectError<orvik::exception::DedupEngine::DedupException>(
        [] { BucketFileWrite(0, 1, EncryptedCrc, std::nullopt, collector()); },
        "Mismatched bucket mode and keyID value!");
    expectError<orvik::exception::DedupEngine::DedupException>(
        [] { BucketFileWrite(0, 1, CompressCrc, 5, collector()); }, "Mismatched bucket mode and keyID value!");
    // MAX_BUCKET_NUM itself is already out of range, so the largest usable bucket ID lies below
    // it.
    EXPECT_THROW(BucketFileWrite(0, MAX_BUCKET_NUM, CompressCrc, std::nullopt, collector()),
                 orvik::exception::InvalidArgument);
}

TEST(BucketFileWriteTest, AddressesAndRelativePath)
{
    BucketFileWrite writer(3, 5000000, CompressCrc, std::nullopt, collector());
    // The directories come from dividing the bucket ID by 1024 once and twice: 5000000 / 1024 =
    // 4882 and 4882 / 1024 = 4, below the stream directory 3.
    EXPECT_EQ(writer.getRelativePath().str(), "3/4/4882/5000000.buk");
    EXPECT_EQ(writer.getBukID(), 5000000u);
    // The stream ID sits above the low 40 bits, which hold the bucket ID.
    EXPECT_EQ(writer.getAddrID(), (uint64_t{3} << 40) | 5000000);
    // writeBuf returns the zero-based index of the stored chunk within the bucket.
    EXPECT_EQ(writer.writeBuf(CompressType::None, chunkOf(plainChunk(1))), 0u);
    EXPECT_EQ(writer.writeBuf(CompressType::None, chunkOf(plainChunk(2))), 1u);
    EXPECT_EQ(writer.getChunkNum(), 2u);
}

// A refused chunk must leave no trace in count, data, checksum or parity. Every case therefore
// puts the bad chunk between two good ones, then flushes and checks the stored file.
TEST(BucketFileWriteTest, RefusedChunksLeaveTheBucketAsItWas)
{
    struct Case {
        uint32_t mode;
        CompressType type;
        size_t size;
        bool invalidArgument;
        std::string message;
    };
    // A compressed chunk must be smaller than 4096 bytes, so Lz4 and ZSTD at exactly 4096 are
    // refused. An uncompressed one must be exactly 4096: larger sizes raise InvalidArgument,
    // smaller ones DedupException.
    for (const Case& c : {Case{CompressCrc, CompressType::Lz4, 4096, true, "Invalid type[1] size[4096]"},
                          Case{CompressParity, CompressType::ZSTD, 4096, true, "Invalid type[2] size[4096]"},
                          Case{CompressCrc, CompressType::None, 4097, true, "Invalid chunk size[4097]"},
                          Case{CompressCrc, CompressType::None, 100, false, "Invalid chunk size[100]"},
                          Case{CompressParity, CompressType::None, 0, false, "Invalid chunk size[0]"},
                          Case{PlainParity, CompressType::None, 4095, false, "Invalid chunk size[4095]"},
                          Case{PlainParity, CompressType::None, 4097, true, "Invalid chunk size[4097]"}}) {
        const palisor::testing::TempDir dir;
        // A file sink is used here because BucketFileRead opens the bucket from a directory. The
        // directory is new for each case, so bucket 9 never meets the file of an earlier case.
        BucketFileWrite writer(0, 9, c.mode, std::nullopt,
                               std::make_unique<FileBucketWriter>(dir.path(), 0, 9, std::nullopt));
        writer.writeBuf(CompressType::None, chunkOf(plainChunk(1)));
        const auto refused = [&] { writer.writeBuf(c.type, chunkOf(std::string(c.size, 'r'))); };
        if (c.invalidArgument) {
            expectError<orvik::exception::InvalidArgument>(refused, c.message);
        } else {
            expectError<orvik::exception::DedupEngine::DedupException>(refused, c.message);
        }
        writer.writeBuf(CompressType::None, chunkOf(plainChunk(2)));
        // Two chunks of 4096 bytes give 8192; a refused chunk that had been counted would change
        // one of the two numbers.
        EXPECT_EQ(writer.flush(), (std::pair<uint16_t, uint32_t>{2, 8192})) << c.message;
        const BucketFileRead reader(dir.path(), 0, 9);
        EXPECT_NO_THROW(reader.checkIntegrity()) << c.message;
    }
}

TEST(BucketFileWriteTest, TheChunkAfterAFullBucketIsRefused)
{
    BucketFileWrite writer(0, 1, CompressParity, std::nullopt, collector());
    // Compacted chunks carry no bytes, so the bucket reaches its limit of 8192 chunks by count
    // alone, with indexes 0 to 8191.
    for (uint32_t i = 0; i < 8192; ++i) {
        ASSERT_EQ(writer.writeBuf(CompressType::Compacted, Chunk()), i);
    }
    expectError<orvik::exception::DedupEngine::DedupException>(
        [&] { writer.writeBuf(CompressType::Compacted, Chunk()); }, "too much chunk[8192]");
    // The refused write does not spoil the bucket: it can still be flushed with its 8192 chunks
    // and zero data bytes.
    EXPECT_EQ(writer.flush(), (std::pair<uint16_t, uint32_t>{8192, 0}));
    const std::string image = imageOf(writer);
    EXPECT_EQ(u32At(image, BucketFileHeader::OFF_CHUNK_NUM), 8192u);
    // The 15360-byte table ends inside the reserve; then the redundancy block (no data, no parity).
    EXPECT_EQ(image.size(), COMPRESS_RESERVED_LENG + Redundancy::getSize(15360, SIZE_REDUNDANCY_COVERAGE));
}

// Records what the writer asks of its sink, in order.
class RecordingSink : public BucketWriter {
public:
    explicit RecordingSink(std::vector<std::string>& calls) : _calls(calls) {}
    void write(Chunk&& chunk) override { _calls.push_back("chunk " + std::to_string(chunk.size())); }
    void writeMetaData(const char*, size_t size) override { _calls.push_back("meta " + std::to_string(size)); }
    void writeHeader(const char*, size_t size, uint64_t offset) override
    {
        _calls.push_back("header " + std::to_string(size) + "@" + std::to_string(offset));
    }
    void reserveHeaderSize(int64_t size) override { _calls.push_back("reserve " + std::to_string(size)); }
    // Constant zero: this sink stores nothing, so the trace is the only result to check.
    uint64_t size() const override { return 0; }
    void flushBuffer() override { _calls.push_back("flushBuffer"); }
    void finish() override { _calls.push_back("finish"); }

private:
    std::vector<std::string>& _calls;
};

// The fixed header and the size table go out last, at offsets 0 and 64 in the space reserved at
// the start, since their counts and checksums are known only after the data. Finish must close the
// sequence.
TEST(BucketFileWriteTest, FlushOrderOfCompressedAndUncompressedBuckets)
{
    std::vector<std::string> calls;
    BucketFileWrite compressed(0, 1, CompressCrc, std::nullopt, std::make_unique<RecordingSink>(calls));
    compressed.writeBuf(CompressType::Lz4, chunkOf(std::string(100, 'c')));
    compressed.writeBuf(CompressType::Compacted, Chunk());
    compressed.flush();
    // Two chunks at 15 bits each need (15 x 2 + 7) / 8 = 4 bytes of size table, which is the
    // length the redundancy is computed for.
    const std::string redundancy = "meta " + std::to_string(Redundancy::getSize(4, SIZE_REDUNDANCY_COVERAGE));
    // The "meta 4" entry is the chunk CRC table: one CRC for the Lz4 chunk and none for the
    // compacted one.
    EXPECT_EQ(calls, (std::vector<std::string>{"reserve 16384", "chunk 100", "chunk 0", "flushBuffer", "meta 4",
                                               redundancy, "header 64@0", "header 4@64", "finish"}));
    // Flush ends the writer's life cycle, so a second call throws instead of writing another
    // trailer.
    expectError<orvik::exception::DedupEngine::DedupException>([&] { compressed.flush(); }, "Invalid workflow");

    calls.clear();
    BucketFileWrite plain(0, 1, PlainParity, std::nullopt, std::make_unique<RecordingSink>(calls));
    plain.writeBuf(CompressType::None, chunkOf(plainChunk(1)));
    plain.flush();
    // An uncompressed bucket has no size table and no redundancy block. Its only trailer is the
    // parity, 4096 bytes here because a single chunk fills a single stripe.
    EXPECT_EQ(calls, (std::vector<std::string>{"reserve 4096", "chunk 4096", "flushBuffer", "meta 4096", "header 64@0",
                                               "finish"}));
}

TEST(BucketFileWriteTest, CompressedHeaderTableAndChunkCrcTable)
{
    // The extra bit 0x100 lies outside the known modes and must reach the header unchanged.
    BucketFileWrite writer(1, 2, EncryptedCrc | 0x100, 0x1122334455667788, collector());
    const std::string first(300, 'a');
    const std::string third(4096, 'n');
    writer.writeBuf(CompressType::Lz4, chunkOf(first));
    writer.writeBuf(CompressType::Compacted, Chunk());
    writer.writeBuf(CompressType::None, chunkOf(third));
    // 300 + 0 + 4096 = 4396 data bytes; the compacted chunk counts as a chunk but adds no bytes.
    EXPECT_EQ(writer.flush(), (std::pair<uint16_t, uint32_t>{3, 4396}));
    const std::string image = imageOf(writer);

    EXPECT_EQ(image.substr(0, 4), "bFiL");
    EXPECT_EQ(loadBigEndian<uint16_t>(image.data() + 4), 3u);
    EXPECT_EQ(loadBigEndian<uint16_t>(image.data() + 6), 0u);
    EXPECT_EQ(u32At(image, 8), EncryptedCrc | 0x100) << "unknown mode bits are kept";
    EXPECT_EQ(u32At(image, 12), 3u);
    const std::string table = image.substr(64, 6); // (15 x 3 + 7) / 8
    EXPECT_EQ(u32At(image, 16), orvik::crc32(0, table.data(), table.size()));
    EXPECT_EQ(loadBigEndian<uint64_t>(image.data() + 20), 0x1122334455667788u);
    EXPECT_EQ(image[28], '\0');
    EXPECT_EQ(image.substr(33, 27), std::string(27, '\0'));
    // The header checksum covers bytes 0 to 59 and sits right behind them, so the other header
    // fields have to be final before it is computed.
    EXPECT_EQ(u32At(image, 60), orvik::crc32(0, image.data(), 60));
    // The table ends at 64 + 6 = 70; the rest of the reserve must be zero.
    EXPECT_EQ(image.substr(70, COMPRESS_RESERVED_LENG - 70), std::string(COMPRESS_RESERVED_LENG - 70, '\0'));
    // Data starts at the end of the reserve and is packed without gaps, so the third chunk follows
    // the first directly.
    EXPECT_EQ(image.substr(COMPRESS_RESERVED_LENG, 4396), first + third);

    // Two CRC entries: the compacted chunk has none.
    const std::string crcTable = image.substr(COMPRESS_RESERVED_LENG + 4396, 8);
    EXPECT_EQ(u32At(crcTable, 0), orvik::crc32(0, first.data(), first.size()));
    EXPECT_EQ(u32At(crcTable, 4), orvik::crc32(0, third.data(), third.size()));
    EXPECT_EQ(loadBigEndian<uint32_t>(image.data() + 29), orvik::crc32(0, crcTable.data(), crcTable.size()));
    // The redundancy block comes last and is sized by the 6-byte size table, not by the chunk
    // data.
    EXPECT_EQ(image.size(), COMPRESS_RESERVED_LENG + 4396 + 8 + Redundancy::getSize(6, SIZE_REDUNDANCY_COVERAGE));
}

TEST(BucketFileWriteTest, ParityStripesAreTheXorOfEveryThirtySecondChunk)
{
    BucketFileWrite writer(0, 1, CompressParity, std::nullopt, collector());
    std::vector<std::string> stored;
    for (uint32_t i = 0; i < 70; ++i) {
        // Stripe 5 receives chunks 5, 37 and 69 of different lengths; stripes 30 and 31 get empty ones.
        const size_t length = i % 32 >= 30 ? 0 : 1 + (i * 61) % 4095;
        stored.push_back(plainChunk(i).substr(0, length));
        writer.writeBuf(length == 0 ? CompressType::Compacted : CompressType::Lz4, chunkOf(stored.back()));
    }
    writer.flush();
    const std::string image = imageOf(writer);
    std::string expected;
    size_t dataLength = 0;
    for (uint32_t stripe = 0; stripe < 32; ++stripe) {
        std::string parity;
        for (uint32_t i = stripe; i < stored.size(); i += 32) {
            // Parity is as long as the longest chunk of its stripe, with shorter chunks treated as
            // zero-padded. Stripe 5 thus takes 2258 bytes, and stripes 30 and 31 take none.
            parity.resize(std::max(parity.size(), stored[i].size()), '\0');
            for (size_t b = 0; b < stored[i].size(); ++b) {
                parity[b] = static_cast<char>(parity[b] ^ stored[i][b]);
            }
        }
        expected += parity;
    }
    for (const std::string& chunk : stored) {
        dataLength += chunk.size();
    }
    // The stripes follow the data in order 0 to 31 without padding, so a wrong length in one
    // shifts those behind it.
    EXPECT_EQ(image.substr(COMPRESS_RESERVED_LENG + dataLength, expected.size()), expected);
    // A parity bucket has no chunk CRC table, and the field for its checksum stays zero.
    EXPECT_EQ(u32At(image, BucketFileHeader::OFF_CRC_OF_CHUNK_CRC), 0u);
}

TEST(BucketFileWriteTest, EmptyBuckets)
{
    BucketFileWrite compressed(0, 1, CompressCrc, std::nullopt, collector());
    EXPECT_EQ(compressed.flush(), (std::pair<uint16_t, uint32_t>{0, 0}));
    const std::string image = imageOf(compressed);
    EXPECT_EQ(u32At(image, BucketFileHeader::OFF_CHUNK_NUM), 0u);
    EXPECT_EQ(u32At(image, BucketFileHeader::OFF_CHUNK_SIZE_CRC), 0u);
    // Even without chunks the compressed bucket keeps its full reserve and a redundancy block for
    // an empty table.
    EXPECT_EQ(image.size(), COMPRESS_RESERVED_LENG + Redundancy::getSize(0, SIZE_REDUNDANCY_COVERAGE));

    BucketFileWrite plain(0, 1, PlainParity, std::nullopt, collector());
    plain.flush();
    EXPECT_EQ(imageOf(plain).size(), RESERVED_LENG);

    // A compressed bucket without chunks is not readable.
    const palisor::testing::TempDir dir;
    // The image taken above is stored as a file to show that the writer produces an empty bucket
    // which the reader's constructor then refuses.
    storeImage(dir.path(), 0, 1, image.data(), image.size());
    expectError<orvik::exception::InvalidArgument>([&] { BucketFileRead(dir.path(), 0, 1); }, "Invalid chunkNum[0]");
}

} // namespace
