// The destination's bucket extent sets that a stream has already fetched, until its next checkpoint.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "orvik/cache"
#include "orvik/threads/annotated_mutex.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace orvik {
class AuthInfo;
class RetryPolicy;
} // namespace orvik

namespace DedupAgent::Grpc {
class BackupApi;
}

namespace DedupAgent::Copy {

// Shared by a stream's stage threads: every call may run concurrently, a fetch holding the others back.
class BucketExtentSetQueryCache {
public:
    // Bit n stands for the chunk indexes 32 n to 32 n + 31 of the bucket.
    using BucketExtentSet = std::bitset<256>;
    static constexpr uint32_t ExtentChunkShift = 5;
    static constexpr size_t LruCacheCapacity = 2048;
    static constexpr uint64_t BucketPrefetchRange = 5;
    static constexpr size_t BucketPrefetchCount = 2 * BucketPrefetchRange + 1;
    // So that the sets one query brings in never push each other out.
    static constexpr size_t MaxQueryChunkAddressNum = LruCacheCapacity / BucketPrefetchCount;
    // A bucket holds 256 extents of 32 chunks.
    static constexpr uint32_t MaxChunkIdx = 8191;

    BucketExtentSetQueryCache();
    ~BucketExtentSetQueryCache();
    BucketExtentSetQueryCache(const BucketExtentSetQueryCache&) = delete;
    BucketExtentSetQueryCache& operator=(const BucketExtentSetQueryCache&) = delete;

    // Drops the sets; the clients stay.
    void clearCache();

    // Those of `chunkAddresses` whose extents the destination still references. A miss fetches,
    // in one query, the sets of every bucket of the batch and of 5 neighbours on each side, through
    // the client of `auth`'s token (made on its first use with `retryPolicy`), with the lock held.
    // More than MaxQueryChunkAddressNum addresses are served in batches of that many.
    std::set<DedupEngine::ChunkAddress> getReferencedChunks(const std::set<DedupEngine::ChunkAddress>& chunkAddresses,
                                                            const orvik::AuthInfo& auth,
                                                            std::shared_ptr<orvik::RetryPolicy> retryPolicy);

private:
    // Bucket address id: stream id << 40 | bucket id.
    static std::set<uint64_t> _ObtainAccessingSet(const std::set<DedupEngine::ChunkAddress>& chunkAddresses);
    // Five buckets on each side of every accessed one, in its stream; an accessed bucket that is
    // another's neighbour stays in.
    static std::set<uint64_t> _ObtainPrefetchingSet(const std::set<DedupEngine::ChunkAddress>& chunkAddresses);
    static void _AppendPrefetching(std::set<uint64_t>& prefetching, uint8_t streamId, uint64_t bucketId);

    using Cache = orvik::LRUCache<uint64_t, BucketExtentSet, LruCacheCapacity>;

    void _getBatch(const std::set<DedupEngine::ChunkAddress>& batch, const std::string& token,
                   std::set<DedupEngine::ChunkAddress>& referenced) ORVIK_REQUIRES(_lruCacheMutex);
    std::optional<BucketExtentSet> _getBucketExtentSet(uint64_t bucketAddressId) ORVIK_REQUIRES(_lruCacheMutex);
    void _updateCache(const std::set<uint64_t>& accessing, const std::set<uint64_t>& prefetching,
                      const std::string& token) ORVIK_REQUIRES(_lruCacheMutex);

    // Held by every public call, server query included.
    orvik::threads::Mutex _lruCacheMutex;
    std::unordered_map<std::string, std::unique_ptr<Grpc::BackupApi>> _backupApiMap ORVIK_GUARDED_BY(_lruCacheMutex);
    Cache _bucketExtentSetCache ORVIK_GUARDED_BY(_lruCacheMutex);
};

} // namespace DedupAgent::Copy
