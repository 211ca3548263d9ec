// A run of consecutive chunks of one type, as the backup pipeline reports what it stored, with
// its 25-byte serialized form and the list format that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_type.h"

namespace orvik {
struct TransferInfo;
}

namespace DedupEngine {

// Covers [offset, offset + num * 4096); chunk i of a segment with an address is at the first
// address advanced in place by i.
class SegmentInfo {
public:
    static constexpr size_t SERIALIZED_LENGTH = 25;
    static constexpr size_t OFF_OFFSET = 0;
    static constexpr size_t OFF_TYPE = 8;
    static constexpr size_t OFF_NUM = 9;
    static constexpr size_t OFF_CHUNK_ADDR = 17;

    // One chunk; the address is kept only for a type that has one.
    SegmentInfo(ChunkType type, uint64_t offset, const ChunkAddress& addr);
    SegmentInfo(ChunkType type, uint64_t offset, const ChunkAddress& addr, const ChunkAddress& copySrcAddr);
    SegmentInfo(ChunkType type, uint64_t offset, const ChunkAddress& addr, uint64_t count);
    // `count` chunks of a type without address.
    SegmentInfo(ChunkType type, uint64_t offset, uint64_t count);
    // One serialized segment; the caller provides SERIALIZED_LENGTH bytes.
    explicit SegmentInfo(std::string_view data);

    // Appends the next chunk when it continues this segment in the file and, with an address,
    // in its bucket.
    bool tryExpand(ChunkType type, uint64_t offset, const ChunkAddress& addr);
    // The same, and the copy source address must continue as well.
    bool tryExpand(ChunkType type, uint64_t offset, const ChunkAddress& addr, const ChunkAddress& copySrcAddr);
    // Appends `count` chunks to a segment without address.
    bool tryExpand(ChunkType type, uint64_t offset, uint64_t count);

    ChunkType getType() const { return _type; }
    uint64_t getOffset() const { return _offset; }
    uint64_t getNum() const { return _num; }
    uint64_t getEndOffset() const;
    bool hasAddress() const { return _blAddr; }
    const ChunkAddress& getAddress() const;
    const ChunkAddress& getCopySrcChunkAddress() const { return _copySrcChunkAddr; }
    bool hasFingerprint() const { return _blFingerprint; }
    void addFingerprint(const uint8_t* fingerprint);
    size_t getFingerprintSize() const { return _vFingerprint.size(); }
    const std::vector<Fingerprint>& refFingerprint() const { return _vFingerprint; }

    std::string serialize() const;
    // An 8-byte count, then the segments in order.
    static std::string serializeList(const std::list<SegmentInfo>& segments);
    static std::list<SegmentInfo> deserializeList(std::string_view data);

private:
    bool _continues(ChunkType type, uint64_t offset) const;

    ChunkType _type;
    uint64_t _offset;
    uint64_t _num = 1;
    bool _blAddr;
    ChunkAddress _addr;
    bool _blFingerprint;
    ChunkAddress _copySrcChunkAddr;
    std::vector<Fingerprint> _vFingerprint;
};

// Chunk counts of a segment list: New, ShortDup and ShortZero count as new.
orvik::TransferInfo parseTransferInfo(const std::list<SegmentInfo>& segments);

} // namespace DedupEngine
