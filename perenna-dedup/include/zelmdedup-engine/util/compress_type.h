// How a repository compresses (one setting per repository) and how one chunk was stored.
#pragma once

#include <cstdint>

namespace DedupEngine {

// Per chunk, one byte of its metadata. A compacted chunk can be neither read nor decompressed.
enum class CompressType : uint8_t { None = 0, Lz4 = 1, ZSTD = 2, Compacted = 4 };

// Per repository.
enum class CompressAlgorithm : uint8_t { NONE = 0, LZ4 = 1, ZSTD = 2, NOT_SET = 255 };

// "Compress_NONE", "Compress_LZ4", "Compress_ZSTD", "Compress_NOT_SET"; other values are refused.
const char* compressAlgorithmText(CompressAlgorithm algorithm);

// How one stored chunk is compressed and how many bytes it takes (at most 4096), as the bucket's
// size table and the restore metadata record it.
struct CompressInfo {
    CompressType type = CompressType::None;
    uint16_t size = 0;

    bool operator==(const CompressInfo& other) const = default;
};

struct CompressTypeUtility {
    // LZ4 and ZSTD give their chunk type, every other setting None.
    static CompressType FromCompressAlgorithm(CompressAlgorithm algorithm);
};

} // namespace DedupEngine
