// The working set of the duplicate lookup: the fingerprints of a bounded number of stored buckets,
// loaded on demand, evicted eldest first and indexed by one cuckoo table. A cache slot is the
// bucket's cache position in the upper 16 bits and the fingerprint's raw index in the lower 16.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/cache"
#include "orvik/utility"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/fingerprint_read.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/hash.h"

namespace DedupEngine {

class PoolControl;

enum class CacheType : uint8_t { SampleIndex = 0, SampleIndexNB = 1, LastHit = 2, Max = 3 };
enum class HitType : uint8_t { NotFound = 0, BucketIndex = 1 };

struct CacheInfo {
    const uint64_t addrID;
    const CacheType type;
};

class CacheBucket {
public:
    // Reads the bucket's fingerprints through `reader`.
    CacheBucket(const PoolControl& poolCtrl, uint64_t addrID, BucketIndexRead& reader);
    CacheBucket(CacheBucket&&) noexcept = default;
    CacheBucket& operator=(CacheBucket&&) noexcept = default;

    const char* getHashKey(uint16_t idx) const;
    bool isBucketTail(uint16_t idx, uint16_t thres) const { return uint32_t{idx} + thres >= _chunkNum; }
    std::tuple<bool, ChunkAddress> isHit(uint16_t idx, const char* fingerprint) const;
    std::tuple<HitType, ChunkAddress> hitGet(uint16_t idx) const;
    void clear();
    uint16_t getChunkNum() const { return _chunkNum; }

    uint64_t addrID;

private:
    std::unique_ptr<const FingerprintLRUEntry> _fp;
    uint16_t _chunkNum = 0;
};

class CacheBucketLRU : public orvik::LRUCache<uint16_t, CacheBucket, 1024> {
public:
    static constexpr uint16_t MAX_POSITION_NUM = 1024;
    // (first slot, end slot) of one loaded bucket.
    using SlotRange = std::tuple<uint32_t, uint32_t>;

    CacheBucketLRU(const DelHook& hook, uint64_t maxRecNum);

    // Places the buckets, evicting eldest ones first as needed; (slot ranges, evicted count).
    std::pair<std::list<SlotRange>, uint32_t> setCacheBuckets(uint32_t newRecNum, std::list<CacheBucket>&& buckets);
    std::list<SlotRange> getAllSlot();
    bool isLoaded(uint64_t addrID) const { return _loaded.contains(addrID); }
    std::pair<bool, uint16_t> findLoadedPos(uint64_t addrID) const;
    // The bucket at a position without refreshing it; null when empty.
    const CacheBucket* at(uint16_t position) const { return position < MAX_POSITION_NUM ? _byPos[position] : nullptr; }

    size_t freePositions() const { return _availPos.size(); }
    uint32_t recNum() const { return _recNum; }

private:
    uint32_t _reclaim(size_t newBukNum, uint32_t newRecNum);
    uint32_t _removeEldest();

    uint16_t _curMaxPos = 0;
    uint32_t _recNum = 0;
    const uint64_t _maxRecNum;
    std::list<uint16_t> _availPos;
    std::map<uint64_t, uint16_t> _loaded;
    // The cached bucket of every position, for probes that must not walk the eviction order.
    std::array<CacheBucket*, MAX_POSITION_NUM> _byPos{};
};

class CacheData : public HashData {
public:
    static constexpr uint32_t CACHE_ID_SHIFT = 16;
    static constexpr uint32_t BIT16_FILTER = 0xFFFF;
    static constexpr uint32_t MAX_LOAD_NUM = 30;
    // Profiling is on while this file exists and belongs to root.
    static constexpr const char* PROFILE_FLAG_PATH = "/tmp/kswflags/cache_index.profile";

    using LRUDelHook = std::function<void(const uint16_t&, CacheBucket&)>;

    struct Profile {
        orvik::ToolTimer loadT;
        orvik::ToolTimer setCacheBucketT;
        std::vector<uint64_t> vCount;
        void init();
    };

    CacheData(uint32_t maxRecNum, uint32_t maxHashNum, const LRUDelHook& hook);
    ~CacheData() override;

    const char* getHashKey(uint32_t slotID) const override;
    uint8_t hashKeySize() const override { return CHUNK_HASH_LENGTH; }
    uint32_t getMaxHashNum() const override { return _maxHashNum; }

    std::tuple<HitType, ChunkAddress, uint32_t> hitGet(uint32_t slotID);
    std::tuple<bool, ChunkAddress> isNext(uint32_t slotID, uint64_t addrID, const char* fingerprint) const;
    std::pair<std::list<CacheBucketLRU::SlotRange>, uint32_t>
    load(const PoolControl& poolCtrl, std::list<CacheInfo>& addrList, std::list<CacheInfo>& neighList);
    std::list<CacheBucketLRU::SlotRange> getAllSlot() { return _cacheLru->getAllSlot(); }
    static std::pair<uint16_t, uint16_t> parseSlotID(uint32_t slotID)
    {
        return {static_cast<uint16_t>(slotID >> CACHE_ID_SHIFT), static_cast<uint16_t>(slotID & BIT16_FILTER)};
    }
    bool isLoaded(uint64_t addrID) const { return _cacheLru->isLoaded(addrID); }
    bool isBucketTail(uint32_t slotID, uint16_t thres) const;
    uint64_t getSlotAddrID(uint32_t slotID) const { return _getCacheBucket(slotID >> CACHE_ID_SHIFT).addrID; }
    void resetIO() { _pBukIdx->reset(); }
    bool isProfiling() const { return _pProf != nullptr; }

private:
    std::pair<uint32_t, std::list<CacheBucket>> preLoad(const PoolControl& poolCtrl, std::list<CacheInfo>& list,
                                                        bool isMayMiss, std::set<uint64_t>& preLoadSet);
    const CacheBucket& _getCacheBucket(uint32_t position) const;

    const uint32_t _maxRecNum;
    const uint32_t _maxHashNum;
    const std::unique_ptr<BucketIndexRead> _pBukIdx;
    const std::unique_ptr<CacheBucketLRU> _cacheLru;
    std::unique_ptr<Profile> _pProf;
};

class CacheIndex {
public:
    // The duplicate lookup's sizes: 180 buckets of fingerprints in a table of 2^21 slots.
    static constexpr uint32_t DEDUP_MAX_REC_NUM = 1474560;
    static constexpr uint32_t DEDUP_MAX_HASH_NUM = 2097152;

    CacheIndex(uint32_t maxRecNum, uint32_t maxHashNum);
    // The eviction hook points back at this object.
    CacheIndex(const CacheIndex&) = delete;
    CacheIndex& operator=(const CacheIndex&) = delete;

    // Buckets of `addrList` must exist, those of `neighList` may be missing; (newly placed, evicted).
    std::pair<uint32_t, uint32_t> load(const PoolControl& poolCtrl, std::list<CacheInfo>&& addrList,
                                       std::list<CacheInfo>&& neighList);
    std::tuple<HitType, ChunkAddress, uint32_t> lookup(const char* fingerprint);
    std::tuple<bool, ChunkAddress> isNext(uint32_t slotID, uint64_t addrID, const char* fingerprint) const
    {
        return _data->isNext(slotID, addrID, fingerprint);
    }
    bool isLoaded(uint64_t addrID) const { return _data->isLoaded(addrID); }
    bool isBucketTail(uint32_t slotID, uint16_t thres) const { return _data->isBucketTail(slotID, thres); }
    uint64_t getSlotAddrID(uint32_t slotID) const { return _data->getSlotAddrID(slotID); }
    void resetIO() { _data->resetIO(); }
    const CacheData& data() const { return *_data; }

private:
    void rehash(std::pair<uint8_t, uint8_t> startFunc);
    void eraseHash(uint16_t position, const CacheBucket& bucket);

    std::shared_ptr<CacheData> _data;
    std::pair<uint8_t, uint8_t> _hashFunc{0, 3};
    std::unique_ptr<CuckooHash> _hash;
};

} // namespace DedupEngine
