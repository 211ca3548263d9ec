#pragma once

// Chunk maps as the backup server answers them in compositions.

#include <cstdint>

#include "stream.pb.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace agent_test {

inline DedupEngine::Grpc::Backup::Stream::ChunkMap zeroMap(uint64_t offset, uint32_t count)
{
    DedupEngine::Grpc::Backup::Stream::ChunkMap map;
    map.set_is_zero(true);
    map.set_offset(offset);
    map.set_counts(count);
    map.set_repeat(0);
    map.set_is_inherited(false);
    return map;
}

// `count` chunks from `at`, the run `repeat` more times.
inline DedupEngine::Grpc::Backup::Stream::ChunkMap mappedRun(uint64_t offset, const DedupEngine::ChunkAddress& at,
                                                             uint32_t count, uint32_t repeat)
{
    DedupEngine::Grpc::Backup::Stream::ChunkMap map;
    map.set_is_zero(false);
    map.set_offset(offset);
    map.set_counts(count);
    map.set_repeat(repeat);
    map.set_is_inherited(false);
    map.mutable_addr()->set_id(at.getAddrID());
    map.mutable_addr()->set_index(at.getChunkIdx());
    return map;
}

} // namespace agent_test
