/*
 * Runs the query cache against a loopback server that keeps the state of a backup stream, and
 * checks both what the cache answers and how many queries it spends. The fixture opens a stream
 * and a file, use() makes that file refer to chunk addresses on the server, referenced() asks the
 * cache which of a set of addresses are in use, and queries() reads back the requests the server
 * received. Chunks have to be put to use before their bucket is first asked about, because a
 * cached set is not refreshed until it is dropped.
 */
#include "zelmdedup-agent/copy/bucket_extent_set_query_cache.h"

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/target_info.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "stream.pb.h"
#include "support/agent_destination.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace {

using agent_test::krtDestination;
using agent_test::streamMethod;
using DedupAgent::Copy::BucketExtentSetQueryCache;
using DedupAgent::Grpc::BackupApi;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using DedupEngine::SegmentInfo;
using Query = DedupEngine::Grpc::Backup::Stream::QueryBucketExtentSet::Request;

constexpr uint8_t Stream = 1;
constexpr uint64_t ChunkBytes = 4096;

std::set<uint64_t> bucketIds(const google::protobuf::RepeatedField<uint64_t>& ids)
{
    std::set<uint64_t> buckets;
    for (const uint64_t id : ids) {
        // Keeps the low BUCKET_ID_BIT_NUM bits, which hold the bucket. The 1 is a uint64_t because
        // shifting a plain int would overflow for a wide bucket id.
        buckets.insert(id & ((uint64_t{1} << DedupEngine::BUCKET_ID_BIT_NUM) - 1));
    }
    return buckets;
}

std::set<uint64_t> bucketRange(uint64_t first, uint64_t last)
{
    std::set<uint64_t> buckets;
    for (uint64_t b = first; b <= last; ++b) {
        buckets.insert(b);
    }
    return buckets;
}

class BucketExtentSetQueryCacheTest : public ::testing::Test {
protected:
    BucketExtentSetQueryCacheTest() : _service(_server), _api(krtDestination(_server.port()), nullptr)
    {
        // The steps depend on one another: the stream needs a connection, and the file needs a
        // stream. The file id is the one use() writes under.
        _api.connectServer(std::string(16, '\x11'), std::string("data-key"), {});
        _api.createStream(std::string(16, '\x11'), 9);
        _fid = _api.openForWrite("/vol/disk.img", "", 0, {}, std::nullopt).file_id();
    }

    // The server's file comes to use the chunks at these addresses.
    void use(const std::vector<ChunkAddress>& addresses)
    {
        std::list<SegmentInfo> segments;
        for (const ChunkAddress& address : addresses) {
            // Each address becomes one new segment at the current end of the file, so the segments
            // of a later call follow on without a gap: four chunks move _end from 0 to 16384,
            // where the next call starts.
            segments.emplace_back(ChunkType::New, _end, address);
            _end += ChunkBytes;
        }
        std::vector<BackupApi::WriteFile_File> files{BackupApi::genWriteFile(
            _fid, orvik::toBase64(SegmentInfo::serializeList(segments), orvik::Base64Mode::STANDARD), _end, {})};
        _api.writeUpdate(BackupApi::genWriteFileRequest(_end, std::move(files)));
    }

    std::set<ChunkAddress> referenced(const std::set<ChunkAddress>& addresses)
    {
        return _cache.getReferencedChunks(addresses, krtDestination(_server.port()), nullptr);
    }
    std::vector<Query> queries() const
    {
        std::vector<Query> seen;
        for (const auto& call : _server.callsOf(streamMethod("QueryBucketExtentSet"))) {
            seen.emplace_back();
            EXPECT_TRUE(call.parseRequest(seen.back()));
        }
        return seen;
    }
    // One address in each of these buckets.
    static std::set<ChunkAddress> oneIn(const std::set<uint64_t>& buckets)
    {
        std::set<ChunkAddress> addresses;
        for (const uint64_t b : buckets) {
            addresses.insert(ChunkAddress(Stream, b, 0));
        }
        return addresses;
    }

    palisor::testing::LoopbackBackupServer _server;
    palisor::testing::StatefulBackupService _service;
    BackupApi _api;
    uint64_t _fid = 0;
    uint64_t _end = 0;
    BucketExtentSetQueryCache _cache;
};

// One query fetches the sets of every bucket of the call and of five neighbours on each side; the
// chunk index picks the extent (index / 32), up to the bucket's last chunk.
TEST_F(BucketExtentSetQueryCacheTest, OneQueryAnswersTheCallAndItsNeighbours)
{
    use({ChunkAddress(Stream, 3, 0), ChunkAddress(Stream, 3, 33), ChunkAddress(Stream, 5, 8191),
         ChunkAddress(Stream, 9, 64)});
    // 31 / 32 is extent 0 and 32 / 32 is extent 1, both in use through indexes 0 and 33, so these
    // addresses count as referenced although no segment names them. 64 / 32 is extent 2, unused in
    // bucket 3, and 8159 / 32 is 254, next to the used 255.
    const std::set<ChunkAddress> asked{ChunkAddress(Stream, 3, 31), ChunkAddress(Stream, 3, 32),
                                       ChunkAddress(Stream, 3, 64), ChunkAddress(Stream, 5, 8191),
                                       ChunkAddress(Stream, 5, 8160 - 1)};
    EXPECT_EQ(referenced(asked), (std::set<ChunkAddress>{ChunkAddress(Stream, 3, 31), ChunkAddress(Stream, 3, 32),
                                                         ChunkAddress(Stream, 5, 8191)}));
    std::vector<Query> seen = queries();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(bucketIds(seen[0].accessing_bucket_address_ids()), (std::set<uint64_t>{3, 5}));
    // Bucket 3 brings in 0 to 8, bucket 5 brings in 0 to 10; an accessed bucket stays a neighbour.
    EXPECT_EQ(bucketIds(seen[0].perfetching_bucket_address_ids()), bucketRange(0, 10));

    // A prefetched neighbour costs no second query; neither does an empty call.
    EXPECT_EQ(referenced({ChunkAddress(Stream, 9, 64), ChunkAddress(Stream, 9, 96)}),
              (std::set<ChunkAddress>{ChunkAddress(Stream, 9, 64)}));
    EXPECT_EQ(referenced({}), std::set<ChunkAddress>());
    EXPECT_EQ(queries().size(), 1u);

    // A set once cached is not replaced by a later answer for the same bucket; a clear drops it.
    use({ChunkAddress(Stream, 3, 96)});
    // Index 96 is in extent 3, which the server now has in use. Bucket 200 forces a second query,
    // which also names bucket 3, yet the older set of bucket 3 stays and the address is not
    // reported.
    EXPECT_EQ(referenced({ChunkAddress(Stream, 3, 96), ChunkAddress(Stream, 200, 0)}), std::set<ChunkAddress>());
    seen = queries();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(bucketIds(seen[1].accessing_bucket_address_ids()).contains(3));
    _cache.clearCache();
    EXPECT_EQ(referenced({ChunkAddress(Stream, 3, 96)}), (std::set<ChunkAddress>{ChunkAddress(Stream, 3, 96)}));
    EXPECT_EQ(queries().size(), 3u);
}

TEST_F(BucketExtentSetQueryCacheTest, TheLastBucketIdPrefetchesOnlyBelowIt)
{
    constexpr uint64_t Last = (uint64_t{1} << DedupEngine::BUCKET_ID_BIT_NUM) - 1;
    // No bucket follows this one, so there are no neighbours above it to fetch, and a bucket is
    // not listed as its own neighbour.
    referenced({ChunkAddress(Stream, Last, 0)});
    const std::vector<Query> seen = queries();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(bucketIds(seen[0].perfetching_bucket_address_ids()), bucketRange(Last - 5, Last - 1));
}

TEST_F(BucketExtentSetQueryCacheTest, AChunkIndexPastTheLastExtentIsRefusedWithoutAQuery)
{
    // Extents run from 0 to 255, and 8192 / 32 would be 256, one past the end.
    palisor::testing::expectError<orvik::exception::InvalidArgument>(
        [&] { referenced({ChunkAddress(Stream, 3, 8192)}); }, "invalid chunk index [8192] of addr[1][3][8192]");
    EXPECT_TRUE(queries().empty());
}

// More addresses than one query may bring in are served in batches of 186.
TEST_F(BucketExtentSetQueryCacheTest, ALargeCallIsServedInBatches)
{
    // Eleven buckets apart, so that no address is another's prefetched neighbour.
    std::set<uint64_t> buckets;
    for (uint64_t i = 0; i < BucketExtentSetQueryCache::MaxQueryChunkAddressNum + 1; ++i) {
        buckets.insert(1000 + 11 * i);
    }
    // Only the last of the 187 buckets, 3046, is in use, so the one expected address can come from
    // the second batch alone.
    use({ChunkAddress(Stream, 1000 + 11 * 186, 0)});
    EXPECT_EQ(referenced(oneIn(buckets)), (std::set<ChunkAddress>{ChunkAddress(Stream, 1000 + 11 * 186, 0)}));
    const std::vector<Query> seen = queries();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].accessing_bucket_address_ids_size(), 186);
    EXPECT_EQ(seen[1].accessing_bucket_address_ids_size(), 1);
}

// The cache holds 2048 sets: one more drops the least recently used, never the one just looked up.
TEST_F(BucketExtentSetQueryCacheTest, ASetPastTheCapacityEvictsTheLeastRecentlyUsed)
{
    const std::set<uint64_t> all = bucketRange(1, BucketExtentSetQueryCache::LruCacheCapacity);
    std::set<uint64_t> batch;
    for (const uint64_t b : all) {
        batch.insert(b);
        // 2048 is 11 * 186 + 2, so the second condition sends the last two buckets, which would
        // otherwise stay behind in the batch.
        if (batch.size() == BucketExtentSetQueryCache::MaxQueryChunkAddressNum || b == *all.rbegin()) {
            referenced(oneIn(batch));
            batch.clear();
        }
    }
    const size_t filled = queries().size();
    // Bucket 1 was among the first to be looked up and so among the next to go. This lookup makes
    // it the most recent one, which leaves bucket 2 to be dropped in its place.
    referenced(oneIn({1}));
    EXPECT_EQ(queries().size(), filled) << "every set is still cached";

    referenced(oneIn({5000}));
    EXPECT_EQ(queries().size(), filled + 1);
    referenced(oneIn({1}));
    EXPECT_EQ(queries().size(), filled + 1) << "the set just looked up stayed";
    referenced(oneIn({2}));
    EXPECT_EQ(queries().size(), filled + 2) << "the least recently used set was dropped";
}

} // namespace
