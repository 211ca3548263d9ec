#include "zelmdedup-agent/copy/chunk_info_buffer_reader.h"

#include <cstring>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/little_endian.h"

namespace DedupAgent::Copy {

namespace {

using DedupEngine::loadLittleEndian;

void needBytes(uint64_t end, uint64_t bufferSize)
{
    if (end > bufferSize) {
        ORVIK_THROW(orvik::exception::Exception, "Insufficient buffer size to read, offset: [%lu] buffersize: [%lu]",
                    static_cast<unsigned long>(end), static_cast<unsigned long>(bufferSize));
    }
}

// What the copy client sends is refused unless a decompressor knows it.
DedupEngine::CompressType compressTypeOf(unsigned char value)
{
    using DedupEngine::CompressType;
    for (const CompressType known :
         {CompressType::None, CompressType::Lz4, CompressType::ZSTD, CompressType::Compacted}) {
        if (value == static_cast<unsigned char>(known)) {
            return known;
        }
    }
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid compress type: [%u]", static_cast<unsigned>(value));
}

} // namespace

uint64_t ChunkInfoBufferReader::ReadBuffer(const char* buffer, uint64_t bufferSize, ChunkInfoArray& chunkInfoArray)
{
    // The count itself must lie in the buffer.
    needBytes(sizeof(uint32_t), bufferSize);
    const auto n = loadLittleEndian<uint32_t>(buffer);
    if (n > MaxChunkInfoNum) {
        ORVIK_THROW(orvik::exception::Exception, "Invalid chunk count: [%u] max[%zu]", n, MaxChunkInfoNum);
    }
    if (n == 0) {
        return 0;
    }
    const uint64_t types = 4;
    const uint64_t offsets = types + n;
    const uint64_t fingerprints = offsets + 8 * uint64_t{n};
    const uint64_t addresses = fingerprints + 32 * uint64_t{n};
    const uint64_t sizes = addresses + 8 * uint64_t{n};
    const uint64_t compressTypes = sizes + 2 * uint64_t{n};
    uint64_t data = compressTypes + n;
    needBytes(data, bufferSize);
    for (uint64_t i = 0; i < n; ++i) {
        const auto type = static_cast<DedupEngine::ChunkType>(static_cast<unsigned char>(buffer[types + i]));
        const auto fileOffset = loadLittleEndian<uint64_t>(buffer + offsets + 8 * i);
        std::optional<DedupEngine::ChunkInfo>& entry = chunkInfoArray[i];
        entry.reset();
        if (type != DedupEngine::ChunkType::Raw) {
            entry.emplace(fileOffset, type);
            continue;
        }
        const auto size = loadLittleEndian<uint16_t>(buffer + sizes + 2 * i);
        const DedupEngine::CompressType compressType =
            compressTypeOf(static_cast<unsigned char>(buffer[compressTypes + i]));
        needBytes(data + size, bufferSize);
        DedupEngine::Chunk bytes;
        if (size > 0) {
            bytes = DedupEngine::Chunk(buffer + data, size);
        }
        entry.emplace(fileOffset, bytes);
        entry->setFingerprintData(reinterpret_cast<const uint8_t*>(buffer + fingerprints + 32 * i));
        entry->setCompressType(compressType);
        entry->copySrcChunkAddr = DedupEngine::ChunkAddress(loadLittleEndian<uint64_t>(buffer + addresses + 8 * i));
        data += size;
    }
    return n;
}

} // namespace DedupAgent::Copy
