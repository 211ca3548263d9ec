#include "zelmdedup-engine/repository/fingerprint_read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/bucket_meta_test_support.h"
#include "zelmdedup-engine/repository/fingerprint_utility.h"
#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/engine_exception.h"

using namespace meta_test;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint8_t Stream = 1;

// 17 full buckets, every extent referenced except where a test removes them.
class LookupPool : public ::testing::Test {
protected:
    LookupPool()
    {
        const PoolControl start = repo.control(Stream, 0);
        BucketMetaAppend meta(Stream, {});
        const std::string runs = fingerprintsOf(0, BUCKET_MAX_CHUNK_NUM);
        for (uint64_t b = 0; b < 18; ++b) {
            const std::string run = fingerprintsOf(b, BUCKET_MAX_CHUNK_NUM);
            meta.append(start, b, 0, 0, 0, BUCKET_MAX_CHUNK_NUM, run.data(), {});
        }
        repo.commitMeta(meta.flush());
        ExtentRefWriteBase refs(repo.pool, repo.pool, false);
        auto all = std::make_unique<ExtentSet>();
        for (uint64_t b = 0; b < 17; ++b) {
            all->set(ChunkAddress::makeAddrID(Stream, b), true);
        }
        // Bucket 17 keeps only extents 3 and 7.
        all->set(ChunkAddress::makeAddrID(Stream, 17), 3, true);
        all->set(ChunkAddress::makeAddrID(Stream, 17), 7, true);
        refs.addRefCount(std::move(all));
        refs.flushBase(false);
    }

    bool matches(const char* stored, uint64_t b, uint32_t chunk) const
    {
        return std::memcmp(stored, fingerprintOf(b, chunk).data(), CHUNK_HASH_LENGTH) == 0;
    }

    IndexPool repo;
};

} // namespace

TEST_F(LookupPool, SixteenBucketsStayLoaded)
{
    FingerprintRead reader(repo.pool);
    const char* first = reader.getFingerprintData(ChunkAddress(Stream, 0, 5));
    EXPECT_TRUE(matches(first, 0, 5));
    // A reload of bucket 0 would make a new block; the same block means one load.
    EXPECT_EQ(reader.getFingerprintData(ChunkAddress(Stream, 0, 6)), first + CHUNK_HASH_LENGTH);
    for (uint64_t b = 1; b < 16; ++b) {
        EXPECT_TRUE(matches(reader.getFingerprintData(ChunkAddress(Stream, b, 8191)), b, 8191));
    }
    EXPECT_EQ(reader.getFingerprintData(ChunkAddress(Stream, 0, 5)), first) << "still among the 16";
    reader.getFingerprintData(ChunkAddress(Stream, 16, 0)); // drops bucket 1, the least recently used
    const Fingerprint again = reader.getFingerprint(ChunkAddress(Stream, 1, 100));
    EXPECT_EQ(std::memcmp(again.data(), fingerprintOf(1, 100).data(), CHUNK_HASH_LENGTH), 0);
}

TEST_F(LookupPool, EntriesMapChunkAndRawIndexes)
{
    FingerprintLRU lru;
    const FingerprintLRUEntry& whole = lru._getFingerprint(repo.pool, ChunkAddress(Stream, 4, 0));
    EXPECT_EQ(whole.getChunkNum(), BUCKET_MAX_CHUNK_NUM);
    EXPECT_EQ(whole.getAddress(1234), ChunkAddress(Stream, 4, 1234));

    const FingerprintLRUEntry& part = lru._getFingerprint(repo.pool, ChunkAddress(Stream, 17, 0));
    EXPECT_EQ(part.getChunkNum(), 64);
    EXPECT_EQ(part.getHashByChunkIdx(7 * 32 + 5), part.getHashByRawIdx(37));
    EXPECT_TRUE(matches(part.getHashByRawIdx(37), 17, 229));
    EXPECT_EQ(part.getAddress(37), ChunkAddress(Stream, 17, 229));
    EXPECT_TRUE(matches(lru.getFingerprintChunkHash(repo.pool, ChunkAddress(Stream, 17, 96)), 17, 96));
    EXPECT_THROW(part.getHashByChunkIdx(0), dedup::DataNotExist) << "extent 0 is not loaded";
    EXPECT_THROW(part.getHashByRawIdx(64), orvik::exception::InvalidArgument);
    EXPECT_THROW(lru.getFingerprintChunkHash(repo.pool, ChunkAddress(Stream, 30, 0)), orvik::exception::Exception);
}

TEST(FingerprintUtilityTest, Sha256OfChunkData)
{
    const std::string zeros(FIXED_CHUNK_LENGTH, '\0');
    EXPECT_EQ(FingerprintUtility::ComputeFingerprintByChunkData(zeros.data(), zeros.size()),
              Fingerprint::ZeroFingerprintData);
    EXPECT_EQ(FingerprintUtility::ComputeFingerprint(Chunk(zeros.data(), zeros.size())),
              Fingerprint::ZeroFingerprintData);
    // SHA-256 of no bytes.
    const Fingerprint empty = FingerprintUtility::ComputeFingerprint(Chunk());
    EXPECT_EQ(empty[0], 0xe3);
    EXPECT_EQ(empty[31], 0x55);
    const std::string abc = "abc";
    const Fingerprint digest = FingerprintUtility::ComputeFingerprintByChunkData(abc.data(), abc.size());
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}
