// One stored run of chunks of a restored file, as restore metadata describes it: where the run
// lies, how each of its chunks is compressed, and which data key encrypted them.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "zelmdedup-engine/util/chunk_map.h"
#include "zelmdedup-engine/util/chunk_map_record.h"

namespace DedupEngine {

struct ChunkMeta {
    ChunkMapRead chunkmap;
    // One entry per chunk of one repetition of the map, in address order.
    std::vector<CompressInfo> compressInfo;
    uint64_t dataKeyId = 0;
};

// In buffer order.
using ChunkMetaList = std::list<ChunkMeta>;

} // namespace DedupEngine
