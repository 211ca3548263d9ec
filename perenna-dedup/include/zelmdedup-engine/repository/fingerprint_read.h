// The stored fingerprint of a chunk by its address, from the bucket meta of an index pool, with the
// fingerprints of the 16 most recently used buckets kept in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "orvik/cache"
#include "orvik/path.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_type.h"

namespace DedupEngine {

// The loaded fingerprints of one bucket; immutable.
class FingerprintLRUEntry {
public:
    FingerprintLRUEntry(uint64_t addrID, std::unique_ptr<char[]> pHash, uint16_t chunkNum, ChunkIndexMapping idxMap,
                        std::vector<uint16_t> vSamp);

    const char* getHashByRawIdx(uint16_t rawIdx) const;
    // The chunk must lie in a referenced extent.
    const char* getHashByChunkIdx(uint16_t chunkIdx) const;
    ChunkAddress getAddress(uint16_t rawIdx) const;
    uint16_t getChunkNum() const { return _chunkNum; }
    const std::vector<uint16_t>& getSampled() const { return _vSampled; }

private:
    const uint64_t _addrID;
    const std::unique_ptr<char[]> _pHash;
    const uint16_t _chunkNum;
    const ChunkIndexMapping _idxMap;
    const std::vector<uint16_t> _vSampled;
};

// One cache serves one index pool.
class FingerprintLRU {
public:
    static constexpr size_t CAPACITY = 16;

    FingerprintLRU() = default;

    // Valid while the bucket stays among the cached ones.
    const char* getFingerprintChunkHash(const orvik::Path& indexPoolPath, const ChunkAddress& chunkAddr);
    const FingerprintLRUEntry& _getFingerprint(const orvik::Path& indexPoolPath, const ChunkAddress& chunkAddr);

private:
    orvik::LRUCache<uint64_t, std::unique_ptr<FingerprintLRUEntry>, CAPACITY> _fpCache;
};

class FingerprintRead {
public:
    explicit FingerprintRead(const orvik::Path& indexPoolPath);

    const char* getFingerprintData(const ChunkAddress& chunkAddr);
    Fingerprint getFingerprint(const ChunkAddress& chunkAddr);

private:
    const orvik::Path _indexPoolPath;
    const std::unique_ptr<FingerprintLRU> _fingerprintLru;
};

} // namespace DedupEngine
