/*
 * Tests the rewriting of a bucket file without chosen extents, the decision whether such a rewrite
 * pays, and the search for bucket files in a pool. The rewrite tests write a bucket, pass it to
 * bucketRemoveExtent, store the returned image under another bucket id and open it with a fresh
 * reader to compare it with the source. An extent is 32 consecutive chunks, and removed chunks
 * keep their index but become empty, so chunk numbers stay valid. The threshold and traversal
 * tests work on plain numbers and on empty files.
 */
#include "zelmdedup-engine/repository/bucket_compact.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/bucket_test_support.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/config.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
using namespace bucket_test;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint64_t KeyId = 0x0102030405060708;

void writeBucket(const orvik::Path& pool, uint8_t stream, uint64_t id, uint32_t mode, uint32_t chunkNum)
{
    // The key id goes to the writer only for modes with the encrypt bit. The chunk bytes are
    // handed over unencrypted even then, which is enough here because the tests compare stored
    // bytes and never decrypt.
    const std::optional<uint64_t> keyId = (mode & BUCKET_MODE_ENCRYPT) != 0 ? std::optional(KeyId) : std::nullopt;
    BucketFileWrite writer(stream, id, mode, keyId, std::make_unique<FileBucketWriter>(pool, stream, id, std::nullopt));
    for (uint32_t i = 0; i < chunkNum; ++i) {
        Chunk chunk = chunkOf(plainChunk(i));
        // A chunk that doesn't shrink is stored as it is and marked None, so one compressed bucket
        // may mix both kinds.
        const bool compressed = (mode & BUCKET_MODE_COMPRESS) != 0 && chunk.tryCompress(CompressType::Lz4);
        writer.writeBuf(compressed ? CompressType::Lz4 : CompressType::None, std::move(chunk));
    }
    writer.flush();
}

// The stored bytes of one chunk; empty for a compacted one.
std::string storedChunk(const BucketFileRead& reader, uint32_t idx)
{
    std::string bytes(FIXED_CHUNK_LENGTH, '\0');
    // The last argument permits compacted chunks, which come back with size 0; without it the read
    // would throw.
    const CompressInfo info = reader.read(bytes.data(), bytes.size(), idx, 1, true).front();
    bytes.resize(info.size);
    return bytes;
}

// Stripe s: the XOR of the stored bytes of the chunks with index s mod 32, as long as the longest.
std::string expectedStripes(const BucketFileRead& reader)
{
    std::vector<std::string> stripes(32);
    for (uint32_t i = 0; i < reader.getChunkNum(); ++i) {
        const std::string chunk = storedChunk(reader, i);
        std::string& stripe = stripes[i % 32];
        // Chunks differ in length once compressed. The stripe grows with zeros, and a shorter
        // chunk leaves the tail untouched, which equals XOR with zero padding. Chunks 0, 32 and
        // 64, for example, all go into stripe 0.
        if (stripe.size() < chunk.size()) {
            stripe.resize(chunk.size(), '\0');
        }
        for (size_t b = 0; b < chunk.size(); ++b) {
            stripe[b] = static_cast<char>(stripe[b] ^ chunk[b]);
        }
    }
    std::string all;
    for (const std::string& stripe : stripes) {
        all += stripe;
    }
    return all;
}

std::string readAt(const orvik::Path& path, uint64_t offset, size_t leng)
{
    std::string bytes(leng, '\0');
    // The temporary descriptor lives until the end of this statement, so the file is closed once
    // the bytes are read.
    orvik::ScopedFd(path, O_RDONLY).securePread(bytes.data(), leng, offset);
    return bytes;
}

// Extent e covers chunks 32 * e to 32 * e + 31, so a full bucket of 8192 chunks has extents 0 to
// 255.
BukExtentSet extents(std::initializer_list<size_t> list)
{
    BukExtentSet set;
    for (size_t e : list) {
        set.set(e);
    }
    return set;
}

class BucketCompactTest : public ::testing::Test {
protected:
    // An EXPECT is used because the ASSERT macros return from the function, which a constructor
    // doesn't allow.
    BucketCompactTest() { EXPECT_EQ(::mkdir(pool.c_str(), 0700), 0); }

    // Must stay declared before pool, which is built from it.
    palisor::testing::TempDir dir;
    const orvik::Path pool{dir / "Pool"};
};

} // namespace

TEST_F(BucketCompactTest, RemovingExtentZeroKeepsEveryOtherChunkInPlace)
{
    writeBucket(pool, 1, 100, CompressCrc, 8192);
    auto reader = std::make_shared<BucketFileRead>(pool, 1, 100);

    const auto [kept, image, length] = bucketRemoveExtent(reader, extents({0}));
    // 8192 - 32 chunks survive, but the header checked below still says 8192, because the removed
    // ones keep their places in the index.
    EXPECT_EQ(kept, 8160u);
    ASSERT_EQ(length, image.size());
    EXPECT_EQ(loadBigEndian<uint32_t>(image.data() + BucketFileHeader::OFF_CHUNK_NUM), 8192u);
    // The overload that opens the file itself must give the same image, byte for byte.
    EXPECT_EQ(std::get<1>(bucketRemoveExtent(pool, 1, 100, extents({0}))), image);

    storeImage(pool, 1, 101, image.data(), image.size());
    const BucketFileRead rewritten(pool, 1, 101);
    EXPECT_EQ(rewritten.getMode(), CompressCrc);
    EXPECT_EQ(rewritten.getChunkNum(), 8192u);
    EXPECT_NO_THROW(rewritten.checkIntegrity());

    uint64_t removedBytes = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        removedBytes += reader->getChunkSize(i);
        EXPECT_EQ(rewritten.getChunkSize(i), 0u);
        std::string buf(FIXED_CHUNK_LENGTH, '\0');
        EXPECT_EQ(rewritten.read(buf.data(), buf.size(), i, 1, true).front(),
                  (CompressInfo{CompressType::Compacted, 0}));
    }
    EXPECT_THROW(rewritten.read(0, 1, false), dedup::DedupException);
    const orvik::Path oldPath = getBucketFilePath(pool, 1, 100);
    // The file shrinks by the removed data and by one 4-byte CRC for each of the 32 removed
    // chunks, as the CRC table has no entries for compacted chunks.
    EXPECT_EQ(oldPath.getFileSize() - length, removedBytes + 32 * 4);

    // Surviving chunks: same stored bytes and records at the same indices, CRCs carried over.
    const auto [oldData, oldInfos] = reader->read(32, 8160, false);
    const auto [newData, newInfos] = rewritten.read(32, 8160, false);
    ASSERT_EQ(newInfos, oldInfos);
    // Nothing is stored for chunks 0 to 31, so the data area of the new file, from the reserved
    // header to the check part, is exactly chunks 32 to 8191.
    const uint64_t dataLength = rewritten.getCheckPartOffset() - COMPRESS_RESERVED_LENG;
    EXPECT_EQ(std::memcmp(oldData.get(), newData.get(), dataLength), 0);
    EXPECT_EQ(storedChunk(rewritten, 32), storedChunk(*reader, 32));
    // Entry 0 of the new table belongs to chunk 32, hence the skip of 32 * 4 = 128 bytes in the
    // old one.
    EXPECT_EQ(std::memcmp(rewritten.readChunkCrc(), reader->readChunkCrc() + 32 * 4, 8160 * 4), 0);
}

TEST_F(BucketCompactTest, RewriteKeepsModeKeyAndCheckPartOfEachKind)
{
    struct Case {
        const char* name;
        uint32_t mode;
    };
    // Each case takes two ids, one for the source and the next for the rewritten bucket.
    uint64_t id = 200;
    for (const Case& c : std::vector<Case>{{"chunk CRC", CompressCrc},
                                           {"parity", CompressParity},
                                           {"encrypted", EncryptedCrc},
                                           {"unknown bits carried", CompressParity | 0x100}}) {
        SCOPED_TRACE(c.name);
        writeBucket(pool, 2, id, c.mode, 300);
        auto reader = std::make_shared<BucketFileRead>(pool, 2, id);
        // Extent 9 is only partly filled, and extent 200 would start at chunk 6400, far past the
        // last one, so it must be ignored. That leaves 300 - 64 - 12 = 224 chunks.
        const auto [kept, image, length] = bucketRemoveExtent(reader, extents({1, 5, 9, 200}));
        EXPECT_EQ(kept, 300u - 32 * 2 - 12); // extents 1 and 5 whole, 9 holds chunks 288..299
        storeImage(pool, 2, id + 1, image.data(), image.size());
        const BucketFileRead rewritten(pool, 2, id + 1);
        EXPECT_EQ(rewritten.getMode(), c.mode);
        EXPECT_EQ(rewritten.getChunkNum(), 300u);
        EXPECT_NO_THROW(rewritten.checkIntegrity());
        if ((c.mode & BUCKET_MODE_ENCRYPT) != 0) {
            EXPECT_EQ(rewritten.getKeyId(), KeyId);
        }
        if ((c.mode & BUCKET_MODE_INPLACE_PARITY) != 0) {
            // Parity over the surviving chunks only.
            const std::string stripes = expectedStripes(rewritten);
            EXPECT_EQ(readAt(getBucketFilePath(pool, 2, id + 1), rewritten.getCheckPartOffset(), stripes.size()),
                      stripes);
        }
        for (uint32_t i = 0; i < 300; ++i) {
            const bool removed = (i >= 32 && i < 64) || (i >= 160 && i < 192) || i >= 288;
            ASSERT_EQ(storedChunk(rewritten, i), removed ? std::string() : storedChunk(*reader, i)) << i;
        }
        id += 2;
    }
}

TEST_F(BucketCompactTest, CompactedChunksMayBeRemovedAgainButNotKept)
{
    writeBucket(pool, 3, 10, CompressCrc, 100);
    const std::string once = std::get<1>(bucketRemoveExtent(pool, 3, 10, extents({0})));
    storeImage(pool, 3, 11, once.data(), once.size());

    // Extent 0 is already empty in bucket 11, and naming it again is allowed. The kept count is
    // still 100 - 64 = 36.
    const auto [kept, image, length] = bucketRemoveExtent(pool, 3, 11, extents({0, 1}));
    EXPECT_EQ(kept, 100u - 64);
    storeImage(pool, 3, 12, image.data(), image.size());
    const BucketFileRead twice(pool, 3, 12);
    EXPECT_NO_THROW(twice.checkIntegrity());
    EXPECT_EQ(storedChunk(twice, 70), storedChunk(BucketFileRead(pool, 3, 10), 70));

    // Leaving out extent 0 asks to keep chunks that have no data any more, and the first of them
    // is named in the error.
    expectError<dedup::DedupException>([&] { bucketRemoveExtent(pool, 3, 11, extents({1})); },
                                       "reading compacted chunk [0]");
}

TEST_F(BucketCompactTest, UncompressedBucketIsRefused)
{
    writeBucket(pool, 4, 1, BUCKET_MODE_INPLACE_PARITY, 40);
    expectError<dedup::DedupException>([&] { bucketRemoveExtent(pool, 4, 1, extents({0})); },
                                       "not compressed bucket is not allowed");
}

// A rewrite pays when the surviving data is below the allowed share of the file, or when it saves
// more than a minimum number of bytes; both comparisons are strict. The share to be saved is 50%
// by default and 70% for worm, so in the first case 5872025 bytes are under half of 12582912, but
// not under the 30% that worm allows.
TEST(CompactThresholdTest, DecidesByShareOrBytesSaved)
{
    palisor::testing::TempDir dir;
    struct Case {
        const char* name;
        std::optional<CompactThreshold> config;
        uint8_t extCount;
        uint64_t bukFileSize;
        bool worm;
        std::optional<uint64_t> chunkCount;
        bool expected;
    };
    // Without a chunk count the estimate is extCount x 70% of 128 KiB: 5872025 bytes for 64 extents.
    const std::vector<Case> cases = {
        {"estimate below half", std::nullopt, 64, 12582912, false, std::nullopt, true},
        {"worm needs 70% saved", std::nullopt, 64, 12582912, true, std::nullopt, false},
        // 200 extents are estimated at 18350080 bytes: too much for half of the file, yet 16 MiB less.
        {"saves more than 16 MiB", std::nullopt, 200, 16777216 + 18350081, false, std::nullopt, true},
        {"saves exactly 16 MiB", std::nullopt, 200, 16777216 + 18350080, false, std::nullopt, false},
        {"no chunks", std::nullopt, 0, 1 << 30, false, 0, false},
        // A real ratio of 50%: 128 extents are exactly half of a 16 MiB file, 127 a little less.
        {"real ratio at the edge", std::nullopt, 128, 16777216, false, 8192, false},
        {"real ratio below", std::nullopt, 127, 16777216, false, 8192, true},
        {"configured share", CompactThreshold{.reducePercent = 80}, 127, 16777216, false, 8192, false},
        {"configured bytes", CompactThreshold{.reducePercent = 80, .minimalReduceSize = 1000000}, 127, 16777216, false,
         8192, true},
        {"configured worm", CompactThreshold{.reducePercentWorm = 40}, 127, 16777216, true, 8192, true},
        {"configured estimate", CompactThreshold{.estimatedCompressPercent = 10}, 64, 2000000, false, std::nullopt,
         true},
        {"default estimate", std::nullopt, 64, 2000000, false, std::nullopt, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orvik::Path config(dir / ("config" + std::to_string(n++)));
        // Without a configuration nothing is written, so the path names no file and the defaults
        // apply. The counter gives each case its own path, so settings can't leak into the next
        // one.
        if (c.config) {
            ConfigWriter::UpdateCompactThreshold(config, *c.config);
        }
        EXPECT_EQ(checkCompactThreshold(config, c.extCount, c.bukFileSize, c.worm, c.chunkCount), c.expected);
    }
}

TEST(TraverseBucketFileTest, FindsBucketFilesOfValidStreamsOnly)
{
    palisor::testing::TempDir dir;
    const orvik::Path pool(dir / "Pool");
    const auto touch = [&](const std::string& rel) {
        const orvik::Path path = orvik::prepareDir(pool, orvik::Path(rel));
        // O_EXCL makes a path listed twice fail instead of passing unnoticed.
        orvik::ScopedFd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    };
    ASSERT_EQ(::mkdir(pool.c_str(), 0700), 0);
    // Names sit right at the limits: stream 255 is accepted and 300 is not, and bucket
    // 1099511627775 (2^40 - 1) is accepted while 2^40 is not. The twenty-digit stream exceeds 64
    // bits and must not wrap into a valid number. Temporary files, files with a sequence suffix
    // and directories that aren't numeric are passed over, and so is the plain file "4" in the
    // place of a stream directory.
    for (const char* rel : {"3/17.buk", "3/1/1024.buk", "3/17.buk.write_temp", "300/5.buk", "3/1/2047.buk.7", "3/x.buk",
                            "3/.buk", "3/notes/9.buk", "abc/1.buk", "0/1/1/1048576.buk", "255/1099511627775.buk",
                            "255/1099511627776.buk", "007/8.buk", "99999999999999999999/1.buk", "4"}) {
        touch(rel);
    }

    BucketSet buckets;
    traverseBucketFile(pool, buckets);
    std::vector<std::pair<unsigned, uint64_t>> found;
    for (auto it = buckets.cbegin(); !it.isEnd(); ++it) {
        found.emplace_back(it.getStreamID(), it.getBucketID());
    }
    // Results come in order of stream, then bucket, not in the order of creation; "007" is read as
    // stream 7.
    EXPECT_EQ(found, (std::vector<std::pair<unsigned, uint64_t>>{
                         {0, 1048576}, {3, 17}, {3, 1024}, {7, 8}, {255, 1099511627775}}));

    BucketSet none;
    // A missing pool is an error, so it can't be mistaken for a pool without buckets.
    EXPECT_THROW(traverseBucketFile(orvik::Path(dir / "missing"), none), orvik::exception::FileNotExist);
}
