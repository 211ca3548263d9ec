// The fixed-size records through which the fingerprint indexes point at stored chunks, the group
// of buckets, and the directory levels that spread per-bucket files over a tree.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_type.h"

namespace DedupEngine {

inline constexpr size_t SAMPLE_HASH_LENGTH = 10;
// An extent is 32 consecutive chunk slots of a bucket: 256 extents a bucket.
inline constexpr uint32_t EXTENT_CHUNK_BIT_NUM = 5;
inline constexpr uint64_t EXTENT_CHUNK_NUM = uint64_t{1} << EXTENT_CHUNK_BIT_NUM;
inline constexpr uint64_t GROUP_BUCKET_NUM = 1024;

// One entry of the sample index: a fingerprint prefix and where its chunk is.
class SampleRecord {
public:
    static constexpr size_t REC_LENGTH = 24;
    static constexpr size_t OFF_HASH_KEY = 0;
    static constexpr size_t OFF_ADDR_ID = 10;
    static constexpr size_t OFF_HOT_ID = 16;
    static constexpr size_t OFF_POPULAR = 18;
    static constexpr size_t OFF_EXTENT_IDX = 22;
    static constexpr size_t OFF_UNUSED = 23;

    // All zero.
    SampleRecord() = default;

    // Rewrites every field but the unused byte; the popularity starts again at 0.
    void replace(const char* hash, const ChunkAddress& addr, uint16_t hotID);
    // The same for a record of the old index format, which has no extent index.
    void _replaceOldIndex(const char* hash, const ChunkAddress& addr, uint16_t hotID);

    // Saturates at 0xFFFFFFFF.
    void addPopular();
    uint32_t getPopular() const;
    void setPopular(uint32_t popular);
    uint16_t getHotID() const;
    uint16_t getExtIdx() const;
    uint64_t getAddrID() const;
    const char* getHash() const { return stBuf + OFF_HASH_KEY; }
    char* data() { return stBuf; }
    const char* cdata() const { return stBuf; }

private:
    void _fill(const char* hash, const ChunkAddress& addr, uint16_t hotID);

    char stBuf[REC_LENGTH] = {};
};

// Entry of a hot index in the old format.
class HotRecordOld {
public:
    static constexpr size_t REC_LENGTH = 20;
    static constexpr size_t OFF_HASH_KEY = 0;
    static constexpr size_t OFF_ADDR_ID = 10;
    static constexpr size_t OFF_POPULAR = 16;

    HotRecordOld() = default;
    // Key, address id and popularity of the sample.
    explicit HotRecordOld(const SampleRecord& sample);

    void addPopular();
    uint32_t getPopular() const;
    uint64_t getAddrID() const;
    const char* getHash() const { return stBuf + OFF_HASH_KEY; }
    char* data() { return stBuf; }
    const char* cdata() const { return stBuf; }

private:
    char stBuf[REC_LENGTH] = {};
};

// Entry of a hot index in the current format. The hot id is not stored: the file name carries it.
class HotRecord {
public:
    static constexpr size_t REC_LENGTH = 24;
    static constexpr size_t OFF_HASH_KEY = 0;
    static constexpr size_t OFF_ADDR_ID = 10;
    static constexpr size_t OFF_POPULAR = 16;
    static constexpr size_t OFF_EXTENT_IDX = 20;
    static constexpr size_t OFF_UNUSED = 21;

    HotRecord() = default;
    // Key, address id, popularity and extent index of the sample; the unused bytes are zero.
    explicit HotRecord(const SampleRecord& sample);
    // Key, address id and popularity; an old record has no extent index, so it is 0.
    explicit HotRecord(const HotRecordOld& old);

    void addPopular();
    uint32_t getPopular() const;
    uint16_t getExtIdx() const;
    uint64_t getAddrID() const;
    const char* getHash() const { return stBuf + OFF_HASH_KEY; }
    char* data() { return stBuf; }
    const char* cdata() const { return stBuf; }

private:
    char stBuf[REC_LENGTH] = {};
};

// A whole fingerprint and the address of its chunk, with a flag in the address's bit 15 (free
// because chunk indexes stop at 8191) telling whether the chunk is sampled.
class LLRecord {
public:
    static constexpr size_t REC_LENGTH = 40;
    static constexpr size_t OFF_CHUNK_HASH = 0;
    static constexpr size_t OFF_ADDRESS = 32;
    static constexpr uint64_t SAMPLED_BIT = 32768;

    LLRecord() = default;
    LLRecord(const char* hash, const ChunkAddress& addr, bool sampled);

    // The address without the flag, and the flag.
    std::pair<ChunkAddress, bool> getAddress() const;
    uint64_t getAddrID() const;
    const char* getChunkHash() const { return stBuf + OFF_CHUNK_HASH; }
    char* data() { return stBuf; }
    const char* cdata() const { return stBuf; }

private:
    char stBuf[REC_LENGTH] = {};
};

// 1024 consecutive buckets of one stream, named by the address id of the first one.
class GroupID {
public:
    static constexpr uint32_t ID_SHIFT = 10;
    static constexpr uint64_t ID_FILTER = GROUP_BUCKET_NUM - 1;

    // Not initialized.
    GroupID() = default;
    // The group of the bucket.
    GroupID(uint8_t streamID, uint64_t bucketID);
    // The group of the bucket with this address id.
    explicit GroupID(uint64_t addrID);

    bool isInitialized() const { return _id != NOT_INITIALIZED; }
    uint64_t getAddrID() const { return _id; }
    uint8_t getStreamID() const;
    uint64_t getStartBucketID() const;
    // Where the files of the group's buckets live inside a pool.
    orvik::Path getRelPath() const;

    friend auto operator<=>(const GroupID&, const GroupID&) = default;

private:
    static constexpr uint64_t NOT_INITIALIZED = ~uint64_t{0};

    uint64_t _id = NOT_INITIALIZED;
};

// The directory levels of a number: the number itself, preceded by the number divided by 1024
// and so on while that is not 0, so that no level holds more than 1024 numbered entries.
std::list<orvik::Path> get_layers_by_id(uint64_t id);
orvik::Path getIDLayerPath(uint64_t id);
// The stream id followed by the levels of the bucket id.
orvik::Path getPoolIDLayerPath(uint8_t streamID, uint64_t bucketID);

} // namespace DedupEngine
