// The destination's bucket extent sets that a stream has already fetched, until its next checkpoint.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "zelmdedup-engine/util/chunk_address.h"

namespace orvik {
class AuthInfo;
class RetryPolicy;
} // namespace orvik

namespace DedupAgent::Copy {

// Shared by a stream's stage threads: every call may run concurrently, a fetch holding the others back.
class BucketExtentSetQueryCache {
public:
    // Bit n stands for the chunk indexes 32 n to 32 n + 31 of the bucket.
    using BucketExtentSet = std::bitset<256>;
    static constexpr uint32_t ExtentChunkShift = 5;

    void clearCache();

    // Those of `chunkAddresses` whose extents the destination still references; the sets of buckets
    // not cached yet are fetched in one query under `auth`, with the lock held.
    std::set<DedupEngine::ChunkAddress> getReferencedChunks(const std::set<DedupEngine::ChunkAddress>& chunkAddresses,
                                                            const orvik::AuthInfo& auth,
                                                            std::shared_ptr<orvik::RetryPolicy> retryPolicy);

private:
    // Guards the cache; held across a fetch.
    mutable std::mutex _mutex;
    std::map<uint64_t, BucketExtentSet> _cache;
};

} // namespace DedupAgent::Copy
