// Decodes the chunk-info blocks in which a copy stream's data arrives already chunked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zelmdedup-engine/util/chunk_info.h"

namespace DedupAgent::Copy {

// Block layout, little-endian, column by column for n chunks: u32 n; n type bytes; n u64 file
// offsets; n 32-byte fingerprints; n u64 source addresses; n u16 data sizes; n compress type
// bytes; then the data of the Raw chunks back to back. Only Raw chunks carry data.
class ChunkInfoBufferReader {
public:
    static constexpr size_t MaxChunkInfoNum = 500;
    using ChunkInfoArray = std::array<std::optional<DedupEngine::ChunkInfo>, MaxChunkInfoNum>;

    // Fills entries 0 to n-1 of `chunkInfoArray` and returns n; the later entries keep what they held.
    static uint64_t ReadBuffer(const char* buffer, uint64_t bufferSize, ChunkInfoArray& chunkInfoArray);
};

} // namespace DedupAgent::Copy
