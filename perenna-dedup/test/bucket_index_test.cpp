/*
 * Covers the index of chunk fingerprints in a bucket, first while it is being filled and then when
 * it is loaded from the pool. The write tests append fingerprints and query them for duplicates,
 * successors and capacity. The mapping test checks how chunk numbers shift once extents have been
 * dropped. The read test builds real metadata, references and bad-bucket marks in a pool, because
 * a load consults these marks before it returns fingerprints.
 */
#include "zelmdedup-engine/repository/bucket_index.h"

#include <gtest/gtest.h>

#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/bucket_meta_test_support.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;

using namespace meta_test;
namespace dedup = orvik::exception::DedupEngine;

namespace {

// The expected error texts below spell out this number, so they must change with it.
constexpr uint8_t Stream = 2;

} // namespace

TEST(BucketIndexWriteTest, DuplicatesNextChunkAndCapacity)
{
    BucketIndexWrite index(1, Stream, 700, 5, 0x01, true);
    for (uint32_t i = 0; i < 12; ++i) {
        // Chunk 9 repeats the fingerprint of chunk 5. It still gets its own address, but the
        // lookup below must keep answering 5.
        const std::string hash = fingerprintOf(700, i == 9 ? 5 : i);
        EXPECT_EQ(index.write(hash.data(), i == 4), ChunkAddress(Stream, 700, static_cast<uint16_t>(i)));
    }
    const auto dup = index.isDup(fingerprintOf(700, 5).data());
    ASSERT_TRUE(dup.first);
    EXPECT_EQ(dup.second, ChunkAddress(Stream, 700, 5)) << "the first chunk with the fingerprint";
    EXPECT_FALSE(index.isDup(fingerprintOf(701, 0).data()).first);
    // isNext compares with the chunk after the given index: after 2 comes 3, not 4. Index 11 is
    // the last of the twelve, so nothing can match.
    EXPECT_TRUE(index.isNext(2, fingerprintOf(700, 3).data()).first);
    EXPECT_FALSE(index.isNext(2, fingerprintOf(700, 4).data()).first);
    EXPECT_FALSE(index.isNext(11, fingerprintOf(700, 11).data()).first) << "nothing after the last chunk";
    EXPECT_EQ(index.getAddrID(), ChunkAddress::makeAddrID(Stream, 700));

    // Without the cuckoo hash the index can be written but not searched, and isDup throws rather
    // than reporting no duplicate.
    BucketIndexWrite plain(1, Stream, 701, 5, 0x01, false);
    expectError<dedup::DedupException>([&] { plain.isDup(fingerprintOf(1, 1).data()); }, "No cuckoo hash");
}

TEST(BucketIndexWriteTest, FullBucketWithCuckooHash)
{
    BucketIndexWrite index(1, Stream, 702, 5, 0x01, true);
    for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
        ASSERT_FALSE(index.isFull());
        index.write(fingerprintOf(702, i).data(), false);
    }
    EXPECT_TRUE(index.isFull());
    // The limit applies before any duplicate check: this fingerprint is already stored as chunk 0
    // and is refused all the same.
    expectError<dedup::DedupException>([&] { index.write(fingerprintOf(702, 0).data(), false); },
                                       "append too many chunks[8192]");
    // Samples chunks 0, 911 and so on up to 7288, so lookups are checked across the whole filled
    // table.
    for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; i += 911) {
        EXPECT_EQ(index.isDup(fingerprintOf(702, i).data()).second,
                  ChunkAddress(Stream, 702, static_cast<uint16_t>(i)));
    }
    ChunkHashData data;
    expectError<dedup::DedupException>([&] { data.getHashKey(0); }, "slotID out of range[0][0]");
}

TEST(ChunkIndexMappingTest, SurvivingExtents)
{
    BukExtentSet set;
    set.set(0).set(2).set(255);
    const ChunkIndexMapping mapping(set);
    // For each surviving extent, in order, this holds how many extents were dropped before it:
    // none before 0, one before 2, and 253 before 255.
    EXPECT_EQ(mapping._vRawMapping, (std::vector<uint8_t>{0, 1, 253}));
    EXPECT_EQ(mapping._vChunkMapping[0], 0);
    EXPECT_EQ(mapping._vChunkMapping[2], 1);
    EXPECT_EQ(mapping._vChunkMapping[255], 2);
    // An extent spans 32 chunks. Chunk 40 is offset 8 in the second surviving extent, which was
    // extent 2, so it maps to 2 x 32 + 8 = 72. In the other direction, chunk 8191 is the last of
    // extent 255, now in position 2: 2 x 32 + 31 = 95.
    EXPECT_EQ(mapping.getRawToChunkIdx(40), 72);
    EXPECT_EQ(mapping.getChunkToRawIdx(8191), 95);
    expectError<dedup::DedupException>([] { ChunkIndexMapping{BukExtentSet()}; }, "Invalid workflow, empty extent map");
}

TEST(BucketIndexReadTest, BadAndUnusedBucketsAreAbsent)
{
    IndexPool repo;
    const PoolControl start = repo.control(Stream, 0);
    BucketMetaAppend meta(Stream, {});
    repo.appendBuckets(start, meta, 0, 3);
    repo.commitMeta(meta.flush());
    // The end is exclusive, so only bucket 0 is referenced. Buckets 1 and 2 have metadata but no
    // references.
    repo.referenceBuckets(Stream, 0, 1);
    // With the pool given for both paths, the marks are visible to the loads below without moving
    // files.
    ExtentRefWriteBase bad(repo.pool, repo.pool, false);
    bad.setBadBucket(ChunkAddress::makeAddrID(Stream, 0));
    bad.setBadBucket(ChunkAddress::makeAddrID(Stream, 2));
    bad.flushBase(false);

    BucketIndexRead reader;
    // Bucket 0 is referenced as well as bad, and the bad mark decides.
    expectError<dedup::DataNotExist>([&] { reader.load(repo.pool, Stream, 0, false); },
                                     "stream ID 2, bucket ID 0 is marked as bad bucket");
    expectError<dedup::DataNotExist>([&] { reader.load(repo.pool, Stream, 1, false); },
                                     "stream ID 2 bucket ID 1 is not used or empty");
    // The overload taking a PoolControl must honour the bad mark too.
    expectError<dedup::DataNotExist>([&] { reader.load(repo.control(Stream, 3), Stream, 2, false); },
                                     "stream ID 2, bucket ID 2 is marked as bad bucket");
}
