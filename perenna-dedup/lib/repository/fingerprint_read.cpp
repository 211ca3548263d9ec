/*
 * Looks up the fingerprint of a chunk by its address, loading the index of a bucket on first use
 * and keeping it in a cache. A lookup passes from FingerprintRead to FingerprintLRU, which finds
 * or loads the entry, and then to the entry, which turns the chunk index into a position in its
 * hash block. Two numberings meet here: chunk indexes count within the bucket, raw indexes count
 * only the fingerprints loaded.
 */
#include "zelmdedup-engine/repository/fingerprint_read.h"

#include <cstring>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

FingerprintLRUEntry::FingerprintLRUEntry(uint64_t addrID, std::unique_ptr<char[]> pHash, uint16_t chunkNum,
                                         ChunkIndexMapping idxMap, std::vector<uint16_t> vSamp)
    : _addrID(addrID), _pHash(std::move(pHash)), _chunkNum(chunkNum), _idxMap(std::move(idxMap)),
      _vSampled(std::move(vSamp))
{}

const char* FingerprintLRUEntry::getHashByRawIdx(uint16_t rawIdx) const
{
    if (rawIdx >= _chunkNum) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid raw index[%u][%u]", unsigned{rawIdx},
                    unsigned{_chunkNum});
    }
    return _pHash.get() + size_t{rawIdx} * CHUNK_HASH_LENGTH;
}

const char* FingerprintLRUEntry::getHashByChunkIdx(uint16_t chunkIdx) const
{
    const auto extent = static_cast<size_t>(chunkIdx >> EXTENT_CHUNK_BIT_NUM);
    // Without extent information the fingerprints are the whole bucket's.
    if (_idxMap._vChunkMapping.empty()) {
        return getHashByRawIdx(chunkIdx);
    }
    // The extent number is translated and the position inside the extent is kept. If extents held
    // 4 chunks and extent 2 were loaded first, chunk 9 (extent 2, position 1) would get raw index
    // 0 * 4 + 1 = 1. Chunk 5 of an unreferenced extent 1 would also get 1, but mapping 1 back
    // gives 9, not 5, so it is refused below. The mask needs EXTENT_CHUNK_NUM to be a power of
    // two.
    const auto rawIdx = static_cast<uint16_t>(_idxMap._vChunkMapping.at(extent) * EXTENT_CHUNK_NUM +
                                              (chunkIdx & (EXTENT_CHUNK_NUM - 1)));
    // An unreferenced extent maps onto the first loaded one; its fingerprints are not loaded.
    if (_idxMap.getRawToChunkIdx(rawIdx) != chunkIdx) {
        ORVIK_THROW(orvik::exception::DedupEngine::DataNotExist, "chunk[%u] of bucket[%lu] is not referenced",
                    unsigned{chunkIdx}, _addrID);
    }
    return getHashByRawIdx(rawIdx);
}

ChunkAddress FingerprintLRUEntry::getAddress(uint16_t rawIdx) const
{
    // An empty mapping means that the whole bucket is loaded, so both numberings agree.
    const uint16_t chunkIdx = _idxMap._vRawMapping.empty() ? rawIdx : _idxMap.getRawToChunkIdx(rawIdx);
    return {_addrID, chunkIdx};
}

const FingerprintLRUEntry& FingerprintLRU::_getFingerprint(const orvik::Path& indexPoolPath,
                                                           const ChunkAddress& chunkAddr)
{
    const uint64_t addrID = chunkAddr.getAddrID();
    // The key leaves out the chunk index, so all chunks of a bucket share one entry. A load that
    // throws leaves the cache without an entry, and the next lookup tries again.
    if (auto* cached = _fpCache.get(addrID)) {
        return **cached;
    }
    BucketIndexRead reader;
    auto [hashes, count, mapping, vSamp] =
        reader.load(indexPoolPath, chunkAddr.getStreamID(), chunkAddr.getBucketID(), false);
    auto entry =
        std::make_unique<FingerprintLRUEntry>(addrID, std::move(hashes), count, std::move(mapping), std::move(vSamp));
    return **_fpCache.set(addrID, std::move(entry));
}

const char* FingerprintLRU::getFingerprintChunkHash(const orvik::Path& indexPoolPath, const ChunkAddress& chunkAddr)
{
    return _getFingerprint(indexPoolPath, chunkAddr).getHashByChunkIdx(chunkAddr.getChunkIdx());
}

FingerprintRead::FingerprintRead(const orvik::Path& indexPoolPath)
    : _indexPoolPath(indexPoolPath), _fingerprintLru(std::make_unique<FingerprintLRU>())
{}

// The pointer leads into a cached entry and is good only while that entry stays in the cache;
// getFingerprint returns a copy that outlives it.
const char* FingerprintRead::getFingerprintData(const ChunkAddress& chunkAddr)
{
    return _fingerprintLru->getFingerprintChunkHash(_indexPoolPath, chunkAddr);
}

Fingerprint FingerprintRead::getFingerprint(const ChunkAddress& chunkAddr)
{
    const char* data = getFingerprintData(chunkAddr);
    if (data == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid nullptr stHash");
    }
    Fingerprint fingerprint;
    std::memcpy(fingerprint.data(), data, CHUNK_HASH_LENGTH);
    return fingerprint;
}

} // namespace DedupEngine
