// The destination's bucket extent sets that a stream has already fetched, until its next checkpoint.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <mutex>

namespace DedupAgent::Copy {

class BucketExtentSetQueryCache {
public:
    using BucketExtentSet = std::bitset<256>;

    void clearCache();
    void put(uint64_t bucketAddressId, const BucketExtentSet& extents);
    bool contains(uint64_t bucketAddressId) const;

private:
    mutable std::mutex _mutex;
    std::map<uint64_t, BucketExtentSet> _cache;
};

} // namespace DedupAgent::Copy
