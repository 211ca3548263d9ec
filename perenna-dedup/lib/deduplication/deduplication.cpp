#include "zelmdedup-engine/deduplication/deduplication.h"

#include <algorithm>
#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

const char* fingerprintOf(const ChunkInfo& chunk)
{
    return reinterpret_cast<const char*>(chunk.getFingerprint().data());
}

// The bucket next to `addrID` in its stream, when there is one.
std::optional<uint64_t> neighbourOf(uint64_t addrID, int step)
{
    const auto [streamID, bukID] = ChunkAddress::parseAddrID(addrID);
    if ((step < 0 && bukID == 0) || (step > 0 && bukID + 1 >= MAX_BUCKET_NUM)) {
        return std::nullopt;
    }
    return ChunkAddress::makeAddrID(streamID, step < 0 ? bukID - 1 : bukID + 1);
}

// Keeps the running leader of a walk over vote counts: a count above the best leads, an equal one
// leaves no unique leader.
struct Leader {
    void see(uint64_t addrID, const CandPos& pos)
    {
        if (pos.count > maxCnt) {
            maxCnt = pos.count;
            hasMax = true;
            pick = {addrID, pos.idx};
        } else if (pos.count == maxCnt) {
            hasMax = false;
        }
    }

    uint32_t maxCnt = 0;
    bool hasMax = false;
    std::pair<uint64_t, uint32_t> pick{};
};

} // namespace

std::optional<std::pair<uint64_t, uint32_t>> find_popular_addr_id(const CandidateMap& cand)
{
    Leader leader;
    for (const auto& [addrID, pos] : cand) {
        leader.see(addrID, pos);
    }
    if (!leader.hasMax) {
        return std::nullopt;
    }
    return leader.pick;
}

std::pair<uint64_t, uint32_t> popular_select(const CandidateMap& cand)
{
    CandidateMap working = cand;
    while (true) {
        if (working.size() < 2) {
            ORVIK_THROW(engine_error::DedupException, "popular select logic error");
        }
        uint64_t minDist = std::numeric_limits<uint64_t>::max();
        for (auto it = std::next(working.begin()); it != working.end(); ++it) {
            minDist = std::min(minDist, it->first - std::prev(it)->first);
        }
        CandidateMap groups;
        Leader leader;
        CandidateMap::iterator last = groups.end();
        for (const auto& [addrID, pos] : working) {
            if (last != groups.end() && addrID - last->first == minDist) {
                last->second.count += pos.count;
            } else {
                const auto [created, inserted] = groups.emplace(addrID, pos);
                if (!inserted) {
                    ORVIK_THROW(engine_error::DedupException, "popular select key conflict");
                }
                last = created;
            }
            leader.see(last->first, last->second);
        }
        if (groups.size() == working.size()) {
            ORVIK_THROW(engine_error::DedupException, "popular select logic error");
        }
        if (leader.hasMax) {
            return leader.pick;
        }
        working = std::move(groups);
    }
}

Deduplication::Deduplication(const std::shared_ptr<PoolControl>& pPoolControl)
    : _pCacheIndex(std::make_unique<CacheIndex>(CacheIndex::DEDUP_MAX_REC_NUM, CacheIndex::DEDUP_MAX_HASH_NUM)),
      _pPoolControl(pPoolControl)
{}

void Deduplication::dedup(std::vector<ChunkInfo>& chunkInfos, const SampleIndexRead& sampleIndexRead,
                          uint32_t sampleRate)
{
    _phase1(chunkInfos, sampleIndexRead, sampleRate);
    _phase2(chunkInfos);
}

bool Deduplication::_checkNextDup(ChunkInfo& chunk)
{
    if (!_lastDup.isValid() || _lastDup.endOff != chunk.getOffset()) {
        return false;
    }
    const auto [hit, addr] = _pCacheIndex->isNext(_lastDup.slotID, _lastDup.addrID, fingerprintOf(chunk));
    if (!hit) {
        return false;
    }
    chunk.setDupType(addr);
    _lastDup.advance();
    _lastHit.hit(_lastDup.slotID);
    return true;
}

bool Deduplication::_lookupCacheIndex(ChunkInfo& chunk)
{
    const auto [type, addr, slot] = _pCacheIndex->lookup(fingerprintOf(chunk));
    if (type == HitType::NotFound) {
        _lastDup.reset();
        return false;
    }
    if (type != HitType::BucketIndex) {
        ORVIK_THROW(engine_error::DedupException, "lookup cache invalid HitType[%u]", static_cast<unsigned>(type));
    }
    chunk.setDupType(addr);
    _lastDup.set(chunk.getOffset() + FIXED_CHUNK_LENGTH, slot, addr.getAddrID());
    _lastHit.hit(slot);
    return true;
}

bool Deduplication::_missAndLoad()
{
    if (!_lastHit.isContinuous()) {
        _lastHit.reset();
        return false;
    }
    std::optional<uint64_t> successor;
    if (_pCacheIndex->isBucketTail(_lastHit.slotID, LastHit::TAIL_THRES)) {
        successor = neighbourOf(_pCacheIndex->getSlotAddrID(_lastHit.slotID), 1);
    }
    _lastHit.reset();
    if (!successor) {
        return false;
    }
    const auto [placed, evicted] = _pCacheIndex->load(*_pPoolControl, {}, {{*successor, CacheType::LastHit}});
    return placed > 0;
}

bool Deduplication::_lookupMissAndLoad(ChunkInfo& chunk)
{
    if (_lookupCacheIndex(chunk)) {
        return true;
    }
    return _missAndLoad() && _lookupCacheIndex(chunk);
}

void Deduplication::_phase1(std::vector<ChunkInfo>& chunkInfos, const SampleIndexRead& sampleIndexRead,
                            uint32_t sampleRate)
{
    CandidateMap cand;
    for (size_t idx = 0; idx < chunkInfos.size(); ++idx) {
        ChunkInfo& chunk = chunkInfos[idx];
        if (_checkNextDup(chunk) || chunk.isZeroHash() || _lookupMissAndLoad(chunk)) {
            continue;
        }
        const auto [found, addrID] = sampleIndexRead.findAddrID(fingerprintOf(chunk));
        if (!found) {
            continue;
        }
        CandPos& votes = cand.try_emplace(addrID, CandPos{static_cast<uint32_t>(idx), 0}).first->second;
        ++votes.count;
    }
    std::erase_if(cand, [this](const auto& entry) { return _pCacheIndex->isLoaded(entry.first); });
    if (cand.empty()) {
        return;
    }
    const auto popular = find_popular_addr_id(cand);
    const auto [winner, voterIdx] = popular ? *popular : popular_select(cand);
    try {
        _pCacheIndex->load(*_pPoolControl, {{winner, CacheType::SampleIndex}}, {});
    } catch (const engine_error::DataNotExist& e) {
        // A sample naming a bucket that is gone costs only this load.
        ORVIK_LOG_WARNING("skip voted bucket[%lu]: %s", static_cast<unsigned long>(winner), e.what());
        return;
    } catch (const orvik::exception::FileNotExist& e) {
        ORVIK_LOG_WARNING("skip voted bucket[%lu]: %s", static_cast<unsigned long>(winner), e.what());
        return;
    }

    const auto [type, addr, slot] = _pCacheIndex->lookup(fingerprintOf(chunkInfos[voterIdx]));
    if (type != HitType::BucketIndex) {
        ORVIK_LOG_INFO("Load Cache key missing, may be sample key conflict");
        return;
    }
    if (addr.getAddrID() != winner || addr.getChunkIdx() > sampleRate) {
        return;
    }
    if (const auto predecessor = neighbourOf(winner, -1)) {
        _pCacheIndex->load(*_pPoolControl, {}, {{*predecessor, CacheType::SampleIndexNB}});
    }
}

void Deduplication::_phase2(std::vector<ChunkInfo>& chunkInfos)
{
    for (ChunkInfo& chunk : chunkInfos) {
        switch (chunk.getChunkType()) {
        case ChunkType::Dup:
            break;
        case ChunkType::Raw:
            if (_checkNextDup(chunk)) {
                break;
            }
            if (chunk.isZeroHash()) {
                chunk.setNewType();
                _lastHit.reset();
            } else if (!_lookupMissAndLoad(chunk)) {
                chunk.setNewType();
            }
            break;
        default:
            ORVIK_THROW(engine_error::DedupException, "Invalid ChunkType[%u]",
                        static_cast<unsigned>(chunk.getChunkType()));
        }
    }
}

} // namespace DedupEngine
