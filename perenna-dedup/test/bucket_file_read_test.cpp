/*
 * Tests reading bucket files back after writing them, and what the reader reports when bytes are
 * altered or cut off. A parameterised test fills a whole bucket in each mode through each kind of
 * writer sink, puts the result into the pool as a file, compares every chunk and then damages one
 * byte. The remaining tests use a fixture with small buckets whose chunk sizes are known exactly,
 * so offsets, lengths and error texts can be checked by hand. In both parts the expected stored
 * bytes are kept or recomputed on the test's side, independently of the reader.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/object_pool.h"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/bucket_test_support.h"
#include "support/local_io.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
using namespace bucket_test;

namespace {

constexpr uint8_t Stream = 4;
constexpr uint64_t BucketId = 70000;
constexpr uint64_t KeyId = 42;
const std::string DataKey(AES256_KEY_SIZE, 'k');

enum class Sink { File, Memory, Collector };

struct ModeCase {
    const char* name;
    uint32_t mode;
};

// The names become part of the test names, so they may hold only letters, digits and underscores.
const ModeCase Modes[] = {{"CompressCrc", CompressCrc},
                          {"CompressParity", CompressParity},
                          {"PlainParity", PlainParity},
                          {"Encrypted", EncryptedCrc}};

// The static local is built on the first call, and later callers share the same pool.
std::shared_ptr<MemoryBufferPool> sharedBufferPool()
{
    static const auto pool = std::make_shared<MemoryBufferPool>(
        1, [] { return std::make_unique<orvik::ScopedMemoryFd>(BucketFileUtility::MemoryBufferSize); });
    return pool;
}

std::unique_ptr<BucketWriter> makeSink(Sink sink, const orvik::Path& pool)
{
    // No default branch, so a compiler can warn when a Sink value is left out; the nullptr below
    // serves only values outside the enum.
    switch (sink) {
    case Sink::File:
        return std::make_unique<FileBucketWriter>(pool, Stream, BucketId, std::nullopt);
    case Sink::Memory:
        return std::make_unique<InMemoryBucketWriter>(sharedBufferPool());
    case Sink::Collector:
        return std::make_unique<ChunkCollectorBucketWriter>();
    }
    return nullptr;
}

// What the backup pipeline hands the writer: compressed when that pays, encrypted under the
// chunk's own IV when the bucket is encrypted.
std::pair<CompressType, std::string> storedForm(uint32_t mode, uint32_t index)
{
    Chunk chunk = chunkOf(plainChunk(index));
    CompressType type = CompressType::None;
    if ((mode & BUCKET_MODE_COMPRESS) != 0) {
        // Even chunks try Lz4 and odd ones ZSTD, so a compressed bucket mixes codecs; a chunk that
        // doesn't shrink is marked None.
        const CompressType codec = index % 2 == 0 ? CompressType::Lz4 : CompressType::ZSTD;
        type = chunk.tryCompress(codec) ? codec : CompressType::None;
    }
    std::string bytes(chunk.cdata(), chunk.size());
    // Encryption has to follow compression, since encrypted bytes no longer compress.
    if ((mode & BUCKET_MODE_ENCRYPT) != 0) {
        char iv[AES_IV_SIZE];
        getInitialVector(ChunkAddress(Stream, BucketId, static_cast<uint16_t>(index)), iv);
        const auto [cipher, length] = aes256CtrEncrypt(bytes.data(), bytes.size(), DataKey.data(), iv);
        bytes.assign(cipher.get(), length);
    }
    return {type, bytes};
}

// Undoes storedForm in reverse order: decrypt first, then decompress.
std::string plainFromStored(uint32_t mode, uint32_t index, CompressType type, std::string stored)
{
    if ((mode & BUCKET_MODE_ENCRYPT) != 0) {
        char iv[AES_IV_SIZE];
        getInitialVector(ChunkAddress(Stream, BucketId, static_cast<uint16_t>(index)), iv);
        // CTR mode keeps the length, so the plain buffer is as long as the stored one.
        std::string plain(stored.size(), '\0');
        aes256CtrDecrypt(stored.data(), stored.size(), DataKey.data(), iv, plain.data());
        stored = plain;
    }
    Chunk chunk = chunkOf(stored);
    chunk.decompress(type);
    return std::string(chunk.cdata(), chunk.size());
}

// Writes a full bucket through the sink and leaves its image as the bucket file in the pool.
void writeFullBucket(uint32_t mode, Sink sinkKind, const orvik::Path& pool)
{
    const std::optional<uint64_t> keyId =
        (mode & BUCKET_MODE_ENCRYPT) != 0 ? std::optional<uint64_t>(KeyId) : std::nullopt;
    BucketFileWrite writer(Stream, BucketId, mode, keyId, makeSink(sinkKind, pool));
    for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
        auto [type, bytes] = storedForm(mode, i);
        // The writer numbers chunks in the order they arrive. The encryption IV is derived from
        // the index, so a different number would make an encrypted chunk unreadable.
        ASSERT_EQ(writer.writeBuf(type, chunkOf(bytes)), i);
    }
    // Has to come before the sink is taken out, so that the image is complete when it is copied.
    const auto [count, storedBytes] = writer.flush();
    ASSERT_EQ(count, BUCKET_MAX_CHUNK_NUM);
    const std::unique_ptr<BucketWriter> sink = writer.releaseBucketWriter();
    // Only the file sink leaves a file in the pool. The other two hold the image themselves, so it
    // is stored here and the reader can treat all three alike.
    if (sinkKind == Sink::Memory) {
        const auto& memory = dynamic_cast<const InMemoryBucketWriter&>(*sink);
        storeImage(pool, Stream, BucketId, memory.cdata(), memory.size());
    } else if (sinkKind == Sink::Collector) {
        const auto& collector = dynamic_cast<const ChunkCollectorBucketWriter&>(*sink);
        std::string image;
        // The collector hands its image out in blocks of up to 2 MiB; they are joined in order,
        // and the total must match the size it reports.
        collector.forEachBlock(2097152, [&](std::string&& block) { image += block; });
        ASSERT_EQ(image.size(), collector.size());
        storeImage(pool, Stream, BucketId, image.data(), image.size());
    }
}

class BucketRoundTripTest : public ::testing::TestWithParam<std::tuple<ModeCase, Sink>> {};

TEST_P(BucketRoundTripTest, EveryChunkReadsBackAndOneFlippedByteFailsTheCheck)
{
    const auto [modeCase, sinkKind] = GetParam();
    const uint32_t mode = modeCase.mode;
    const palisor::testing::TempDir pool;
    writeFullBucket(mode, sinkKind, pool.path());
    const orvik::Path path = getBucketFilePath(pool.path(), Stream, BucketId);

    const BucketFileRead reader(pool.path(), Stream, BucketId);
    EXPECT_EQ(reader.getMode(), mode);
    EXPECT_EQ(reader.getChunkNum(), BUCKET_MAX_CHUNK_NUM);
    EXPECT_EQ(reader.getPath(), path);
    EXPECT_FALSE(reader.getSeqId().has_value());
    if (reader.hasEncrypt()) {
        EXPECT_EQ(reader.getKeyId(), KeyId);
    }
    std::vector<char> buffer(FIXED_CHUNK_LENGTH);
    // Each chunk is compared twice, as stored bytes and as plain text, so a wrong codec mark or IV
    // shows up even when the stored bytes match.
    for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
        const auto infos = reader.checkRead(buffer.data(), buffer.size(), i, 1);
        ASSERT_EQ(infos.size(), 1u);
        const auto [type, expectedStored] = storedForm(mode, i);
        ASSERT_EQ(infos[0], (CompressInfo{type, static_cast<uint16_t>(expectedStored.size())})) << i;
        const std::string stored(buffer.data(), infos[0].size);
        ASSERT_EQ(stored, expectedStored) << i;
        ASSERT_EQ(plainFromStored(mode, i, infos[0].type, stored), plainChunk(i)) << i;
    }
    EXPECT_NO_THROW(reader.checkIntegrity());

    const uint32_t victim = 5000;
    // Without compression chunks lie at fixed places behind one leading block of 4096 bytes, so
    // chunk 5000 starts at 4096 * 5001. With compression the position depends on the sizes before
    // it and must be asked for.
    const uint64_t offset = reader.hasCompress() ? reader.getReadPos(victim, 1).first + 17
                                                 : uint64_t{FIXED_CHUNK_LENGTH} * (victim + 1) + 17;
    flipByte(path, offset);
    const BucketFileRead damaged(pool.path(), Stream, BucketId);
    EXPECT_THROW(damaged.checkIntegrity(), orvik::exception::DataCorrupt);
    // Parity gives no answer for a single read, so only buckets with chunk CRCs can name the
    // damaged chunk. The neighbour must still be readable, because each chunk has its own CRC.
    if (damaged.isChunkCrcEnabled()) {
        expectError<orvik::exception::DataCorrupt>([&] { damaged.checkRead(buffer.data(), buffer.size(), victim, 1); },
                                                   "ChunkCrc check failed for [5000][1][" + path.str() + "]");
        EXPECT_NO_THROW(damaged.checkRead(buffer.data(), buffer.size(), victim + 1, 1));
    }
}

// Four modes with three sinks give twelve tests, named for example CompressCrcFile or
// EncryptedMemory.
INSTANTIATE_TEST_SUITE_P(ModesAndSinks, BucketRoundTripTest,
                         ::testing::Combine(::testing::ValuesIn(Modes),
                                            ::testing::Values(Sink::File, Sink::Memory, Sink::Collector)),
                         [](const ::testing::TestParamInfo<BucketRoundTripTest::ParamType>& info) {
                             const Sink sink = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + (sink == Sink::File     ? "File"
                                                                                 : sink == Sink::Memory ? "Memory"
                                                                                                        : "Collector");
                         });

// A small bucket in the pool, written through the file sink.
class SmallBucketTest : public ::testing::Test {
protected:
    // Chunk i holds plainChunk(i) cut to 100 + i bytes; the listed chunks are written empty.
    void write(uint32_t mode, uint32_t count, const std::vector<uint32_t>& compacted = {},
               std::optional<uint64_t> seqId = std::nullopt)
    {
        BucketFileWrite writer(Stream, BucketId, mode, std::nullopt,
                               std::make_unique<FileBucketWriter>(pool.path(), Stream, BucketId, seqId));
        // A test may write more than once; the vector then describes the latest bucket only.
        stored.clear();
        for (uint32_t i = 0; i < count; ++i) {
            const bool empty = std::find(compacted.begin(), compacted.end(), i) != compacted.end();
            // Uncompressed buckets need chunks of full length, so the cut and the list of empty
            // chunks don't apply to them.
            if ((mode & BUCKET_MODE_COMPRESS) == 0) {
                stored.push_back(plainChunk(i));
                writer.writeBuf(CompressType::None, chunkOf(stored.back()));
            } else {
                stored.push_back(empty ? std::string() : plainChunk(i).substr(0, 100 + i));
                // The bytes are marked Lz4 without being compressed. That keeps every stored size
                // known in advance, and it works because the tests of this fixture compare stored
                // bytes and never decompress them.
                writer.writeBuf(empty ? CompressType::Compacted : CompressType::Lz4, chunkOf(stored.back()));
            }
        }
        writer.flush();
    }
    // Carries no sequence id; a bucket written with one lies at this path plus a suffix such as
    // ".9".
    orvik::Path path() const { return getBucketFilePath(pool.path(), Stream, BucketId); }

    palisor::testing::TempDir pool;
    std::vector<std::string> stored;
};

TEST_F(SmallBucketTest, CompactedChunksAreSkippedInTheCrcTable)
{
    write(CompressCrc, 40, {3});
    const BucketFileRead reader(pool.path(), Stream, BucketId);
    EXPECT_EQ(reader.getNonEmptyChunkNum(), 39u);
    expectError<orvik::exception::DedupEngine::DedupException>([&] { reader.read(3, 1, false); },
                                                               "reading compacted chunk [3]");
    const auto [bytes, infos] = reader.read(3, 1, true);
    EXPECT_EQ(infos, (std::vector<CompressInfo>{{CompressType::Compacted, 0}}));
    EXPECT_EQ(reader.getChunkSize(3), 0u);

    // Entry 3 of the table belongs to chunk 4.
    const char* table = reader.readChunkCrc();
    // Entries are 4 bytes, so entry 3 starts at byte 12. Chunk 3 has none, and from there on the
    // entry number is one less than the chunk number.
    EXPECT_EQ(loadBigEndian<uint32_t>(table + 12), orvik::crc32(0, stored[4].data(), stored[4].size()));
    std::vector<char> buffer(16 * FIXED_CHUNK_LENGTH);
    // Chunks 4 to 19 all lie behind the gap, so a reader that used the chunk number as the entry
    // number would compare the wrong CRCs.
    const auto range = reader.checkRead(buffer.data(), buffer.size(), 4, 16);
    ASSERT_EQ(range.size(), 16u);
    EXPECT_EQ(std::string(buffer.data(), stored[4].size()), stored[4]);
    EXPECT_NO_THROW(reader.checkIntegrity());
    // Chunk 2 is intact, but the range also takes in the empty chunk 3. The error names the start
    // of the range.
    expectError<orvik::exception::DedupEngine::DedupException>(
        [&] { reader.checkRead(buffer.data(), buffer.size(), 2, 2); }, "reading compacted chunk [2]");
}

TEST_F(SmallBucketTest, CheckReadOfARangeFindsOneAlteredByte)
{
    write(CompressCrc, 40);
    const BucketFileRead probe(pool.path(), Stream, BucketId);
    // Chunk 20 is 120 bytes long, so byte 50 is inside it. The range from 10 covers chunks 10 to
    // 25 and must fail, while the range from 21 starts just after the damage and must pass.
    flipByte(path(), probe.getReadPos(20, 1).first + 50);
    const BucketFileRead reader(pool.path(), Stream, BucketId);
    std::vector<char> buffer(16 * FIXED_CHUNK_LENGTH);
    expectError<orvik::exception::DataCorrupt>([&] { reader.checkRead(buffer.data(), buffer.size(), 10, 16); },
                                               "ChunkCrc check failed for [10][16][" + path().str() + "]");
    EXPECT_NO_THROW(reader.checkRead(buffer.data(), buffer.size(), 21, 16));
    expectError<orvik::exception::DataCorrupt>([&] { reader.checkIntegrity(); },
                                               "ChunkCrc check fail: Invalid Bucket file[" + path().str() +
                                                   "], crc of chunk crc corrupt");
}

TEST_F(SmallBucketTest, DamagedOrTruncatedCrcTableIsNeverUsed)
{
    write(CompressCrc, 40);
    const BucketFileRead probe(pool.path(), Stream, BucketId);
    const uint32_t checkPart = probe.getCheckPartOffset();
    std::vector<char> buffer(FIXED_CHUNK_LENGTH);

    // Byte 9 belongs to entry 2, yet reading chunk 0 must fail as well: the table is verified as a
    // whole before an entry is used.
    flipByte(path(), checkPart + 9);
    const BucketFileRead damaged(pool.path(), Stream, BucketId);
    // The second attempt makes sure that a table which failed once isn't kept and used by the next
    // read.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expectError<orvik::exception::DataCorrupt>([&] { damaged.checkRead(buffer.data(), buffer.size(), 0, 1); },
                                                   "Corrupted chunk crc");
    }
    expectError<orvik::exception::DataCorrupt>([&] { damaged.checkIntegrity(); },
                                               "ChunkCrc check fail: Invalid Bucket file[" + path().str() +
                                                   "], chunk crc check failed");

    // Opening still works after the cut, and the error appears when the table is needed: 10 bytes
    // are left of 40 * 4 = 160.
    ASSERT_EQ(::truncate(path().c_str(), checkPart + 10), 0);
    const BucketFileRead truncated(pool.path(), Stream, BucketId);
    expectError<orvik::exception::DataCorrupt>([&] { truncated.readChunkCrc(); }, "Mismatched crc size [10][160]");
}

TEST_F(SmallBucketTest, ParityBucketsSkipPerReadChecksButFindAnyFlippedByte)
{
    write(CompressParity, 40, {7});
    const BucketFileRead reader(pool.path(), Stream, BucketId);
    std::vector<char> buffer(FIXED_CHUNK_LENGTH);
    // The read succeeds without a checksum comparison; in parity mode damage is found only by
    // checkIntegrity().
    const auto infos = reader.checkRead(buffer.data(), buffer.size(), 8, 1);
    EXPECT_EQ(std::string(buffer.data(), infos[0].size), stored[8]);
    EXPECT_NO_THROW(reader.checkIntegrity());
    expectError<orvik::exception::DedupEngine::DedupException>([&] { reader.readChunkCrc(); },
                                                               "Invalid bucket mode[65] for chunk crc");

    const std::string intact = palisor::testing::readFile(path().str());
    // The offsets hit the first data byte, the last one (chunk 39 has 139 bytes, so byte 138), the
    // first parity byte and one further in. Stripes 0 to 2 take 132 + 133 + 134 = 399 bytes, so
    // offset 500 falls into stripe 3.
    for (const uint64_t offset : {uint64_t{COMPRESS_RESERVED_LENG}, uint64_t{reader.getReadPos(39, 1).first + 138},
                                  uint64_t{reader.getCheckPartOffset()}, uint64_t{reader.getCheckPartOffset() + 500}}) {
        flipByte(path(), offset);
        const BucketFileRead damaged(pool.path(), Stream, BucketId);
        expectError<orvik::exception::DataCorrupt>([&] { damaged.checkIntegrity(); },
                                                   "Invalid Bucket file[" + path().str() + "]");
        // Puts the undamaged bytes back so that each round tests a single altered byte; two of
        // them could hide each other in an XOR.
        writeFileAt(path(), 0, intact);
    }
}

TEST_F(SmallBucketTest, UncompressedReadsRunOnIntoTheNextChunkButNotIntoTheParity)
{
    write(PlainParity, 3);
    const BucketFileRead reader(pool.path(), Stream, BucketId);
    // One leading block and three chunks of 4096 bytes come before the parity.
    EXPECT_EQ(reader.getCheckPartOffset(), 4u * 4096);
    std::vector<char> buffer(8192);
    // Starting at byte 100 of chunk 0, the read takes 3996 bytes there, 4096 from chunk 1 and the
    // last 100 from chunk 2.
    EXPECT_EQ(reader.read(0, 100, buffer.data(), buffer.size()), 8192u);
    EXPECT_EQ(std::string(buffer.data(), 8192), stored[0].substr(100) + stored[1] + stored[2].substr(0, 100));

    EXPECT_EQ(reader.read(buffer.data(), buffer.size(), 1, 2, false),
              (std::vector<CompressInfo>(2, {CompressType::None, 4096})));
    EXPECT_EQ(std::string(buffer.data(), 8192), stored[1] + stored[2]);

    // From byte 1 of chunk 2 only 4095 bytes of data are left, so asking for 4096 would return a
    // parity byte as if it were data.
    expectError<orvik::exception::InvalidArgument>([&] { reader.read(2, 1, buffer.data(), 4096); },
                                                   "Invalid chunk range[2][1][4096]");
    expectError<orvik::exception::InvalidArgument>([&] { reader.read(buffer.data(), buffer.size(), 2, 2, false); },
                                                   "Invalid chunk index[2][2]");
    expectError<orvik::exception::InvalidArgument>([&] { reader.read(buffer.data(), 4095, 0, 1, false); },
                                                   "Insufficient bufferSize[4095] chunkIdx[0], readSize[4096], path[" +
                                                       path().str() + "]");
    expectError<orvik::exception::DedupEngine::DedupException>([&] { reader.read(0, 1, false); },
                                                               "Invalid usage for non-compressed bucket");
    expectError<orvik::exception::DedupEngine::DedupException>([&] { reader.getReadPos(0, 1); },
                                                               "Invalid usage for non-compressed bucket");
    expectError<orvik::exception::DedupEngine::DedupException>([&] { reader.getKeyId(); },
                                                               "Invalid bucket mode[64] for getKeyId");
    expectError<orvik::exception::DedupEngine::DedupException>([&] { reader.readChunkCrc(); },
                                                               "Invalid bucket mode[64] for chunk crc");
    EXPECT_NO_THROW(reader.checkIntegrity());
}

TEST_F(SmallBucketTest, CompressedReadsAndTheirMisuse)
{
    write(CompressCrc, 5);
    const BucketFileRead reader(pool.path(), Stream, BucketId);
    const auto [bytes, infos] = reader.read(1, 3, false);
    EXPECT_EQ(std::string(bytes.get(), 101 + 102 + 103), stored[1] + stored[2] + stored[3]);
    EXPECT_EQ(infos, (std::vector<CompressInfo>{
                         {CompressType::Lz4, 101}, {CompressType::Lz4, 102}, {CompressType::Lz4, 103}}));
    // Chunk 1 follows the 100 bytes of chunk 0, and chunks 1 to 3 take 101 + 102 + 103 = 306
    // bytes.
    EXPECT_EQ(reader.getReadPos(1, 3), (std::pair<uint64_t, uint32_t>{COMPRESS_RESERVED_LENG + 100, 306}));
    EXPECT_EQ(reader.getChunkSize(4), 104u);
    // The check part follows the last chunk directly, without padding: 100 + 101 + 102 + 103 + 104
    // = 510.
    EXPECT_EQ(reader.getCheckPartOffset(), COMPRESS_RESERVED_LENG + 510);

    std::vector<char> buffer(100);
    expectError<orvik::exception::DedupEngine::DedupException>([&] { reader.read(0, 0, buffer.data(), 1); },
                                                               "Invalid usage for compressed bucket");
    // Chunks 0 and 1 need 201 bytes and the buffer has 100. The next call asks for chunk 5 of a
    // bucket that ends at chunk 4.
    EXPECT_THROW(reader.read(buffer.data(), buffer.size(), 0, 2, false), orvik::exception::InvalidArgument);
    EXPECT_THROW(reader.read(4, 2, false), orvik::exception::InvalidArgument);
}

TEST_F(SmallBucketTest, ShortChunkDataIsCorruptData)
{
    write(CompressParity, 5);
    // Chunk 2 occupies data bytes 201 to 302, so the cut leaves 49 of its 102 bytes. The header is
    // untouched, so opening succeeds, and the short read must be reported as corrupt data instead
    // of returning a partial chunk.
    ASSERT_EQ(::truncate(path().c_str(), COMPRESS_RESERVED_LENG + 250), 0);
    const BucketFileRead reader(pool.path(), Stream, BucketId);
    EXPECT_THROW(reader.read(2, 1, false), orvik::exception::DataCorrupt);
    std::vector<char> buffer(FIXED_CHUNK_LENGTH);
    EXPECT_THROW(reader.read(buffer.data(), buffer.size(), 2, 1, false), orvik::exception::DataCorrupt);
    EXPECT_THROW(reader.checkIntegrity(), orvik::exception::DataCorrupt);
}

TEST_F(SmallBucketTest, NeitherCrcNorParityReadsButCannotBeChecked)
{
    write(CompressParity, 3);
    // Leaves only the compress bit in the mode. Chunk positions don't depend on the check part, so
    // reads still work, but nothing is left to verify against.
    editStoredHeader(path(),
                     [](char* header) { storeBigEndian(header + BucketFileHeader::OFF_MODE, BUCKET_MODE_COMPRESS); });

    const BucketFileRead reader(pool.path(), Stream, BucketId);
    const auto [bytes, infos] = reader.read(2, 1, false);
    EXPECT_EQ(std::string(bytes.get(), infos[0].size), stored[2]);
    expectError<orvik::exception::DedupEngine::DedupException>([&] { reader.checkIntegrity(); },
                                                               "Not support check integrity");
}

TEST_F(SmallBucketTest, SequenceIdVersionsAreOpenedByIdOrAsTheNewest)
{
    // The chunk counts differ, so they show which version was opened.
    write(CompressCrc, 2, {}, 7);
    write(CompressCrc, 3, {}, 9);
    const auto local = localIo();
    const BucketFileRead seven(pool.path(), Stream, BucketId, local, 7);
    EXPECT_EQ(seven.getChunkNum(), 2u);
    EXPECT_EQ(seven.getSeqId(), 7u);
    // Without an id the highest one present wins, and getSeqId() reports which it was.
    const BucketFileRead newest(pool.path(), Stream, BucketId, local);
    EXPECT_EQ(newest.getChunkNum(), 3u);
    EXPECT_EQ(newest.getPath().str(), path().str() + ".9");
    EXPECT_EQ(newest.getSeqId(), 9u);
    // An id that doesn't exist is an error and doesn't fall back to another version.
    EXPECT_THROW(BucketFileRead(pool.path(), Stream, BucketId, local, 8), orvik::exception::FileNotExist);
    EXPECT_THROW(BucketFileRead(pool.path(), Stream, BucketId + 1), orvik::exception::FileNotExist);
    EXPECT_THROW(BucketFileRead(pool.path(), Stream, BucketId, nullptr), orvik::exception::InvalidArgument);
}

TEST_F(SmallBucketTest, OneReaderServesConcurrentCheckedReads)
{
    write(CompressCrc, 600, {50, 51});
    // No checked read is made before the threads start, so anything the reader prepares on first
    // use is prepared under contention.
    const BucketFileRead reader(pool.path(), Stream, BucketId);
    std::vector<std::thread> threads;
    // Threads count mismatches here and the main thread asserts once, after all have joined.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<char> buffer(FIXED_CHUNK_LENGTH);
            // The four threads start at 52 to 55 and step by 4, so together they read chunks 52 to
            // 599 once each. All lie behind the two empty chunks, where the CRC entry is the chunk
            // number minus 2.
            for (uint32_t i = 52 + t; i < 600; i += 4) {
                const auto infos = reader.checkRead(buffer.data(), buffer.size(), i, 1);
                if (std::string(buffer.data(), infos[0].size) != stored[i]) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
