#include "zelmdedup-engine/deduplication/cache_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/os/fixed_name.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

constexpr uint32_t MIN_MAX_REC_NUM = 0xB4000;
constexpr uint32_t MIN_MAX_HASH_NUM = 0x100000;

// A flag file anyone could have placed in /tmp must not switch profiling on, nor one reached through their folder or
// their link to a folder.
bool isProfilingRequested()
{
    const orvik::Path flag(CacheData::PROFILE_FLAG_PATH);
    const int folder = ::open(flag.dirname().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    struct stat st {};
    const bool requested = ::fstat(folder, &st) == 0 && orvik::os::isSafeDirectory(st, 0) &&
                           ::fstatat(folder, flag.basename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0;
    ::close(folder);
    return requested;
}

} // namespace

CacheBucket::CacheBucket(const PoolControl& poolCtrl, uint64_t addr, BucketIndexRead& reader) : addrID(addr)
{
    const auto [streamID, bukID] = ChunkAddress::parseAddrID(addrID);
    auto [hashes, count, mapping, vSamp] = reader.load(poolCtrl, streamID, bukID, false);
    _fp = std::make_unique<const FingerprintLRUEntry>(addrID, std::move(hashes), count, std::move(mapping),
                                                      std::move(vSamp));
    _chunkNum = count;
}

const char* CacheBucket::getHashKey(uint16_t idx) const
{
    if (idx >= _chunkNum) {
        ORVIK_THROW(engine_error::DedupException, "invalid index[%u], chunkNum[%u]", unsigned{idx},
                    unsigned{_chunkNum});
    }
    return _fp->getHashByRawIdx(idx);
}

std::tuple<bool, ChunkAddress> CacheBucket::isHit(uint16_t idx, const char* fingerprint) const
{
    if (idx < _chunkNum && std::memcmp(_fp->getHashByRawIdx(idx), fingerprint, CHUNK_HASH_LENGTH) == 0) {
        return {true, _fp->getAddress(idx)};
    }
    return {false, ChunkAddress()};
}

std::tuple<HitType, ChunkAddress> CacheBucket::hitGet(uint16_t idx) const
{
    if (idx >= _chunkNum) {
        ORVIK_THROW(engine_error::DedupException, "invalid index[%u], chunkNum[%u]", unsigned{idx},
                    unsigned{_chunkNum});
    }
    return {HitType::BucketIndex, _fp->getAddress(idx)};
}

void CacheBucket::clear()
{
    _fp.reset();
    _chunkNum = 0;
    addrID = 0;
}

CacheBucketLRU::CacheBucketLRU(const DelHook& hook, uint64_t maxRecNum) : LRUCache(hook), _maxRecNum(maxRecNum) {}

std::pair<bool, uint16_t> CacheBucketLRU::findLoadedPos(uint64_t addrID) const
{
    const auto found = _loaded.find(addrID);
    if (found == _loaded.end()) {
        return {false, 0};
    }
    return {true, found->second};
}

std::pair<std::list<CacheBucketLRU::SlotRange>, uint32_t>
CacheBucketLRU::setCacheBuckets(uint32_t newRecNum, std::list<CacheBucket>&& buckets)
{
    const uint32_t evicted = _reclaim(buckets.size(), newRecNum);
    if (_availPos.size() < buckets.size() || uint64_t{_recNum} + newRecNum > _maxRecNum) {
        ORVIK_THROW(engine_error::DedupException, "failed to reclaim available position[%zu][%u]", _availPos.size(),
                    newRecNum);
    }
    std::list<SlotRange> ranges;
    for (CacheBucket& bucket : buckets) {
        const uint16_t position = _availPos.front();
        if (!_loaded.emplace(bucket.addrID, position).second) {
            ORVIK_THROW(engine_error::DedupException, "failed to emplace addrID[%lu]",
                        static_cast<unsigned long>(bucket.addrID));
        }
        _availPos.pop_front();
        const uint16_t chunkNum = bucket.getChunkNum();
        _byPos[position] = set(position, std::move(bucket));
        _recNum += chunkNum;
        const uint32_t first = uint32_t{position} << CacheData::CACHE_ID_SHIFT;
        ranges.emplace_back(first, first | chunkNum);
    }
    return {std::move(ranges), evicted};
}

uint32_t CacheBucketLRU::_reclaim(size_t newBukNum, uint32_t newRecNum)
{
    uint32_t evicted = 0;
    while (uint64_t{_recNum} + newRecNum > _maxRecNum && size() > 0) {
        _recNum -= _removeEldest();
        ++evicted;
    }
    if (_availPos.size() >= newBukNum) {
        return evicted;
    }
    if (size() > MAX_POSITION_NUM) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow, cache[%zu], avail[%zu], recNum[%u]", size(),
                    _availPos.size(), _recNum);
    }
    const size_t need = newBukNum - _availPos.size();
    const size_t create = std::min<size_t>(need, MAX_POSITION_NUM - _curMaxPos);
    for (size_t i = 0; i < create; ++i) {
        _availPos.push_back(_curMaxPos++);
    }
    for (size_t i = create; i < need && size() > 0; ++i) {
        _recNum -= _removeEldest();
        ++evicted;
    }
    return evicted;
}

uint32_t CacheBucketLRU::_removeEldest()
{
    auto& [position, bucket] = *begin();
    const uint16_t pos = position;
    if (_loaded.erase(bucket.addrID) == 0) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow, addr. ID[%lu] is not loaded",
                    static_cast<unsigned long>(bucket.addrID));
    }
    _availPos.push_back(pos);
    const uint16_t chunkNum = bucket.getChunkNum();
    erase(pos);
    _byPos[pos] = nullptr;
    return chunkNum;
}

std::list<CacheBucketLRU::SlotRange> CacheBucketLRU::getAllSlot()
{
    std::list<SlotRange> ranges;
    for (const auto& [addrID, position] : _loaded) {
        const CacheBucket* bucket = at(position);
        if (bucket == nullptr) {
            ORVIK_THROW(engine_error::DedupException, "invalid workflow, loaded[%lu][%u] is empty",
                        static_cast<unsigned long>(addrID), unsigned{position});
        }
        const uint32_t first = uint32_t{position} << CacheData::CACHE_ID_SHIFT;
        ranges.emplace_back(first, first | bucket->getChunkNum());
    }
    return ranges;
}

void CacheData::Profile::init()
{
    loadT.setMessage("Load Bucket Index");
    setCacheBucketT.setMessage("Reclaim Cache Index");
    vCount.assign(static_cast<size_t>(CacheType::Max), 0);
}

CacheData::CacheData(uint32_t maxRecNum, uint32_t maxHashNum, const LRUDelHook& hook)
    : _maxRecNum(maxRecNum), _maxHashNum(maxHashNum), _pBukIdx(std::make_unique<BucketIndexRead>()),
      _cacheLru(std::make_unique<CacheBucketLRU>(hook, maxRecNum))
{
    if (isProfilingRequested()) {
        ORVIK_LOG_INFO("CacheIndex profiling enabled");
        _pProf = std::make_unique<Profile>();
        _pProf->init();
    }
    if (maxRecNum < MIN_MAX_REC_NUM || maxRecNum >= maxHashNum || maxHashNum < MIN_MAX_HASH_NUM) {
        ORVIK_THROW(engine_error::DedupException, "invalid max record and hash number[%u][%u]", maxRecNum, maxHashNum);
    }
}

CacheData::~CacheData()
{
    if (_pProf) {
        ORVIK_LOG_INFO("Cache Index load count: SampleIndex[%lu], SampleIndexNeighbor[%lu], LastHit[%lu]",
                       static_cast<unsigned long>(_pProf->vCount[0]), static_cast<unsigned long>(_pProf->vCount[1]),
                       static_cast<unsigned long>(_pProf->vCount[2]));
        ORVIK_LOG_INFO("%s", (_pProf->loadT.getMessage() + _pProf->setCacheBucketT.getMessage()).c_str());
    }
}

const CacheBucket& CacheData::_getCacheBucket(uint32_t position) const
{
    const CacheBucket* bucket = _cacheLru->at(static_cast<uint16_t>(position));
    if (bucket == nullptr) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow, [%u] is empty in cache bucket lru", position);
    }
    return *bucket;
}

const char* CacheData::getHashKey(uint32_t slotID) const
{
    const auto [position, idx] = parseSlotID(slotID);
    return _getCacheBucket(position).getHashKey(idx);
}

std::tuple<HitType, ChunkAddress, uint32_t> CacheData::hitGet(uint32_t slotID)
{
    const auto [position, idx] = parseSlotID(slotID);
    const CacheBucket* bucket = _cacheLru->get(position);
    if (bucket == nullptr) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow, [%u] is empty in cache bucket lru",
                    unsigned{position});
    }
    const auto [type, addr] = bucket->hitGet(idx);
    return {type, addr, slotID};
}

std::tuple<bool, ChunkAddress> CacheData::isNext(uint32_t slotID, uint64_t addrID, const char* fingerprint) const
{
    // A run whose bucket was evicted meanwhile simply ends.
    const CacheBucket* bucket = _cacheLru->at(static_cast<uint16_t>(slotID >> CACHE_ID_SHIFT));
    if (bucket == nullptr || bucket->addrID != addrID) {
        return {false, ChunkAddress()};
    }
    return bucket->isHit(static_cast<uint16_t>((slotID + 1) & BIT16_FILTER), fingerprint);
}

bool CacheData::isBucketTail(uint32_t slotID, uint16_t thres) const
{
    const auto [position, idx] = parseSlotID(slotID);
    const CacheBucket* bucket = _cacheLru->at(position);
    return bucket != nullptr && bucket->isBucketTail(idx, thres);
}

std::pair<uint32_t, std::list<CacheBucket>> CacheData::preLoad(const PoolControl& poolCtrl, std::list<CacheInfo>& list,
                                                               bool isMayMiss, std::set<uint64_t>& preLoadSet)
{
    std::list<const CacheInfo*> kept;
    for (const CacheInfo& info : list) {
        if (const auto [loaded, position] = _cacheLru->findLoadedPos(info.addrID); loaded) {
            _cacheLru->get(position);
        } else if (preLoadSet.insert(info.addrID).second) {
            kept.push_back(&info);
        }
    }
    if (_pProf) {
        _pProf->loadT.start();
    }
    uint32_t recNum = 0;
    std::list<CacheBucket> buckets;
    for (const CacheInfo* info : kept) {
        try {
            buckets.emplace_back(poolCtrl, info->addrID, *_pBukIdx);
        } catch (const engine_error::DataNotExist&) {
            if (!isMayMiss) {
                throw;
            }
            continue;
        } catch (const orvik::exception::FileNotExist&) {
            if (!isMayMiss) {
                throw;
            }
            continue;
        }
        if (_pProf) {
            ++_pProf->vCount[static_cast<size_t>(info->type)];
        }
        recNum += buckets.back().getChunkNum();
    }
    if (_pProf) {
        _pProf->loadT.end();
    }
    list.clear();
    return {recNum, std::move(buckets)};
}

std::pair<std::list<CacheBucketLRU::SlotRange>, uint32_t>
CacheData::load(const PoolControl& poolCtrl, std::list<CacheInfo>& addrList, std::list<CacheInfo>& neighList)
{
    const size_t total = addrList.size() + neighList.size();
    if (total == 0 || total > MAX_LOAD_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid address list[%zu]", total);
    }
    std::set<uint64_t> preLoadSet;
    auto [recNum, buckets] = preLoad(poolCtrl, addrList, false, preLoadSet);
    if (!neighList.empty()) {
        auto [neighRecNum, neighbours] = preLoad(poolCtrl, neighList, true, preLoadSet);
        recNum += neighRecNum;
        buckets.splice(buckets.end(), neighbours);
    }
    if (_pProf) {
        _pProf->setCacheBucketT.start();
    }
    auto result = _cacheLru->setCacheBuckets(recNum, std::move(buckets));
    if (_pProf) {
        _pProf->setCacheBucketT.end();
    }
    if (_cacheLru->size() > CacheBucketLRU::MAX_POSITION_NUM || _cacheLru->recNum() > _maxRecNum) {
        ORVIK_THROW(engine_error::DedupException, "invalid workflow, cache[%zu], avail[%zu], recNum[%u]",
                    _cacheLru->size(), _cacheLru->freePositions(), _cacheLru->recNum());
    }
    return result;
}

CacheIndex::CacheIndex(uint32_t maxRecNum, uint32_t maxHashNum)
    : _data(std::make_shared<CacheData>(maxRecNum, maxHashNum, [this](const uint16_t& position, CacheBucket& bucket) {
          eraseHash(position, bucket);
      }))
{
    rehash(_hashFunc);
}

std::pair<uint32_t, uint32_t> CacheIndex::load(const PoolControl& poolCtrl, std::list<CacheInfo>&& addrList,
                                               std::list<CacheInfo>&& neighList)
{
    const auto [ranges, evicted] = _data->load(poolCtrl, addrList, neighList);
    for (const auto& [first, end] : ranges) {
        for (uint32_t slot = first; slot < end; ++slot) {
            if (_hash->find(_data->getHashKey(slot)).first >= 0) {
                continue;
            }
            if (!_hash->insert(slot)) {
                // The rebuild indexes every cached slot, the new ones included.
                rehash(_hashFunc);
                return {static_cast<uint32_t>(ranges.size()), evicted};
            }
        }
    }
    return {static_cast<uint32_t>(ranges.size()), evicted};
}

std::tuple<HitType, ChunkAddress, uint32_t> CacheIndex::lookup(const char* fingerprint)
{
    const auto [pos, slot] = _hash->find(fingerprint);
    if (pos < 0) {
        return {HitType::NotFound, ChunkAddress(), 0};
    }
    return _data->hitGet(slot);
}

void CacheIndex::rehash(std::pair<uint8_t, uint8_t> startFunc)
{
    const auto ranges = _data->getAllSlot();
    while (true) {
        auto hash = std::make_unique<CuckooHash>(_data, std::vector<uint8_t>{_hashFunc.first, _hashFunc.second});
        bool ok = true;
        for (auto range = ranges.begin(); range != ranges.end() && ok; ++range) {
            for (uint32_t slot = std::get<0>(*range); slot < std::get<1>(*range) && ok; ++slot) {
                if (hash->find(_data->getHashKey(slot)).first < 0) {
                    ok = hash->insert(slot);
                }
            }
        }
        ORVIK_LOG_DEBUG("rehash[%u][%u], isCycle[%d]", unsigned{_hashFunc.first}, unsigned{_hashFunc.second},
                        ok ? 0 : 1);
        makeHashFunc(CHUNK_HASH_LENGTH, _hashFunc);
        if (ok) {
            _hash = std::move(hash);
            return;
        }
        if (_hashFunc == startFunc) {
            ORVIK_THROW(engine_error::DedupException, "failed to rehash cache index");
        }
    }
}

void CacheIndex::eraseHash(uint16_t position, const CacheBucket& bucket)
{
    const uint32_t first = uint32_t{position} << CacheData::CACHE_ID_SHIFT;
    for (uint32_t i = 0; i < bucket.getChunkNum(); ++i) {
        _hash->erase(first | i);
    }
}

} // namespace DedupEngine
