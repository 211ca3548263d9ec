// Building compositions for tests: maps, records and a composition root with its directories.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/path.h"
#include "zelmdedup-engine/repository/composition_read.h"
#include "zelmdedup-engine/repository/composition_write.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace composition_test {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::FIXED_CHUNK_LENGTH;

// `num` chunks of bucket `bucket` from `chunk` at file block `block`, repeated `repeat` more times.
inline ChunkMapRead mapping(uint64_t block, uint8_t stream, uint64_t bucket, uint16_t chunk, uint16_t num,
                            uint16_t repeat = 0)
{
    return ChunkMapRead(block * FIXED_CHUNK_LENGTH, ChunkAddress(stream, bucket, chunk), num, repeat, false);
}

inline ChunkMapRead zeros(uint64_t block, uint32_t count)
{
    return ChunkMapRead(block * FIXED_CHUNK_LENGTH, count, false);
}

// `count` consecutive maps of one chunk each, map i at block 2i (every other block is a hole),
// cycling through buckets 0..7 of `stream`.
inline std::vector<ChunkMapRead> sparseMaps(uint64_t count, uint8_t stream = 1)
{
    std::vector<ChunkMapRead> maps;
    maps.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        maps.push_back(mapping(2 * i, stream, i % 8, static_cast<uint16_t>(i % 8192), 1));
    }
    return maps;
}

// Writes one complete record; its head offset.
inline uint64_t writeRecord(DedupEngine::CompositionWrite& writer, const std::vector<ChunkMapRead>& maps,
                            const Json::Value& attr = Json::Value())
{
    const uint64_t head = writer.start();
    for (const auto& map : maps) {
        writer.step(map);
    }
    writer.finish(attr);
    return head;
}

// Every map of the prepared record, in order.
inline std::vector<ChunkMapRead> readAll(DedupEngine::CompositionRead& reader)
{
    std::vector<ChunkMapRead> maps;
    for (ChunkMapRead map = reader.readMap(); !map.empty(); map = reader.readMap()) {
        maps.push_back(map);
    }
    return maps;
}

inline orvik::Path makeRoot(const std::string& base, const std::string& name)
{
    return orvik::mkdirRecursive(orvik::Path(base), orvik::Path(name));
}

} // namespace composition_test
