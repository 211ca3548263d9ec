// The bucket file: its mode word, its 64-byte header and versions, its path inside a pool, and the
// initial vector of a stored chunk. Shared by the writer, the reader and the maintenance code.
//
// Layout, compressed (mode COMPRESS), N chunks:
//   0       header (64 bytes)
//   64      chunk size table, (15 x N + 7) / 8 bytes of packed 15-bit records
//   16384   the stored bytes of every non-empty chunk, back to back
//   ...     check part (chunk CRC table or parity stripes), then the size table's redundancy block
// Uncompressed: header, zero up to 4096, chunk i at 4096 x (i + 1), then the parity stripes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zelmdedup-engine/repository/index_header.h"

namespace orvik {
class Path;
class ScopedIo;
} // namespace orvik

namespace DedupEngine {

class ChunkAddress;

// Bits of the mode word. Bits without a meaning here are carried through unchanged.
inline constexpr uint32_t BUCKET_MODE_COMPRESS = 0x01;
inline constexpr uint32_t BUCKET_MODE_CHUNK_CRC = 0x02;
inline constexpr uint32_t BUCKET_MODE_BUCKET_PARITY = 0x04;
inline constexpr uint32_t BUCKET_MODE_ENCRYPT = 0x08;
inline constexpr uint32_t BUCKET_MODE_LOGIC_LOCALITY = 0x10;
inline constexpr uint32_t BUCKET_MODE_EXTENT_PARITY = 0x20;
inline constexpr uint32_t BUCKET_MODE_INPLACE_PARITY = 0x40;
inline constexpr uint32_t BUCKET_MODE_VAULT_ENCRYPT = 0x80;

inline constexpr MagicType BUCKET_FILE_MAGIC = makeMagic("bFiL");
// Header reserve of an uncompressed and of a compressed bucket; chunk data starts right after it.
inline constexpr uint32_t RESERVED_LENG = 4096;
inline constexpr uint32_t COMPRESS_RESERVED_LENG = 16384;
// Coverage of the redundancy block that protects the chunk size table.
inline constexpr uint32_t SIZE_REDUNDANCY_COVERAGE = 256;
// Chunks per extent, the unit of reference counting and removal.
inline constexpr uint32_t BUCKET_EXTENT_CHUNK_NUM = 32;
inline constexpr const char* BUCKET_FILE_SUFFIX = ".buk";
inline constexpr const char* BUCKET_WRITE_TEMP_SUFFIX = ".write_temp";

class BucketFileVersion : public IndexVersion {
public:
    static constexpr uint16_t MAJOR_BASIC = 0;
    static constexpr uint16_t MAJOR_ADVANCE = 1;
    static constexpr uint16_t MAJOR_WITH_CHUNK_CRC = 2;
    static constexpr uint16_t MAJOR_VAULT = 3;
    static constexpr uint16_t MAJOR_NUM = 4;

    // 0 for the majors 1 to 3; any other major is refused.
    static uint16_t getMinor(uint16_t major);

protected:
    uint16_t _codeMajor() const override { return MAJOR_VAULT; }
    uint16_t _codeMinor(uint16_t major) const override;
};

class BucketFileHeader : public IndexHeader {
public:
    static constexpr size_t OFF_MODE = 8;
    static constexpr size_t OFF_CHUNK_NUM = 12;
    static constexpr size_t OFF_CHUNK_SIZE_CRC = 16;
    static constexpr size_t OFF_KEY_ID = 20;
    static constexpr size_t OFF_COMPRESS_TYPE = 28;
    static constexpr size_t OFF_CRC_OF_CHUNK_CRC = 29;
    static constexpr size_t OFF_AVAILABLE = 33;

    // A new header of `major` and its minor, all fields zero; writers stamp MAJOR_VAULT.
    explicit BucketFileHeader(uint16_t major);
    // Reads and validates the header at the position of `io` for reading.
    explicit BucketFileHeader(const orvik::ScopedIo& io);

    uint32_t getMode() const { return _getField<uint32_t>(OFF_MODE); }
    uint32_t getChunkNum() const { return _getField<uint32_t>(OFF_CHUNK_NUM); }
    uint32_t getChunkSizeCrc() const { return _getField<uint32_t>(OFF_CHUNK_SIZE_CRC); }
    uint64_t getKeyId() const { return _getField<uint64_t>(OFF_KEY_ID); }
    uint32_t getCrcOfChunkCrc() const { return _getField<uint32_t>(OFF_CRC_OF_CHUNK_CRC); }

    void setMode(uint32_t mode) { _setField(OFF_MODE, mode); }
    void setChunkNum(uint32_t chunkNum) { _setField(OFF_CHUNK_NUM, chunkNum); }
    void setChunkSizeCrc(uint32_t crc) { _setField(OFF_CHUNK_SIZE_CRC, crc); }
    void setKeyId(uint64_t keyId) { _setField(OFF_KEY_ID, keyId); }
    void setCrcOfChunkCrc(uint32_t crc) { _setField(OFF_CRC_OF_CHUNK_CRC, crc); }
};

// The mode word of a bucket, known from the start (writer) or once the header is read (reader).
class BucketFileUtility {
public:
    // A pooled in-memory bucket image: more than a full bucket with its check part needs.
    static constexpr size_t MemoryBufferSize = 41943040;

    BucketFileUtility() = default;
    explicit BucketFileUtility(uint32_t mode) : _mode(mode) {}

    // Throws while the mode is not known yet.
    uint32_t getMode() const;
    bool hasCompress() const { return (getMode() & BUCKET_MODE_COMPRESS) != 0; }
    bool isChunkCrcEnabled() const { return (getMode() & BUCKET_MODE_CHUNK_CRC) != 0; }
    bool hasEncrypt() const { return (getMode() & BUCKET_MODE_ENCRYPT) != 0; }
    bool isInplaceParityEnabled() const { return (getMode() & BUCKET_MODE_INPLACE_PARITY) != 0; }
    bool hasEncryptVault() const { return (getMode() & BUCKET_MODE_VAULT_ENCRYPT) != 0; }

protected:
    ~BucketFileUtility() = default;

    std::optional<uint32_t> _mode;
};

// "<stream>/<layers>/<id>.buk", relative to the pool. An id wider than 40 bits is refused.
orvik::Path getBucketRelativePath(uint8_t streamID, uint64_t id);
// The pool joined with the relative path; nothing is created.
orvik::Path getBucketFilePath(const orvik::Path& poolPath, uint8_t streamID, uint64_t id);
// The same, after creating the missing directories below the absolute `poolPath`.
orvik::Path prepareBucketFilePath(const orvik::Path& poolPath, uint8_t streamID, uint64_t id);
// Whether the name ends with ".buk"; versioned names ("12.buk.7") do not.
bool isBucketFile(const std::string& name);
// (stream id, bucket id) of a bucket file path below `poolPath`.
std::pair<uint8_t, uint64_t> parseBucketPath(const orvik::Path& poolPath, const orvik::Path& bucketPath);

// The 16-byte AES-CTR IV of a stored chunk: the chunk address's 64-bit value in big-endian byte
// order, twice. Every chunk of every bucket thus starts its own counter, which holds only while
// a bucket id is never reused under the same data key. The address must be set.
void getInitialVector(const ChunkAddress& address, char* iv);

} // namespace DedupEngine
