#include "module/last_version_deduping.h"

#include <algorithm>
#include <utility>
#include <vector>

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

uint64_t changedSizeOf(const FileJob& job)
{
    switch (job.getType()) {
    case JobType::Hole:
    case JobType::Clone:
        return 0;
    default:
        return FIXED_CHUNK_LENGTH * job.getSpaceCount();
    }
}

// Drops the chunks equal to the previous version's; the count of the Raw and Zero chunks that stay.
uint64_t keepChanged(FileJob::ChunkList& chunks, ReferenceBlock& reference)
{
    uint64_t counted = 0;
    for (auto it = chunks.begin(); it != chunks.end();) {
        if (reference.isDedup(*it)) {
            it = chunks.erase(it);
            continue;
        }
        if (it->getChunkType() == ChunkType::Raw || it->getChunkType() == ChunkType::Zero) {
            ++counted;
        }
        ++it;
    }
    return counted;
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
    _take(std::move(fileJob), emit);
    return doneBytes;
}

void LastVersionDedupingModule::flush(const funcPushJob& emit)
{
    std::lock_guard lock(_lock);
    _answerHeld(emit);
}

void LastVersionDedupingModule::prepareResume()
{
    std::lock_guard lock(_lock);
    if (!_held.empty()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "file job is not empty, cannot resume");
    }
}

bool LastVersionDedupingModule::_isCompared(const FileJob& job) const
{
    const OpenedFile& file = *job.opFile;
    return job.getType() == JobType::Data && file.isReferencingComposition() && file.isLastVersionDedupDataExist &&
           !job.isDefragment();
}

void LastVersionDedupingModule::_take(std::unique_ptr<FileJob> job, const funcPushJob& emit)
{
    if (!job->opFile->fileID) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "file should be opened");
    }
    const uint64_t endOffset = job->getEndOffset();
    ORVIK_LOG_DEBUG("LastVersionDedupingModule: job offset[%lu], job end offset[%lu]",
                    endOffset - FIXED_CHUNK_LENGTH * job->count(), endOffset);
    const bool compared = _isCompared(*job);
    if (compared && !_pLastVersionDeduplication) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Last version deduplication is not enabled");
    }
    // Questions go per file.
    if (!_held.empty() && _held.front().job->opFile != job->opFile) {
        _answerHeld(emit);
    }
    const uint64_t fileSize = job->isEOF() ? static_cast<uint64_t>(job->getEOFSize()) : endOffset;
    if (!compared && _held.empty()) {
        const uint64_t changedSize = changedSizeOf(*job);
        _handOn(std::move(job), fileSize, changedSize, emit);
        return;
    }
    const bool isEOF = job->isEOF();
    _heldChunks += compared ? job->count() : 0;
    _held.push_back({std::move(job), fileSize, compared});
    if (isEOF || _heldChunks >= BatchChunkNum || _held.size() >= BatchJobNum) {
        _answerHeld(emit);
    }
}

void LastVersionDedupingModule::_answerHeld(const funcPushJob& emit)
{
    if (_held.empty()) {
        return;
    }
    // A failed question fails every held job: none is handed on, and the stage holds nothing after.
    std::deque<Held> held = std::exchange(_held, {});
    _heldChunks = 0;
    FileJob::ChunkList asked;
    std::vector<size_t> counts;
    for (Held& entry : held) {
        if (entry.compared) {
            FileJob::ChunkList chunks = entry.job->exportChunk();
            counts.push_back(chunks.size());
            asked.splice(asked.end(), chunks);
        }
    }
    // Holding starts with a compared job: there is a question to ask.
    std::unique_ptr<ReferenceBlock> reference =
        _pLastVersionDeduplication->getReferenceBlock(_SS(), *held.front().job->opFile->fileID, asked);
    // What stays of each compared job, and its counted chunks.
    std::vector<std::pair<FileJob::ChunkList, uint64_t>> kept;
    for (const size_t count : counts) {
        FileJob::ChunkList chunks;
        chunks.splice(chunks.end(), asked, asked.begin(), std::next(asked.begin(), static_cast<ptrdiff_t>(count)));
        const uint64_t counted = keepChanged(chunks, *reference);
        kept.emplace_back(std::move(chunks), counted);
    }
    reference->ensureResultConsumed();
    auto next = kept.begin();
    auto offered = counts.begin();
    for (Held& entry : held) {
        if (!entry.compared) {
            const uint64_t changedSize = changedSizeOf(*entry.job);
            _handOn(std::move(entry.job), entry.fileSize, changedSize, emit);
            continue;
        }
        auto& [chunks, counted] = *next++;
        if (chunks.size() * KeptShareToCopy < std::max<size_t>(*offered++, BufferingFileJobModule::MergedJobChunkNum)) {
            for (DedupEngine::ChunkInfo& chunk : chunks) {
                chunk.getChunk().ownBytes();
            }
        }
        // Nothing goes on for a job whose chunks all stayed the same, unless it ends the file.
        if (!chunks.empty() || entry.job->isEOF()) {
            std::unique_ptr<Job> out =
                std::make_unique<FileJob>(entry.job->opFile, entry.job->getEOFSize(), std::move(chunks));
            emit(out, -1);
        }
        _account(entry.job->opFile->dstRelPath, entry.fileSize, FIXED_CHUNK_LENGTH * counted);
    }
}

void LastVersionDedupingModule::_handOn(std::unique_ptr<FileJob> job, uint64_t fileSize, uint64_t changedSize,
                                        const funcPushJob& emit)
{
    const orvik::Path dstRelPath = job->opFile->dstRelPath;
    std::unique_ptr<Job> out(std::move(job));
    emit(out, -1);
    _account(dstRelPath, fileSize, changedSize);
}

void LastVersionDedupingModule::_account(const orvik::Path& dstRelPath, uint64_t fileSize, uint64_t changedSize)
{
    ORVIK_LOG_DEBUG("Job Stream fileSize[%lu], add totalSize[%lu], add cbtSize[%lu]", fileSize, uint64_t{0},
                    changedSize);
    Backup::StreamProgress& progress = _SS().progress();
    progress.manageChangedBlockSize() += changedSize;
    progress.manageFileProgress(dstRelPath).manageChangedBlockSize() += changedSize;
}
} // namespace DedupAgent
