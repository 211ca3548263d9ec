// The fingerprint index of one bucket: collected chunk by chunk while the bucket is written (with
// an optional cuckoo hash to find duplicates inside it) and appended to the bucket meta; loaded
// back for a stored bucket, keeping only the fingerprints of its still referenced extents.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/bucket_compact.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/hash.h"

namespace DedupEngine {

class IoHelper;
class PoolControl;

class ChunkHashData : public HashData {
public:
    ChunkHashData();

    const char* getHashKey(uint32_t slotID) const override;
    uint8_t hashKeySize() const override { return CHUNK_HASH_LENGTH; }
    uint32_t getMaxHashNum() const override { return 2 * BUCKET_MAX_CHUNK_NUM; }

    uint32_t size() const { return _ckIdx; }
    const char* data() const { return _data.get(); }
    // Appends one fingerprint; the caller has checked the room.
    uint32_t push(const char* hash);

private:
    uint32_t _ckIdx = 0;
    std::unique_ptr<char[]> _data;
};

class ChunkHashStore {
public:
    ChunkHashStore(std::shared_ptr<ChunkHashData> data, bool blCuckoo);

    // Rebuilds the hash over all records, trying pairs of functions from `startFunc` round the cycle.
    void rehash(std::pair<uint8_t, uint8_t> startFunc);

    ChunkHashData& refData() const { return *_data; }
    CuckooHash* getHash() const { return _hash.get(); }
    bool isCuckoo() const { return _blCuckoo; }
    std::pair<uint8_t, uint8_t> getHashFunc() const { return _hashFunc; }

private:
    const std::shared_ptr<ChunkHashData> _data;
    const bool _blCuckoo;
    std::pair<uint8_t, uint8_t> _hashFunc{0, 3};
    std::unique_ptr<CuckooHash> _hash;
};

class BucketIndexWrite {
public:
    BucketIndexWrite(uint64_t sessionID, uint8_t streamID, uint64_t id, uint64_t seqID, uint32_t mode,
                     bool blIntraDedup);

    // Records the next chunk's fingerprint; its address.
    ChunkAddress write(const char* stHash, bool blSampled);
    // The first chunk of this bucket with the fingerprint; needs the cuckoo hash.
    std::pair<bool, ChunkAddress> isDup(const char* hash) const;
    // Whether the chunk after `ckIdx` has this fingerprint.
    std::pair<bool, ChunkAddress> isNext(uint16_t ckIdx, const char* hash) const;
    bool isFull() const { return _hashStore->refData().size() >= BUCKET_MAX_CHUNK_NUM; }
    // Appends the bucket's meta; the chunk count.
    uint16_t flush(const PoolControl& poolCtrl, BucketMetaAppend& meta);

    uint64_t getAddrID() const { return ChunkAddress::makeAddrID(_streamID, _id); }
    uint64_t getBukID() const { return _id; }
    uint16_t getChunkNum() const { return static_cast<uint16_t>(_hashStore->refData().size()); }

private:
    const uint8_t _streamID;
    const uint64_t _id;
    const uint32_t _mode;
    const uint64_t _sessID;
    const uint64_t _seqID;
    std::unique_ptr<ChunkHashStore> _hashStore;
    std::vector<uint16_t> _vSampled;
};

// Between chunk indexes of a bucket and positions in the fingerprints of its surviving extents.
class ChunkIndexMapping {
public:
    // Raw and chunk indexes coincide.
    ChunkIndexMapping() = default;
    explicit ChunkIndexMapping(const BukExtentSet& etSet);

    uint16_t getRawToChunkIdx(uint16_t raw) const
    {
        return static_cast<uint16_t>(raw + EXTENT_CHUNK_NUM * _vRawMapping.at(raw / EXTENT_CHUNK_NUM));
    }
    uint16_t getChunkToRawIdx(uint16_t chunk) const
    {
        return static_cast<uint16_t>(EXTENT_CHUNK_NUM * _vChunkMapping.at(chunk / EXTENT_CHUNK_NUM) +
                                     chunk % EXTENT_CHUNK_NUM);
    }

    std::vector<uint8_t> _vRawMapping;
    std::vector<uint8_t> _vChunkMapping;
};

class BucketIndexRead {
public:
    // (fingerprints, their count, mapping, sampled chunk indices)
    using FingerprintInfo = std::tuple<std::unique_ptr<char[]>, uint16_t, ChunkIndexMapping, std::vector<uint16_t>>;

    // Local files unless a backend is given.
    explicit BucketIndexRead(std::shared_ptr<IoHelper> ioHelper = {});

    // Committed buckets lose their unreferenced extents; bad and unused ones are DataNotExist.
    FingerprintInfo load(const PoolControl& poolCtrl, uint8_t streamID, uint64_t bukID, bool blLLInfo);
    FingerprintInfo load(const orvik::Path& indexPoolPath, uint8_t streamID, uint64_t bukID, bool blLLInfo);
    void reset();

private:
    template <typename Pool> FingerprintInfo _loadStable(const Pool& pool, uint8_t streamID, uint64_t bukID);

    BucketMetaRead _meta;
    std::unique_ptr<ExtentRefRead> _pExtentRefRead;
};

} // namespace DedupEngine
