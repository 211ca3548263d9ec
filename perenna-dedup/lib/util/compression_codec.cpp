/*
 * Compresses and restores single chunks through LZ4 or ZSTD behind one interface. A factory picks
 * the codec from an algorithm or a compress type, and values that mean no compression have no
 * codec. compress returns a worst-case buffer with the count of valid bytes, and decompress needs
 * the exact original size from the caller. Failures throw.
 */
#include "util/compression_codec.h"

#include <lz4.h>
#include <sys/types.h>
#include <zstd.h>

#include <new>

#include "orvik/exception/throw.h"

namespace DedupEngine {

namespace {

constexpr int ZstdLevel = 1;

} // namespace

// The throw after the switch catches values outside the enumeration.
const char* compressAlgorithmText(CompressAlgorithm algorithm)
{
    switch (algorithm) {
    case CompressAlgorithm::NONE:
        return "Compress_NONE";
    case CompressAlgorithm::LZ4:
        return "Compress_LZ4";
    case CompressAlgorithm::ZSTD:
        return "Compress_ZSTD";
    case CompressAlgorithm::NOT_SET:
        return "Compress_NOT_SET";
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid compressAlgorithm[%u]", static_cast<unsigned>(algorithm));
}

// NONE, NOT_SET and unknown values become None, which the Factory for types refuses.
CompressType CompressTypeUtility::FromCompressAlgorithm(CompressAlgorithm algorithm)
{
    switch (algorithm) {
    case CompressAlgorithm::LZ4:
        return CompressType::Lz4;
    case CompressAlgorithm::ZSTD:
        return CompressType::ZSTD;
    default:
        return CompressType::None;
    }
}

// NONE and NOT_SET throw, so a caller that keeps chunks uncompressed must not ask for a codec.
std::unique_ptr<CompressionCodec> CompressionCodec::Factory(CompressAlgorithm algorithm)
{
    switch (algorithm) {
    case CompressAlgorithm::LZ4:
        return std::make_unique<Lz4Codec>();
    case CompressAlgorithm::ZSTD:
        return std::make_unique<ZstdCodec>();
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "unknown compress algorithm[%s]",
                    compressAlgorithmText(algorithm));
    }
}

std::unique_ptr<CompressionCodec> CompressionCodec::Factory(CompressType type)
{
    switch (type) {
    case CompressType::Lz4:
        return std::make_unique<Lz4Codec>();
    case CompressType::ZSTD:
        return std::make_unique<ZstdCodec>();
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "unknown compress type[%u]", static_cast<unsigned>(type));
    }
}

// Runs before decompression as well as compression, whatever the message says.
void CompressionCodec::_checkInputArguments(const char* input, size_t inputSize)
{
    if (input == nullptr || inputSize == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "empty chunk to compress [%zu]", inputSize);
    }
}

CompressedBuffer Lz4Codec::compress(const char* input, size_t inputSize)
{
    _checkInputArguments(input, inputSize);
    // LZ4 takes int sizes, so the input length must fit an int. A result of 0 from the compressor
    // means failure.
    const int bound = LZ4_compressBound(static_cast<int>(inputSize));
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(bound));
    const int size = LZ4_compress_default(input, buffer.get(), static_cast<int>(inputSize), bound);
    if (size <= 0) {
        ORVIK_THROW(orvik::exception::Exception, "failed to lz4 compress chunk");
    }
    return {std::move(buffer), static_cast<size_t>(size)};
}

void Lz4Codec::decompress(const char* input, size_t inputSize, size_t expectedSize, char* output)
{
    _checkInputArguments(input, inputSize);
    // An LZ4 block does not record its original size. A negative result means malformed data or
    // too little room; fewer bytes than expected throw as well, when output may already be partly
    // written.
    const int size = LZ4_decompress_safe(input, output, static_cast<int>(inputSize), static_cast<int>(expectedSize));
    if (size < 0 || static_cast<size_t>(size) != expectedSize) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Decompressed data size [%zu] != retSize [%d]", expectedSize, size);
    }
}

ZstdCodec::ZstdCodec() : _cctx(ZSTD_createCCtx()), _dctx(ZSTD_createDCtx())
{
    // The destructor does not run when a constructor throws, so whichever context was made is
    // freed here; freeing null is allowed.
    if (_cctx == nullptr || _dctx == nullptr) {
        ZSTD_freeCCtx(_cctx);
        ZSTD_freeDCtx(_dctx);
        throw std::bad_alloc();
    }
}

ZstdCodec::~ZstdCodec()
{
    ZSTD_freeCCtx(_cctx);
    ZSTD_freeDCtx(_dctx);
}

CompressedBuffer ZstdCodec::compress(const char* input, size_t inputSize)
{
    _checkInputArguments(input, inputSize);
    const size_t bound = ZSTD_compressBound(inputSize);
    auto buffer = std::make_unique<char[]>(bound);
    const size_t size = ZSTD_compressCCtx(_cctx, buffer.get(), bound, input, inputSize, ZstdLevel);
    // ZSTD reports errors as values near the top of size_t, so the signed print shows a small
    // negative code.
    if (ZSTD_isError(size)) {
        ORVIK_THROW(orvik::exception::Exception, "failed to compress: ret[%zd]", static_cast<ssize_t>(size));
    }
    return {std::move(buffer), size};
}

void ZstdCodec::decompress(const char* input, size_t inputSize, size_t expectedSize, char* output)
{
    _checkInputArguments(input, inputSize);
    const size_t size = ZSTD_decompressDCtx(_dctx, output, expectedSize, input, inputSize);
    // Library errors, such as a frame that needs more room than expectedSize, are told apart from
    // a frame that decodes but comes out short, which counts as corrupt data.
    if (ZSTD_isError(size)) {
        ORVIK_THROW(orvik::exception::Exception, "ZSTD decompress FAILED, ERROR=%s [compressedSize=%zd]",
                    ZSTD_getErrorName(size), static_cast<ssize_t>(inputSize));
    }
    if (size != expectedSize) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Decompressed data size [%zd] != retSize [%zd]",
                    static_cast<ssize_t>(expectedSize), static_cast<ssize_t>(size));
    }
}

} // namespace DedupEngine
