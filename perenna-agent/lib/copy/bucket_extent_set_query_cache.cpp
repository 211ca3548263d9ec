#include "zelmdedup-agent/copy/bucket_extent_set_query_cache.h"

#include <algorithm>
#include <iterator>

#include "orvik/authinfo.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Copy {

namespace {

constexpr uint64_t MaxBucketId = (uint64_t{1} << DedupEngine::BUCKET_ID_BIT_NUM) - 1;

uint64_t bucketAddressId(uint8_t streamId, uint64_t bucketId)
{
    return DedupEngine::ChunkAddress::makeAddrID(streamId, bucketId);
}

} // namespace

BucketExtentSetQueryCache::BucketExtentSetQueryCache() = default;
BucketExtentSetQueryCache::~BucketExtentSetQueryCache() = default;

void BucketExtentSetQueryCache::clearCache()
{
    orvik::threads::MutexLock lock(_lruCacheMutex);
    _bucketExtentSetCache.clear();
}

std::set<uint64_t>
BucketExtentSetQueryCache::_ObtainAccessingSet(const std::set<DedupEngine::ChunkAddress>& chunkAddresses)
{
    std::set<uint64_t> accessing;
    for (const DedupEngine::ChunkAddress& address : chunkAddresses) {
        accessing.insert(address.getAddrID());
    }
    return accessing;
}

void BucketExtentSetQueryCache::_AppendPrefetching(std::set<uint64_t>& prefetching, uint8_t streamId, uint64_t bucketId)
{
    const uint64_t first = bucketId - std::min(bucketId, BucketPrefetchRange);
    const uint64_t last = bucketId + std::min(MaxBucketId - bucketId, BucketPrefetchRange);
    for (uint64_t neighbour = first; neighbour <= last; ++neighbour) {
        if (neighbour != bucketId) {
            prefetching.insert(bucketAddressId(streamId, neighbour));
        }
    }
}

std::set<uint64_t>
BucketExtentSetQueryCache::_ObtainPrefetchingSet(const std::set<DedupEngine::ChunkAddress>& chunkAddresses)
{
    std::set<uint64_t> prefetching;
    for (const DedupEngine::ChunkAddress& address : chunkAddresses) {
        _AppendPrefetching(prefetching, address.getStreamID(), address.getBucketID());
    }
    return prefetching;
}

std::optional<BucketExtentSetQueryCache::BucketExtentSet>
BucketExtentSetQueryCache::_getBucketExtentSet(uint64_t bucketAddressId)
{
    if (const BucketExtentSet* found = _bucketExtentSetCache.get(bucketAddressId)) {
        return *found;
    }
    return std::nullopt;
}

void BucketExtentSetQueryCache::_updateCache(const std::set<uint64_t>& accessing, const std::set<uint64_t>& prefetching,
                                             const std::string& token)
{
    if (prefetching.size() > LruCacheCapacity) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid prefetchingSetSize [%zu]",
                    prefetching.size());
    }
    const auto client = _backupApiMap.find(token);
    if (client == _backupApiMap.end()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "not found for token [%s]", token.c_str());
    }
    for (const auto& [id, extents] : client->second->queryBucketExtentSet(accessing, prefetching)) {
        // A set already cached keeps its place and its content.
        if (_bucketExtentSetCache.cget(id) == nullptr) {
            _bucketExtentSetCache.set(id, extents);
        }
    }
}

void BucketExtentSetQueryCache::_getBatch(const std::set<DedupEngine::ChunkAddress>& batch, const std::string& token,
                                          std::set<DedupEngine::ChunkAddress>& referenced)
{
    for (const DedupEngine::ChunkAddress& address : batch) {
        const uint64_t key = address.getAddrID();
        std::optional<BucketExtentSet> extents = _getBucketExtentSet(key);
        if (!extents) {
            _updateCache(_ObtainAccessingSet(batch), _ObtainPrefetchingSet(batch), token);
            extents = _getBucketExtentSet(key);
            if (!extents) {
                ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid nullopt bucketExtentSet");
            }
        }
        if (extents->test(address.getChunkIdx() >> ExtentChunkShift)) {
            referenced.insert(address);
        }
    }
}

std::set<DedupEngine::ChunkAddress>
BucketExtentSetQueryCache::getReferencedChunks(const std::set<DedupEngine::ChunkAddress>& chunkAddresses,
                                               const orvik::AuthInfo& auth,
                                               std::shared_ptr<orvik::RetryPolicy> retryPolicy)
{
    // An index past the last extent would otherwise test another extent's bit.
    for (const DedupEngine::ChunkAddress& address : chunkAddresses) {
        if (address.getChunkIdx() > MaxChunkIdx) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "invalid chunk index [%u] of %s", address.getChunkIdx(),
                        address.str().c_str());
        }
    }
    orvik::threads::MutexLock lock(_lruCacheMutex);
    const std::string token = auth.getToken();
    if (!_backupApiMap.contains(token)) {
        _backupApiMap.emplace(token, std::make_unique<Grpc::BackupApi>(auth, std::move(retryPolicy)));
    }
    std::set<DedupEngine::ChunkAddress> referenced;
    for (auto from = chunkAddresses.begin(); from != chunkAddresses.end();) {
        auto to = from;
        std::advance(to, std::min<std::ptrdiff_t>(MaxQueryChunkAddressNum, std::distance(from, chunkAddresses.end())));
        _getBatch(std::set<DedupEngine::ChunkAddress>(from, to), token, referenced);
        from = to;
    }
    return referenced;
}

} // namespace DedupAgent::Copy
