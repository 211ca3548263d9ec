// Chunk compression with the published LZ4 block and ZSTD frame formats.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "zelmdedup-engine/util/compress_type.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace DedupEngine {

// The compressed bytes and how many of them are valid.
using CompressedBuffer = std::pair<std::unique_ptr<char[]>, size_t>;

// A codec object belongs to one thread at a time; keep one per thread and reuse it across chunks.
class CompressionCodec {
public:
    static std::unique_ptr<CompressionCodec> Factory(CompressAlgorithm algorithm);
    static std::unique_ptr<CompressionCodec> Factory(CompressType type);

    // Never fails for lack of room: the buffer has the library's worst-case size.
    virtual CompressedBuffer compress(const char* input, size_t inputSize) = 0;
    // Fails unless exactly `expectedSize` bytes come out into `output`.
    virtual void decompress(const char* input, size_t inputSize, size_t expectedSize, char* output) = 0;
    virtual ~CompressionCodec() = default;

protected:
    static void _checkInputArguments(const char* input, size_t inputSize);
};

class Lz4Codec : public CompressionCodec {
public:
    CompressedBuffer compress(const char* input, size_t inputSize) override;
    void decompress(const char* input, size_t inputSize, size_t expectedSize, char* output) override;
};

// ZSTD at level 1, with one compression and one decompression context for the object's life.
class ZstdCodec : public CompressionCodec {
public:
    ZstdCodec();
    ZstdCodec(const ZstdCodec&) = delete;
    ZstdCodec& operator=(const ZstdCodec&) = delete;
    ~ZstdCodec() override;

    CompressedBuffer compress(const char* input, size_t inputSize) override;
    void decompress(const char* input, size_t inputSize, size_t expectedSize, char* output) override;

private:
    ZSTD_CCtx_s* _cctx;
    ZSTD_DCtx_s* _dctx;
};

} // namespace DedupEngine
