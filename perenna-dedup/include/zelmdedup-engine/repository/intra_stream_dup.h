// Addresses for the new chunks of one backup stream, and the fingerprints of its four most recent
// buckets, so that a chunk repeating inside the stream is found before its bucket is indexed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_type.h"
#include "zelmdedup-engine/util/hash.h"

namespace DedupEngine {

// Slot = ring position of the bucket x 8192 + chunk index.
class IntraStreamDupHashData : public HashData {
public:
    static constexpr uint16_t MAX_STORE_BUCKET = 4;
    static constexpr uint32_t MAX_FINGERPRINT_NUM = 32768;
    static constexpr size_t FINGERPRINTS_DATA_SIZE = size_t{MAX_FINGERPRINT_NUM} * CHUNK_HASH_LENGTH;

    explicit IntraStreamDupHashData(uint64_t bucketId);

    const char* getHashKey(uint32_t slotId) const override;
    uint8_t hashKeySize() const override { return CHUNK_HASH_LENGTH; }
    uint32_t getMaxHashNum() const override { return MAX_FINGERPRINT_NUM; }

    static uint32_t makeSlotId(uint16_t mapBucketId, uint16_t chunkIdx);
    static std::pair<uint16_t, uint16_t> parseSlotId(uint32_t slotId)
    {
        return {static_cast<uint16_t>(slotId >> BUCKET_CHUNK_BIT_NUM),
                static_cast<uint16_t>(slotId & (BUCKET_MAX_CHUNK_NUM - 1))};
    }

    uint32_t append(const char* chunkFingerprint);
    // Makes `bucketId` current; the slots of the bucket it pushed out of the ring.
    std::vector<uint32_t> initNewBucket(uint64_t bucketId);
    void eraseOldBucket(const std::vector<uint32_t>& slotIds);
    // (bucket id, chunk index)
    std::pair<uint64_t, uint16_t> getRawChunkAddressInfo(uint32_t slotId) const;
    std::vector<uint32_t> getAllSlotIds() const;
    // (hit, bucket id, chunk index) of the chunk after (curBucketId, curChunkIdx).
    std::tuple<bool, uint64_t, uint16_t> isNextChunkHit(uint64_t curBucketId, uint16_t curChunkIdx,
                                                        const char* nextChunkFingerprint) const;
    bool isEmpty() const { return _currentCount() == 0; }
    bool isFull() const { return _currentCount() > BUCKET_MAX_CHUNK_NUM - 1; }
    uint64_t getCurrentBucketId() const { return _curBucketId; }

private:
    bool _checkBucketIdExist(uint64_t bucketId) const { return _bucketIdMap.contains(bucketId); }
    static void _checkSlotId(uint32_t slotId);
    std::vector<uint32_t> _resetBucket(uint64_t newBucketId, uint16_t mapBucketId);
    uint16_t _currentCount() const { return _bucketChunkNum.at(_curBucketId); }

    uint64_t _curBucketId = 0;
    std::unique_ptr<char[]> _chunkFingerprints;
    std::map<uint64_t, uint16_t> _bucketChunkNum;
    // Both directions of bucket id <-> ring position.
    std::map<uint64_t, uint16_t> _bucketIdMap;
    std::array<std::optional<uint64_t>, MAX_STORE_BUCKET> _ringBucket{};
};

class ChunkAddressDispatcher {
public:
    ChunkAddressDispatcher(uint8_t streamId, uint64_t startBucketId);

    // The address of a new chunk with this fingerprint.
    ChunkAddress write(const char* stHash);
    std::pair<bool, ChunkAddress> isDup(const std::array<char, CHUNK_HASH_LENGTH>& stHash) const;
    std::pair<bool, ChunkAddress> isNext(uint64_t bucketId, uint16_t chunkIdx,
                                         const std::array<char, CHUNK_HASH_LENGTH>& stHash) const;
    void initNewBucket();

    uint64_t getCurrentBucketId() const { return _hashData->getCurrentBucketId(); }
    // The current bucket while nothing was written into it.
    uint64_t getNextAvailableId() const;
    bool isCurrentBucketFull() const { return _hashData->isFull(); }
    bool isCurrentBucketEmpty() const { return _hashData->isEmpty(); }

private:
    void _rehash(std::pair<uint8_t, uint8_t> startHashFunc);

    const uint8_t _streamId;
    uint64_t _nextAvailId;
    std::shared_ptr<IntraStreamDupHashData> _hashData;
    std::pair<uint8_t, uint8_t> _cuckooHashFunction{0, 3};
    std::unique_ptr<CuckooHash> _cuckooHash;
};

} // namespace DedupEngine
