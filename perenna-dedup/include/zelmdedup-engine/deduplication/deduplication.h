// The duplicate lookup of one backup stream: decides for a batch of new chunks which are stored
// already and where. Phase 1 follows runs through the cache, then lets the chunks that missed vote
// through the sample index for one bucket to load; phase 2 classifies every chunk left.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zelmdedup-engine/deduplication/cache_index.h"
#include "zelmdedup-engine/repository/sample_index.h"
#include "zelmdedup-engine/util/chunk_info.h"

namespace DedupEngine {

class PoolControl;

struct CandPos {
    // Batch position of the first chunk that voted for the bucket.
    uint32_t idx = 0;
    uint32_t count = 0;
};

// Bucket address id -> its votes, ascending.
using CandidateMap = std::map<uint64_t, CandPos>;

// The bucket with the unique highest vote count, as (address id, first voter).
std::optional<std::pair<uint64_t, uint32_t>> find_popular_addr_id(const CandidateMap& cand);
// Without a unique winner: merges buckets at the smallest distance, pass after pass, until one
// group leads.
std::pair<uint64_t, uint32_t> popular_select(const CandidateMap& cand);

class Deduplication {
public:
    explicit Deduplication(const std::shared_ptr<PoolControl>& pPoolControl);

    void dedup(std::vector<ChunkInfo>& chunkInfos, const SampleIndexRead& sampleIndexRead, uint32_t sampleRate);
    void resetCacheIndex() { _pCacheIndex->resetIO(); }

    const CacheIndex& cacheIndex() const { return *_pCacheIndex; }

private:
    struct LastHit {
        static constexpr uint8_t CONTINUOUS_THRES = 4;
        static constexpr uint16_t TAIL_THRES = 64;

        void hit(uint32_t slot)
        {
            if (slot == slotID + 1) {
                _cnt = static_cast<uint8_t>(std::min<int>(_cnt + 1, CONTINUOUS_THRES));
            } else {
                _cnt = 1;
            }
            slotID = slot;
        }
        bool isContinuous() const { return _cnt == CONTINUOUS_THRES; }
        void reset() { _cnt = 0; }

        uint32_t slotID = 0;
        uint8_t _cnt = 0;
    };

    struct LastDup {
        bool isValid() const { return endOff != 0; }
        void reset() { *this = LastDup(); }
        void set(uint64_t end, uint32_t slot, uint64_t addr)
        {
            endOff = end;
            slotID = slot;
            addrID = addr;
        }
        void advance()
        {
            endOff += FIXED_CHUNK_LENGTH;
            ++slotID;
        }

        uint64_t endOff = 0;
        uint32_t slotID = 0;
        uint64_t addrID = 0;
    };

    bool _checkNextDup(ChunkInfo& chunk);
    bool _lookupCacheIndex(ChunkInfo& chunk);
    bool _missAndLoad();
    bool _lookupMissAndLoad(ChunkInfo& chunk);
    void _phase1(std::vector<ChunkInfo>& chunkInfos, const SampleIndexRead& sampleIndexRead, uint32_t sampleRate);
    void _phase2(std::vector<ChunkInfo>& chunkInfos);

    LastHit _lastHit;
    LastDup _lastDup;
    const std::unique_ptr<CacheIndex> _pCacheIndex;
    const std::shared_ptr<const PoolControl> _pPoolControl;
};

} // namespace DedupEngine
