#include "zelmdedup-agent/copy/bucket_extent_set_query_cache.h"

namespace DedupAgent::Copy {

void BucketExtentSetQueryCache::clearCache()
{
    std::lock_guard lock(_mutex);
    _cache.clear();
}

void BucketExtentSetQueryCache::put(uint64_t bucketAddressId, const BucketExtentSet& extents)
{
    std::lock_guard lock(_mutex);
    _cache.insert_or_assign(bucketAddressId, extents);
}

bool BucketExtentSetQueryCache::contains(uint64_t bucketAddressId) const
{
    std::lock_guard lock(_mutex);
    return _cache.count(bucketAddressId) != 0;
}

} // namespace DedupAgent::Copy
