#include "module/chunking.h"

#include <cstring>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

constexpr size_t BlockSize = DedupEngine::FIXED_CHUNK_LENGTH;
const char stZero[BlockSize] = {};

void identify(DedupEngine::ChunkInfo& entry)
{
    switch (entry.getChunkType()) {
    case DedupEngine::ChunkType::Raw: {
        const DedupEngine::Chunk& data = entry.getChunk();
        if (data.empty() || data.size() != BlockSize) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid chunk size[%zu]",
                        data.empty() ? size_t{0} : data.size());
        }
        if (check_zero_chunk(data.cdata())) {
            entry.setZeroType();
        } else {
            entry.computeFingerprintInplace();
        }
        break;
    }
    case DedupEngine::ChunkType::Zero:
    case DedupEngine::ChunkType::Hole:
        break;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk type[%u]",
                    static_cast<unsigned>(entry.getChunkType()));
    }
}

} // namespace

bool check_zero_chunk(const char* data)
{
    return std::memcmp(data, stZero, BlockSize) == 0;
}

uint64_t ChunkingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    auto* fileJob = dynamic_cast<OrderedFileJob*>(job.get());
    if (fileJob == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: wrong input job type");
    }
    uint64_t done = 0;
    if (fileJob->getType() == JobType::Data) {
        for (DedupEngine::ChunkInfo& entry : *fileJob) {
            identify(entry);
            done += BlockSize;
        }
    }
    ORVIK_LOG_DEBUG("[Chunking]: file[%s], eof:[%ld], sqeID:[%ld] \n", fileJob->opFile->dstRelPath.c_str(),
                    fileJob->getEOFSize(), static_cast<long>(fileJob->seqID));
    emit(job, -1);
    return done;
}

} // namespace DedupAgent
