// Chunk-info blocks as a copy client writes them into the write buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelmdedup-engine/util/chunk_type.h"
#include "zelmdedup-engine/util/compress_type.h"

namespace agent_test {

struct BlockChunk {
    DedupEngine::ChunkType type = DedupEngine::ChunkType::Raw;
    uint64_t offset = 0;
    std::string data;
    std::array<uint8_t, 32> fingerprint{};
    uint64_t sourceAddress = 0;
    DedupEngine::CompressType compressType = DedupEngine::CompressType::None;
};

// The declared count may differ from the chunks given, to make broken blocks.
inline std::string chunkInfoBlock(const std::vector<BlockChunk>& chunks, std::optional<uint32_t> count = std::nullopt)
{
    // One string per field, in block order: type, offset, fingerprint, source address, data size,
    // compress type. A chunk adds 1 + 8 + 32 + 8 + 2 + 1 = 52 bytes across them, so two chunks of
    // 100 and 200 data bytes give 4 + 104 + 300 = 408 bytes.
    std::string columns[6];
    std::string data;
    // Writes the low `bytes` bytes, least significant first: 0x1234 in 2 bytes becomes 34 12.
    const auto put = [](std::string& out, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    for (const BlockChunk& chunk : chunks) {
        put(columns[0], static_cast<uint8_t>(chunk.type), 1);
        put(columns[1], chunk.offset, 8);
        columns[2].append(reinterpret_cast<const char*>(chunk.fingerprint.data()), chunk.fingerprint.size());
        put(columns[3], chunk.sourceAddress, 8);
        // Two bytes hold sizes up to 65535.
        put(columns[4], chunk.data.size(), 2);
        put(columns[5], static_cast<uint8_t>(chunk.compressType), 1);
        data += chunk.data;
    }
    std::string block;
    // Only this header follows `count`; the columns and data still cover the chunks given.
    put(block, count.value_or(static_cast<uint32_t>(chunks.size())), 4);
    for (const std::string& column : columns) {
        block += column;
    }
    return block + data;
}

} // namespace agent_test
