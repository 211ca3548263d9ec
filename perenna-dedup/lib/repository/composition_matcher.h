// For one record of a composition (one backed-up file): which stored chunk holds the block at a
// file offset, and which maps cover a range. The map found last is kept, so ascending lookups
// rarely read; sequential mode insists on ascending offsets and checks the map CRC.
//
// Random-access mode reads single maps and never checks the record's map CRC, so a damaged map
// can yield a wrong address. A caller that restores or deduplicates from an address found that
// way confirms each chunk it reads by the chunk's fingerprint.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/composition_read.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace DedupEngine {

class CompositionMatcher {
public:
    struct SourceAddressInfo {
        bool isSourceAddressFound = false;
        bool isSourceChunkTypeZero = false;
        ChunkAddress sourceAddress;
    };
    struct RangeChunkMapReadInfo {
        std::list<ChunkMapRead> chunkMapReadsInRange;
        ChunkMapRead endOffsetChunkMapRead;
    };

    CompositionMatcher(const orvik::Path& compositionPath, uint8_t streamId, uint64_t sessionId, bool blRandAccess);

    // Readies the record at `headOff` and forgets earlier lookups; its map count.
    uint64_t prepare(uint64_t headOff);
    uint8_t getStreamID() const { return _pCompositionReader->getStreamID(); }
    uint64_t getSessID() const { return _pCompositionReader->getSessID(); }

    SourceAddressInfo getSourceAddressInfo(uint64_t offset);
    RangeChunkMapReadInfo getRangeChunkMapReadInfo(uint64_t startOffset, uint64_t endOffset);

private:
    void _updateLastAccessedOffset(std::initializer_list<uint64_t> accessingOffsets);

    const std::unique_ptr<CompositionRead> _pCompositionReader;
    ChunkMapRead _currentChunkMapRead;
    uint64_t _lastAccessedOffset = 0;
    const bool _blRandAccess;
};

} // namespace DedupEngine
