#pragma once

#include <memory>
#include <string>

#include "source_images.h"
#include "stage_jobs.h"
#include "zelmdedup-engine/module/job.h"

namespace agent_test {

// 4096 bytes that no codec shrinks.
inline std::string randomBlock(uint32_t seed)
{
    std::string bytes(Block, '\0');
    fillRandomBlock(bytes.data(), seed);
    return bytes;
}

// 4096 bytes of repeated text.
inline std::string textBlock()
{
    std::string bytes;
    while (bytes.size() < Block) {
        bytes += "the quick brown fox jumps over the lazy dog; ";
    }
    bytes.resize(Block);
    return bytes;
}

inline void addNewChunk(DedupAgent::AddressedJob& job, const DedupEngine::ChunkAddress& addr, const std::string& bytes,
                        DedupEngine::CompressType type = DedupEngine::CompressType::None)
{
    job.addBucketing(DedupAgent::AddressedChunk(addr, DedupEngine::Chunk(bytes.data(), bytes.size()), type));
}

inline std::unique_ptr<DedupAgent::AddressedJob> addressedJob(DedupAgent::OpenedFilePtr file, uint64_t seqID = 0,
                                                              int64_t eofSize = -1)
{
    return std::make_unique<DedupAgent::AddressedJob>(seqID, std::move(file), eofSize,
                                                      DedupAgent::BackupFileMode::Normal);
}

inline std::string bytesOf(const DedupEngine::Chunk& chunk)
{
    return {chunk.cdata(), chunk.size()};
}

} // namespace agent_test
