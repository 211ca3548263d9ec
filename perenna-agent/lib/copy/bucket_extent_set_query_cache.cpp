#include "zelmdedup-agent/copy/bucket_extent_set_query_cache.h"

#include "orvik/exception/throw.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Copy {

void BucketExtentSetQueryCache::clearCache()
{
    std::lock_guard lock(_mutex);
    _cache.clear();
}

std::set<DedupEngine::ChunkAddress>
BucketExtentSetQueryCache::getReferencedChunks(const std::set<DedupEngine::ChunkAddress>& chunkAddresses,
                                               const orvik::AuthInfo& auth,
                                               std::shared_ptr<orvik::RetryPolicy> retryPolicy)
{
    std::lock_guard lock(_mutex);
    std::set<uint64_t> missing;
    for (const DedupEngine::ChunkAddress& address : chunkAddresses) {
        if (!_cache.contains(address.getAddrID())) {
            missing.insert(address.getAddrID());
        }
    }
    if (!missing.empty()) {
        Grpc::BackupApi api(auth, std::move(retryPolicy));
        for (const auto& [bucketAddressId, extents] : api.queryBucketExtentSet(missing, {})) {
            _cache.try_emplace(bucketAddressId, extents);
        }
    }
    std::set<DedupEngine::ChunkAddress> referenced;
    for (const DedupEngine::ChunkAddress& address : chunkAddresses) {
        const auto found = _cache.find(address.getAddrID());
        if (found == _cache.end()) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid nullopt bucketExtentSet");
        }
        const size_t extent = (address.getChunkIdx() >> ExtentChunkShift) % found->second.size();
        if (found->second.test(extent)) {
            referenced.insert(address);
        }
    }
    return referenced;
}

} // namespace DedupAgent::Copy
