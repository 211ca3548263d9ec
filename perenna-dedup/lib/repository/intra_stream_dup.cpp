#include "zelmdedup-engine/repository/intra_stream_dup.h"

#include <cstring>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

IntraStreamDupHashData::IntraStreamDupHashData(uint64_t bucketId)
    : _chunkFingerprints(std::make_unique<char[]>(FINGERPRINTS_DATA_SIZE))
{
    initNewBucket(bucketId);
}

uint32_t IntraStreamDupHashData::makeSlotId(uint16_t mapBucketId, uint16_t chunkIdx)
{
    if (chunkIdx > BUCKET_MAX_CHUNK_NUM - 1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "chunk idx %u larger than bucket max chunk num",
                    unsigned{chunkIdx});
    }
    if (mapBucketId > MAX_STORE_BUCKET - 1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "map bucket id %u larger than max store bucket",
                    unsigned{mapBucketId});
    }
    return uint32_t{mapBucketId} * BUCKET_MAX_CHUNK_NUM + chunkIdx;
}

void IntraStreamDupHashData::_checkSlotId(uint32_t slotId)
{
    if (slotId > MAX_FINGERPRINT_NUM - 1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "slotId %u exceed max store chunk fingerprint num", slotId);
    }
}

const char* IntraStreamDupHashData::getHashKey(uint32_t slotId) const
{
    _checkSlotId(slotId);
    return _chunkFingerprints.get() + size_t{slotId} * CHUNK_HASH_LENGTH;
}

std::vector<uint32_t> IntraStreamDupHashData::initNewBucket(uint64_t bucketId)
{
    if (_checkBucketIdExist(bucketId)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "initialize bucket %lu already intialized",
                    static_cast<unsigned long>(bucketId));
    }
    uint16_t position = 0;
    if (!_bucketIdMap.empty()) {
        if (bucketId != _curBucketId + 1) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "cannot initialize bucket %lu with curBucket %lu ",
                        static_cast<unsigned long>(bucketId), static_cast<unsigned long>(_curBucketId));
        }
        position = static_cast<uint16_t>((_bucketIdMap.at(_curBucketId) + 1) % MAX_STORE_BUCKET);
    }
    auto slots = _resetBucket(bucketId, position);
    _curBucketId = bucketId;
    return slots;
}

std::vector<uint32_t> IntraStreamDupHashData::_resetBucket(uint64_t newBucketId, uint16_t mapBucketId)
{
    std::vector<uint32_t> slots;
    if (const auto& old = _ringBucket[mapBucketId]) {
        const uint16_t count = _bucketChunkNum.at(*old);
        slots.reserve(count);
        for (uint16_t i = 0; i < count; ++i) {
            slots.push_back(makeSlotId(mapBucketId, i));
        }
        _bucketIdMap.erase(*old);
        _bucketChunkNum.erase(*old);
    }
    _ringBucket[mapBucketId] = newBucketId;
    _bucketIdMap[newBucketId] = mapBucketId;
    _bucketChunkNum[newBucketId] = 0;
    return slots;
}

void IntraStreamDupHashData::eraseOldBucket(const std::vector<uint32_t>& slotIds)
{
    for (const uint32_t slot : slotIds) {
        _checkSlotId(slot);
        std::memset(_chunkFingerprints.get() + size_t{slot} * CHUNK_HASH_LENGTH, 0, CHUNK_HASH_LENGTH);
    }
}

uint32_t IntraStreamDupHashData::append(const char* chunkFingerprint)
{
    const auto count = _bucketChunkNum.find(_curBucketId);
    if (count == _bucketChunkNum.end()) {
        ORVIK_THROW(orvik::exception::Exception, "bug, current bucket %lu not exist",
                    static_cast<unsigned long>(_curBucketId));
    }
    if (count->second >= BUCKET_MAX_CHUNK_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "current bucket is full, call isFull() before append");
    }
    const uint32_t slot = makeSlotId(_bucketIdMap.at(_curBucketId), count->second);
    std::memcpy(_chunkFingerprints.get() + size_t{slot} * CHUNK_HASH_LENGTH, chunkFingerprint, CHUNK_HASH_LENGTH);
    ++count->second;
    return slot;
}

std::pair<uint64_t, uint16_t> IntraStreamDupHashData::getRawChunkAddressInfo(uint32_t slotId) const
{
    const auto [mapBucketId, chunkIdx] = parseSlotId(slotId);
    if (mapBucketId >= MAX_STORE_BUCKET || !_ringBucket[mapBucketId]) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid slotId, mapBucketId not exist");
    }
    return {*_ringBucket[mapBucketId], chunkIdx};
}

std::vector<uint32_t> IntraStreamDupHashData::getAllSlotIds() const
{
    std::vector<uint32_t> slots;
    for (const auto& [bucketId, position] : _bucketIdMap) {
        const uint16_t count = _bucketChunkNum.at(bucketId);
        for (uint16_t i = 0; i < count; ++i) {
            slots.push_back(makeSlotId(position, i));
        }
    }
    return slots;
}

std::tuple<bool, uint64_t, uint16_t> IntraStreamDupHashData::isNextChunkHit(uint64_t curBucketId, uint16_t curChunkIdx,
                                                                            const char* nextChunkFingerprint) const
{
    if (curChunkIdx > BUCKET_MAX_CHUNK_NUM - 1) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "chunkIdx: %u exceed max chunk num", unsigned{curChunkIdx});
    }
    const bool lastOfBucket = curChunkIdx == BUCKET_MAX_CHUNK_NUM - 1;
    const uint64_t bucketId = lastOfBucket ? curBucketId + 1 : curBucketId;
    const auto chunkIdx = static_cast<uint16_t>(lastOfBucket ? 0 : curChunkIdx + 1);
    const auto position = _bucketIdMap.find(bucketId);
    if (position == _bucketIdMap.end() || chunkIdx >= _bucketChunkNum.at(bucketId)) {
        return {false, 0, 0};
    }
    const char* stored = _chunkFingerprints.get() + size_t{makeSlotId(position->second, chunkIdx)} * CHUNK_HASH_LENGTH;
    if (std::memcmp(stored, nextChunkFingerprint, CHUNK_HASH_LENGTH) != 0) {
        return {false, 0, 0};
    }
    return {true, bucketId, chunkIdx};
}

ChunkAddressDispatcher::ChunkAddressDispatcher(uint8_t streamId, uint64_t startBucketId)
    : _streamId(streamId), _nextAvailId(startBucketId + 1),
      _hashData(std::make_shared<IntraStreamDupHashData>(startBucketId))
{
    _rehash(_cuckooHashFunction);
}

ChunkAddress ChunkAddressDispatcher::write(const char* stHash)
{
    const uint32_t slot = _hashData->append(stHash);
    // A repeated fingerprint stays indexed through its first slot.
    if (_cuckooHash->find(stHash).first < 0 && !_cuckooHash->insert(slot)) {
        _rehash(_cuckooHashFunction);
    }
    const auto [bucketId, chunkIdx] = _hashData->getRawChunkAddressInfo(slot);
    return {_streamId, bucketId, chunkIdx};
}

std::pair<bool, ChunkAddress> ChunkAddressDispatcher::isDup(const std::array<char, CHUNK_HASH_LENGTH>& stHash) const
{
    const auto [pos, slot] = _cuckooHash->find(stHash.data());
    if (pos < 0) {
        return {false, ChunkAddress()};
    }
    const auto [bucketId, chunkIdx] = _hashData->getRawChunkAddressInfo(slot);
    return {true, ChunkAddress(_streamId, bucketId, chunkIdx)};
}

std::pair<bool, ChunkAddress> ChunkAddressDispatcher::isNext(uint64_t bucketId, uint16_t chunkIdx,
                                                             const std::array<char, CHUNK_HASH_LENGTH>& stHash) const
{
    const auto [hit, hitBucketId, hitChunkIdx] = _hashData->isNextChunkHit(bucketId, chunkIdx, stHash.data());
    if (!hit) {
        return {false, ChunkAddress()};
    }
    return {true, ChunkAddress(_streamId, hitBucketId, hitChunkIdx)};
}

void ChunkAddressDispatcher::initNewBucket()
{
    const uint64_t bucketId = _nextAvailId++;
    const std::vector<uint32_t> slots = _hashData->initNewBucket(bucketId);
    for (const uint32_t slot : slots) {
        _cuckooHash->erase(slot);
    }
    _hashData->eraseOldBucket(slots);
}

uint64_t ChunkAddressDispatcher::getNextAvailableId() const
{
    return _hashData->isEmpty() ? _hashData->getCurrentBucketId() : _nextAvailId;
}

void ChunkAddressDispatcher::_rehash(std::pair<uint8_t, uint8_t> startHashFunc)
{
    const std::vector<uint32_t> slots = _hashData->getAllSlotIds();
    while (true) {
        auto hash = std::make_unique<CuckooHash>(
            _hashData, std::vector<uint8_t>{_cuckooHashFunction.first, _cuckooHashFunction.second});
        bool ok = true;
        for (auto slot = slots.begin(); slot != slots.end() && ok; ++slot) {
            if (hash->find(_hashData->getHashKey(*slot)).first < 0) {
                ok = hash->insert(*slot);
            }
        }
        makeHashFunc(CHUNK_HASH_LENGTH, _cuckooHashFunction);
        if (ok) {
            _cuckooHash = std::move(hash);
            return;
        }
        if (_cuckooHashFunction == startHashFunc) {
            ORVIK_THROW(engine_error::DedupException, "failed to rehash bucket index");
        }
    }
}

} // namespace DedupEngine
