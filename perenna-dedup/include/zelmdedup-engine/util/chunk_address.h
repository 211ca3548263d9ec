// Where a stored chunk lives: stream pool, bucket and slot, packed into one 64-bit value that
// records write to disk and to the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace DedupEngine {

inline constexpr uint32_t FIXED_CHUNK_BIT_NUM = 12;
inline constexpr uint64_t FIXED_CHUNK_LENGTH = uint64_t{1} << FIXED_CHUNK_BIT_NUM;
inline constexpr uint32_t BUCKET_CHUNK_BIT_NUM = 13;
inline constexpr uint64_t BUCKET_MAX_CHUNK_NUM = uint64_t{1} << BUCKET_CHUNK_BIT_NUM;
inline constexpr uint32_t BUCKET_ID_BIT_NUM = 40;
inline constexpr uint64_t MAX_BUCKET_NUM = uint64_t{1} << BUCKET_ID_BIT_NUM;

// Bits 63..56 stream id, 55..16 bucket id, 15..0 chunk index (valid: 0 to 8191). The upper 48
// bits, stream and bucket, are the address id of the bucket. A default address is unset.
class ChunkAddress {
public:
    static constexpr uint32_t CHUNK_BIT_NUM = 16;
    static constexpr uint64_t CHUNK_IDX_FILTER = (uint64_t{1} << CHUNK_BIT_NUM) - 1;
    // Bytes an address id takes in records.
    static constexpr uint32_t ADDR_ID_LENGTH = 6;

    ChunkAddress() = default;
    // The chunk index is packed as given; a bucket id beyond 40 bits is refused.
    ChunkAddress(uint8_t streamID, uint64_t bucketID, uint16_t chunkIdx);
    ChunkAddress(uint64_t addrID, uint16_t chunkIdx);
    // A raw value read from a record or message; an index beyond a bucket is data corruption.
    explicit ChunkAddress(uint64_t data);

    static uint64_t makeAddrID(uint8_t streamID, uint64_t bucketID);
    // (stream id, bucket id)
    static std::pair<uint8_t, uint64_t> parseAddrID(uint64_t addrID);

    bool isAddressSet() const { return _data.has_value(); }
    uint64_t getAddrID() const;
    uint8_t getStreamID() const;
    uint64_t getBucketID() const;
    uint16_t getChunkIdx() const;
    uint64_t exportData() const;

    // Moves n chunks on. Not in place, the address counts as a linear chunk number and carries
    // into the next buckets; in place, only the index moves (modulo 65536) inside its bucket.
    ChunkAddress& advance(uint64_t n, bool inplace);
    // Whether `other` is where advance(n, inplace) would lead.
    bool isNext(const ChunkAddress& other, uint64_t n, bool inplace) const;

    // "addr[stream][bucket][index]" or "addr not set".
    std::string str() const;

    // Unset addresses are equal and less than every set one; set ones compare by raw value.
    friend bool operator==(const ChunkAddress&, const ChunkAddress&) = default;
    friend bool operator<(const ChunkAddress& a, const ChunkAddress& b) { return a._data < b._data; }
    friend bool operator>(const ChunkAddress& a, const ChunkAddress& b) { return a._data > b._data; }

private:
    uint64_t _checkAddressSet() const;

    std::optional<uint64_t> _data;
};

} // namespace DedupEngine
