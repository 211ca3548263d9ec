/*
 * Tests how chunks of one stream get consecutive addresses while recent fingerprints stay
 * searchable. ChunkAddressDispatcher hands out an address per write, and the caller must open a
 * new bucket once the current one is full. isDup finds an earlier copy by fingerprint, and isNext
 * tests whether a fingerprint follows a known position. Both see only the last four buckets, whose
 * slots IntraStreamDupHashData numbers from 0 to 32767.
 */
#include "zelmdedup-engine/repository/intra_stream_dup.h"

#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/sampled_stream.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;

using namespace dedup_test;

TEST(ChunkAddressDispatcherTest, AddressesAndFullBucket)
{
    // One fingerprint more than a bucket holds, so the last one is left over to overflow bucket
    // 100 and then start bucket 101.
    const auto prints = randomFingerprints(BUCKET_MAX_CHUNK_NUM + 1, 21);
    ChunkAddressDispatcher dispatcher(3, 100);
    EXPECT_EQ(dispatcher.getNextAvailableId(), 100U);
    EXPECT_EQ(dispatcher.write(prints[0].data()), ChunkAddress(3, 100, 0));
    // The next available ID is the current bucket while that is empty, and the one after it once a
    // chunk is written: 100 before the first write, 101 after it.
    EXPECT_EQ(dispatcher.getNextAvailableId(), 101U);
    for (uint32_t i = 1; i < BUCKET_MAX_CHUNK_NUM; ++i) {
        EXPECT_FALSE(dispatcher.isCurrentBucketFull());
        dispatcher.write(prints[i].data());
    }
    EXPECT_TRUE(dispatcher.isCurrentBucketFull());
    expectError<orvik::exception::InvalidArgument>([&] { dispatcher.write(prints.back().data()); },
                                                   "current bucket is full, call isFull() before append");
    dispatcher.initNewBucket();
    EXPECT_TRUE(dispatcher.isCurrentBucketEmpty());
    EXPECT_EQ(dispatcher.getCurrentBucketId(), 101U);
    EXPECT_EQ(dispatcher.getNextAvailableId(), 101U);
    EXPECT_EQ(dispatcher.write(prints.back().data()), ChunkAddress(3, 101, 0));

    // The chunk after the last of bucket 100 is chunk 0 of bucket 101.
    EXPECT_EQ(dispatcher.isNext(100, 8191, prints.back()), std::make_pair(true, ChunkAddress(3, 101, 0)));
    EXPECT_EQ(dispatcher.isNext(100, 5, prints[6]), std::make_pair(true, ChunkAddress(3, 100, 6)));
    EXPECT_FALSE(dispatcher.isNext(101, 0, prints[1]).first) << "nothing written after chunk 0 yet";
    // Position 6 holds prints[6], so a different fingerprint from the same bucket is no match.
    EXPECT_FALSE(dispatcher.isNext(100, 5, prints[7]).first);
}

TEST(ChunkAddressDispatcherTest, RepeatsAndTheFourBucketRing)
{
    const auto prints = randomFingerprints(16, 22);
    ChunkAddressDispatcher dispatcher(1, 0);
    dispatcher.write(prints[0].data());
    EXPECT_EQ(dispatcher.write(prints[0].data()), ChunkAddress(1, 0, 1)) << "a repeat still gets its own address";
    // A lookup yields the first address, chunk 0, and not the repeat at chunk 1.
    EXPECT_EQ(dispatcher.isDup(prints[0]), std::make_pair(true, ChunkAddress(1, 0, 0)));
    EXPECT_FALSE(dispatcher.isDup(prints[1]).first);
    for (uint64_t b = 1; b <= 3; ++b) {
        dispatcher.initNewBucket();
        dispatcher.write(prints[b].data());
    }
    // Bucket 3 repeats the fingerprint of bucket 0; only bucket 0's slot is indexed.
    dispatcher.write(prints[0].data());
    EXPECT_EQ(dispatcher.isDup(prints[0]).second, ChunkAddress(1, 0, 0));
    // Buckets 0 to 3 fill the ring, so opening bucket 4 drops bucket 0. The copy in bucket 3 is
    // still stored but was not indexed, hence the miss.
    dispatcher.initNewBucket();
    EXPECT_FALSE(dispatcher.isDup(prints[0]).first) << "bucket 0 left the ring and took the key along";
    EXPECT_EQ(dispatcher.isDup(prints[1]).second, ChunkAddress(1, 1, 0));
    // Opens buckets 5, 6 and 7; bucket 1 already drops out when bucket 5 opens.
    for (int k = 0; k < 3; ++k) {
        dispatcher.write(prints[10].data());
        dispatcher.initNewBucket();
    }
    EXPECT_FALSE(dispatcher.isDup(prints[1]).first);
}

TEST(IntraStreamDupHashDataTest, SlotsAndRefusals)
{
    // A slot is the map bucket times 8192 plus the chunk index: 3 * 8192 + 8191 = 32767, the
    // largest valid slot.
    EXPECT_EQ(IntraStreamDupHashData::makeSlotId(3, 8191), 32767U);
    EXPECT_EQ(IntraStreamDupHashData::parseSlotId(32767), std::make_pair(uint16_t{3}, uint16_t{8191}));
    expectError<orvik::exception::InvalidArgument>([] { IntraStreamDupHashData::makeSlotId(0, 8192); },
                                                   "chunk idx 8192 larger than bucket max chunk num");
    expectError<orvik::exception::InvalidArgument>([] { IntraStreamDupHashData::makeSlotId(4, 0); },
                                                   "map bucket id 4 larger than max store bucket");
    IntraStreamDupHashData data(7);
    expectError<orvik::exception::InvalidArgument>([&] { data.getHashKey(32768); },
                                                   "slotId 32768 exceed max store chunk fingerprint num");
    expectError<orvik::exception::InvalidArgument>([&] { data.initNewBucket(7); },
                                                   "initialize bucket 7 already intialized");
    // Bucket IDs must be consecutive, and 9 would skip 8.
    expectError<orvik::exception::InvalidArgument>([&] { data.initNewBucket(9); },
                                                   "cannot initialize bucket 9 with curBucket 7 ");
    // Slot 8192 is chunk 0 of map bucket 1, which does not exist while bucket 7 is the only one
    // opened.
    expectError<orvik::exception::InvalidArgument>([&] { data.getRawChunkAddressInfo(8192); },
                                                   "invalid slotId, mapBucketId not exist");
    expectError<orvik::exception::InvalidArgument>([&] { data.isNextChunkHit(7, 8192, "x"); },
                                                   "chunkIdx: 8192 exceed max chunk num");
}
