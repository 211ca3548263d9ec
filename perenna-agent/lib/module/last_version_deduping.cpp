#include "module/last_version_deduping.h"

#include <algorithm>

#include "module/buffering_file_job.h"
#include "module/last_version_deduplication.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkType;
using DedupEngine::DedupSource;
using DedupEngine::FIXED_CHUNK_LENGTH;

// Chunks kept from less than a quarter of a full job's worth go on in copies of their own: as
// slices they would keep their whole pooled buffer until the last of them is uploaded, and the few
// changed chunks of many jobs (or many short jobs, each written apart) fill a bucket. The share is
// of a full job, not of this job: a short job's buffer holds mostly other jobs' records, which this
// stage has already let go of.
constexpr size_t KeptShareToCopy = 4;

std::unique_ptr<LastVersionDeduplication> makeStrategy(const StreamState& state)
{
    const std::optional<DedupSource>& source = state.ES().agentRepoInfo().getDedupSource();
    if (!source || *source == DedupSource::Server) {
        return std::make_unique<ServerSourceLastVersionDedup>(state);
    }
    switch (*source) {
    case DedupSource::Agent: {
        orvik::Path poolPath = state.ES().repo().getDataPath();
        return std::make_unique<AgentSourceLastVersionDedup>(state, poolPath.join("Pool"));
    }
    case DedupSource::None:
        return nullptr;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid dedup source [%s]",
                    DedupEngine::DedupSource_traits::to_string_or_empty(*source).c_str());
    }
}

} // namespace

LastVersionDedupingModule::LastVersionDedupingModule(StreamState& streamState)
    : StateModule(ModuleType::LAST_VERSION_DEDUPING, streamState), _pLastVersionDeduplication(makeStrategy(streamState))
{}

LastVersionDedupingModule::~LastVersionDedupingModule() = default;

uint64_t LastVersionDedupingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Bug: invalid workflow");
    }
    if (dynamic_cast<FileJob*>(job.get()) == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong input job type");
    }
    std::unique_ptr<FileJob> fileJob(static_cast<FileJob*>(job.release()));
    const uint64_t doneBytes = FIXED_CHUNK_LENGTH * fileJob->count();
    _run(std::move(fileJob), emit);
    return doneBytes;
}

void LastVersionDedupingModule::_run(std::unique_ptr<FileJob> job, const funcPushJob& emit)
{
    const OpenedFile& file = *job->opFile;
    if (!file.fileID) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "file should be opened");
    }
    const uint64_t endOffset = job->getEndOffset();
    const uint64_t fileSize = job->isEOF() ? static_cast<uint64_t>(job->getEOFSize()) : endOffset;
    ORVIK_LOG_DEBUG("LastVersionDedupingModule: job offset[%lu], job end offset[%lu]",
                    endOffset - FIXED_CHUNK_LENGTH * job->count(), endOffset);

    uint64_t changedSize = 0;
    bool handedOn = false;
    switch (job->getType()) {
    case JobType::Zero:
        changedSize = FIXED_CHUNK_LENGTH * job->getSpaceCount();
        break;
    case JobType::Hole:
    case JobType::Clone:
        break;
    case JobType::Data:
        if (file.isReferencingComposition() && file.isLastVersionDedupDataExist && !job->isDefragment()) {
            FileJob::ChunkList chunks = job->exportChunk();
            changedSize = FIXED_CHUNK_LENGTH * _dedupLastVersion(*job, chunks, emit);
            handedOn = true;
        } else {
            changedSize = FIXED_CHUNK_LENGTH * job->getSpaceCount();
        }
        break;
    }
    const orvik::Path dstRelPath = file.dstRelPath;
    if (!handedOn) {
        std::unique_ptr<Job> out(std::move(job));
        emit(out, -1);
    }
    ORVIK_LOG_DEBUG("Job Stream fileSize[%lu], add totalSize[%lu], add cbtSize[%lu]", fileSize, uint64_t{0},
                    changedSize);
    Backup::StreamProgress& progress = _SS().progress();
    progress.manageChangedBlockSize() += changedSize;
    progress.manageFileProgress(dstRelPath).manageChangedBlockSize() += changedSize;
}

uint64_t LastVersionDedupingModule::_dedupLastVersion(const FileJob& job, FileJob::ChunkList& chunks,
                                                      const funcPushJob& emit)
{
    if (!_pLastVersionDeduplication) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Last version deduplication is not enabled");
    }
    std::unique_ptr<ReferenceBlock> reference =
        _pLastVersionDeduplication->getReferenceBlock(_SS(), *job.opFile->fileID, chunks);
    const size_t offered = chunks.size();
    uint64_t counted = 0;
    for (auto it = chunks.begin(); it != chunks.end();) {
        if (reference->isDedup(*it)) {
            it = chunks.erase(it);
            continue;
        }
        if (it->getChunkType() == ChunkType::Raw || it->getChunkType() == ChunkType::Zero) {
            ++counted;
        }
        ++it;
    }
    reference->ensureResultConsumed();
    if (chunks.size() * KeptShareToCopy < std::max<size_t>(offered, BufferingFileJobModule::MergedJobChunkNum)) {
        for (DedupEngine::ChunkInfo& chunk : chunks) {
            chunk.getChunk().ownBytes();
        }
    }
    if (!chunks.empty() || job.isEOF()) {
        std::unique_ptr<Job> out = std::make_unique<FileJob>(job.opFile, job.getEOFSize(), std::move(chunks));
        emit(out, -1);
    }
    return counted;
}

} // namespace DedupAgent
