#include "module/cloning.h"

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::FIXED_CHUNK_LENGTH;
using orvik::exception::DedupEngine::DedupException;

// The job standing for one chunk map at destination offset d, with its length in bytes.
std::pair<std::unique_ptr<FileJob>, uint64_t> makeJobFromChunkMap(const OpenedFilePtr& opFile,
                                                                  const DedupEngine::ChunkMapRead& map, uint64_t d)
{
    if (map.isZero()) {
        const uint64_t length = FIXED_CHUNK_LENGTH * map.getLength();
        ORVIK_LOG_INFO("Clone zero: current offset[%lu] zero chunk [%lu]", d, length);
        return {std::make_unique<FileJob>(opFile, JobType::Zero, d, length), length};
    }
    FileJob::ChunkList chunks;
    const uint32_t repeats = uint32_t{map.getRepeat()} + 1;
    for (uint32_t r = 0; r < repeats; ++r) {
        DedupEngine::ChunkAddress address = map.getAddress();
        for (uint16_t i = 0; i < map.getMapNum(); ++i) {
            DedupEngine::Chunk noData;
            DedupEngine::ChunkInfo& chunk = chunks.emplace_back(d + FIXED_CHUNK_LENGTH * chunks.size(), noData);
            chunk.setDupType(address);
            address.advance(1, true);
        }
    }
    const uint64_t length = FIXED_CHUNK_LENGTH * chunks.size();
    ORVIK_LOG_INFO("Clone data: mapNum [%u], repeat [%u], current offset[%lu] dup chunk [%lu]",
                   static_cast<unsigned>(map.getMapNum()), static_cast<unsigned>(map.getRepeat()), d, length);
    return {std::make_unique<FileJob>(opFile, -1, std::move(chunks)), length};
}

} // namespace

CloningModule::CloningModule(StreamState& streamState)
    : StateModule(ModuleType::CLONING, streamState),
      _pBackupApi(std::make_unique<Grpc::BackupApi>(streamState.auth(), nullptr))
{}

uint64_t CloningModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "Bug: invalid workflow");
    }
    auto* fileJob = dynamic_cast<FileJob*>(job.get());
    if (fileJob == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong input job type");
    }
    if (fileJob->getType() != JobType::Clone) {
        emit(job, -1);
        return 0;
    }
    auto* cloneJob = dynamic_cast<CloneJob*>(fileJob);
    if (cloneJob == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong input job type");
    }
    ORVIK_LOG_INFO("CloningModule::run, clone job with offset [%lu]", cloneJob->getOffset());
    const uint64_t expected = FIXED_CHUNK_LENGTH * cloneJob->count();
    const uint64_t cloned = _run(*cloneJob, emit);
    if (cloned != expected) {
        ORVIK_THROW(DedupException, "error cloned length [%lu] != job->count() [%lu]", cloned, expected);
    }
    return cloned;
}

uint64_t CloningModule::_run(CloneJob& job, const funcPushJob& emit)
{
    uint64_t d = job.getOffset();
    for (CloneJob::CloneRequest& request : job.exportCloneRequests()) {
        ORVIK_LOG_INFO("CloningModule::run, clone request with offset [%lu]", request.offset());
        request.set_max_chunks(CloneMaxChunkNum);
        const uint64_t requestEnd = request.offset() + request.length();
        if (requestEnd == 0) {
            continue;
        }
        while (true) {
            const Grpc::BackupApi::ResultCompositions result = _pBackupApi->clone(request);
            d = _clone(job.opFile, d, request, result, emit);
            if (result.endOffset > requestEnd) {
                ORVIK_THROW(DedupException, "error clone result end [%lu] > clone request end [%lu]", result.endOffset,
                            requestEnd);
            }
            if (result.endOffset == requestEnd) {
                break;
            }
            // An answer that does not move on would be asked again for ever.
            if (result.endOffset <= request.offset()) {
                ORVIK_THROW(DedupException, "error clone result end [%lu] <= clone request offset [%lu]",
                            result.endOffset, request.offset());
            }
            ORVIK_LOG_INFO("cutting clone request [%lu, %lu]", result.endOffset, requestEnd);
            request.set_offset(result.endOffset);
            request.set_length(requestEnd - result.endOffset);
        }
    }
    return d - job.getOffset();
}

uint64_t CloningModule::_clone(const OpenedFilePtr& opFile, uint64_t d, const CloneJob::CloneRequest& request,
                               const Grpc::BackupApi::ResultCompositions& result, const funcPushJob& emit)
{
    ORVIK_LOG_INFO("CloningModule::clone curOffset[%lu], chunkMaps size [%zu], CloneRequest [%lu, %lu], result end "
                   "[%lu]",
                   d, result.chunkMaps.size(), request.offset(), request.length(), result.endOffset);
    uint64_t s = request.offset();
    auto map = result.chunkMaps.begin();
    while (s < result.endOffset) {
        std::unique_ptr<FileJob> piece;
        uint64_t length = 0;
        if (map != result.chunkMaps.end() && map->include(s)) {
            ORVIK_LOG_INFO("Make Data job at offset [%lu]", d);
            std::tie(piece, length) = makeJobFromChunkMap(opFile, *map, d);
            ++map;
        } else {
            const uint64_t holeEnd = map != result.chunkMaps.end() ? map->getOffset() : result.endOffset;
            // A map that starts before s would make the hole run backwards; the server starts each
            // answer at the requested offset.
            length = holeEnd > s ? holeEnd - s : 0;
            if (length != 0) {
                piece = std::make_unique<FileJob>(opFile, JobType::Hole, d, length);
                ORVIK_LOG_INFO("Make Hole job at offset [%lu], len [%lu]", d, length);
            }
        }
        if (!piece) {
            ORVIK_THROW(DedupException, "Should not enqueue empty job");
        }
        std::unique_ptr<Job> out(std::move(piece));
        emit(out, -1);
        s += length;
        d += length;
    }
    return d;
}

} // namespace DedupAgent
