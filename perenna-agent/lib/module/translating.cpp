/*
 * Marks the source chunks of a repository copy that the destination already holds and passes all
 * chunks on in regrouped jobs. _run appends each data job's chunks to _chunkInfoBuffer, which
 * outlives the call, so a chunk may leave with a later job than the one that brought it.
 * _processBufferedChunk cuts a batch off the front, looks its chunks up in the translation table
 * and keeps a hit only if _queryReferenced confirms it. Chunks leave in the order they came.
 */
#include "module/translating.h"

#include <algorithm>
#include <iterator>

#include "orvik/exception/throw.h"
#include "orvik/profiling/interrupt_point.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using orvik::exception::DedupEngine::DedupException;

} // namespace

TranslatingModule::TranslatingModule(StreamState& streamState) : StateModule(ModuleType::TRANSLATING, streamState) {}

TranslatingModule::~TranslatingModule() = default;

uint64_t TranslatingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "Bug: invalid workflow");
    }
    std::unique_ptr<Job> taken = std::move(job);
    if (dynamic_cast<FileJob*>(taken.get()) == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong input job type");
    }
    std::unique_ptr<FileJob> fileJob(static_cast<FileJob*>(taken.release()));
    // Read before _run consumes the job. It covers the chunks taken in, even while they all stay
    // buffered.
    const uint64_t completed = DedupEngine::FIXED_CHUNK_LENGTH * fileJob->count();
    _run(std::move(fileJob), emit);
    return completed;
}

void TranslatingModule::_run(std::unique_ptr<FileJob>&& job, const funcPushJob& emit)
{
    orvik::Util::InterruptPoint::setInterruptPoint("TranslatingModule::Begin");
    switch (job->getType()) {
    case JobType::Clone:
        ORVIK_THROW(DedupException, "Invalid job type, copy progress only use data job");
    case JobType::Zero:
    case JobType::Hole: {
        // The buffered chunks came before this zero or hole range, so they go out first, without
        // an end-of-file size.
        while (!_chunkInfoBuffer.empty()) {
            _processBufferedChunk(emit, job->opFile, -1);
        }
        std::unique_ptr<Job> out = std::move(job);
        emit(out, -1);
        return;
    }
    case JobType::Data:
        break;
    }
    _chunkInfoBuffer.splice(_chunkInfoBuffer.end(), job->exportChunk());
    // With nothing buffered the loop below would emit nothing, and the end of the file would not
    // reach the next stage.
    if (job->isEOF() && _chunkInfoBuffer.empty()) {
        std::unique_ptr<Job> out = std::make_unique<FileJob>(job->opFile, job->getEOFSize(), FileJob::ChunkList());
        emit(out, -1);
        return;
    }
    // Before the end of the file only full batches leave: 2500 buffered chunks give two jobs of
    // 1024 and keep 452, which go out once the end arrives.
    while (!_chunkInfoBuffer.empty() && (job->isEOF() || _chunkInfoBuffer.size() >= BatchChunks)) {
        _processBufferedChunk(emit, job->opFile, job->getEOFSize());
    }
}

void TranslatingModule::_processBufferedChunk(const funcPushJob& emit, const OpenedFilePtr& opFile, int64_t jobEOFSize)
{
    FileJob::ChunkList batch;
    batch.splice(batch.end(), _chunkInfoBuffer, _chunkInfoBuffer.begin(),
                 std::next(_chunkInfoBuffer.begin(),
                           static_cast<std::ptrdiff_t>(std::min(_chunkInfoBuffer.size(), BatchChunks))));

    std::set<ChunkAddress> queried;
    std::set<ChunkAddress> confirmed;
    for (DedupEngine::ChunkInfo& chunk : batch) {
        switch (chunk.getChunkType()) {
        case ChunkType::Zero:
        case ChunkType::Hole:
            continue;
        case ChunkType::New:
        case ChunkType::Dup:
        case ChunkType::ShortDup:
        case ChunkType::ShortZero:
            ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk type: [%u]",
                        static_cast<unsigned>(chunk.getChunkType()));
        default:
            break;
        }
        // A hit is provisional: the chunk is marked at once, and the mark is cleared below unless
        // the address turns out to be still referenced.
        _getMutableEs().processCattWithoutLock([&](Copy::ChunkAddressTranslationTable& table) {
            if (const auto destination = table.queryMapping(chunk.copySrcChunkAddr)) {
                queried.insert(*destination);
                chunk.setCopyDupType(*destination);
            }
        });
        // A batch of 1024 chunks that hit distinct addresses takes five queries of 186 and a last
        // one of 94.
        if (queried.size() >= QueryChunks) {
            _queryReferenced(queried, confirmed);
        }
    }
    if (!queried.empty()) {
        _queryReferenced(queried, confirmed);
    }
    for (DedupEngine::ChunkInfo& chunk : batch) {
        if (chunk.isCopyDup && !confirmed.contains(chunk.getChunkAddress())) {
            chunk.clearCopyDup();
        }
    }

    // The end of the file goes with its last chunks only.
    const int64_t EOFSize = jobEOFSize > 0 && _chunkInfoBuffer.empty() ? jobEOFSize : -1;
    std::unique_ptr<Job> out = std::make_unique<FileJob>(opFile, EOFSize, std::move(batch));
    emit(out, -1);
}

void TranslatingModule::_queryReferenced(std::set<ChunkAddress>& queried, std::set<ChunkAddress>& confirmed) const
{
    const std::set<ChunkAddress> referenced =
        _ES().getBucketExtentQueryCache()->getReferencedChunks(queried, _SS().auth(), _SS().getRetryPolicy());
    confirmed.insert(referenced.begin(), referenced.end());
    queried.clear();
}

} // namespace DedupAgent
