/*
 * Takes one file's jobs in order, gathers their data chunks in a buffer, asks the chosen strategy
 * about them in windows and emits them with their final types. Data goes through _dedup; other
 * jobs are emitted at once or held until the chunks before them are answered. Both _answerHeld and
 * _dedupBuffer apply answers through _processDedupResults. A run still too short to confirm stays
 * at the buffer's front, counted by _ctrl, until later chunks settle it. A file must finish, by
 * its end-of-file job or by flush, before a job of another file is accepted.
 */
#include "module/deduping.h"

#include "module/deduplication_strategy.h"
#include "orvik/exception/throw.h"
#include "orvik/profiling/interrupt_point.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::DedupSource;
using DedupEngine::FIXED_CHUNK_LENGTH;
using orvik::exception::DedupEngine::DedupException;
using Iterator = FileJob::ChunkList::iterator;

[[noreturn]] void throwInvalidChunkType(ChunkType type)
{
    ORVIK_THROW(DedupException, "Invalid ChunkType[%u]", static_cast<unsigned>(type));
}

} // namespace

DedupingModule::DedupingModule(StreamState& streamState) : StateModule(ModuleType::DEDUPING, streamState)
{
    const auto& repoInfo = _ES().agentRepoInfo();
    const std::optional<DedupSource>& source = repoInfo.getDedupSource();
    // An unset source counts as Server. Without global dedup _isDedup is false, and
    // _processDedupResults then marks raw chunks New without taking an answer.
    if (!source || *source == DedupSource::Server) {
        if (streamState.auth().getToken().empty()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Error: auth dedupToken is empty");
        }
        _isDedup = repoInfo.isGlobalDedupSupported();
        _pDeduplicationStrategy = std::make_unique<ServerSourceDeduplication>(streamState, _isDedup);
        _sharesLookups = true;
        return;
    }
    switch (*source) {
    case DedupSource::Agent:
        _isDedup = true;
        _pDeduplicationStrategy = std::make_unique<AgentSourceDeduplication>(streamState);
        break;
    case DedupSource::None:
        _isDedup = false;
        _pDeduplicationStrategy = std::make_unique<NoneDeduplication>();
        break;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid dedup source [%s]",
                    DedupEngine::DedupSource_traits::to_string_or_empty(*source).c_str());
    }
}

// Defined here because the header only declares DeduplicationStrategy, and unique_ptr needs the
// complete type to delete it.
DedupingModule::~DedupingModule() = default;

uint64_t DedupingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "Bug: invalid workflow");
    }
    orvik::Util::InterruptPoint::setInterruptPoint("DedupingModule::Begin");
    if (dynamic_cast<FileJob*>(job.get()) == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "wrong input job type");
    }
    // Ownership is taken only after the type check, so a refused job stays with the caller.
    std::unique_ptr<FileJob> fileJob(static_cast<FileJob*>(job.release()));
    // Refuses a data job with neither chunks nor an end-of-file size.
    fileJob->getEndOffset();
    // Read before the job is moved away. It covers the chunks taken in, some of which may still
    // wait in the buffer.
    const uint64_t doneBytes = FIXED_CHUNK_LENGTH * fileJob->count();
    _run(std::move(fileJob), emit);
    return doneBytes;
}

void DedupingModule::flush(const funcPushJob& emit)
{
    std::unique_lock lock(_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        ORVIK_THROW(DedupException, "flush() can not run with run() concurrently.");
    }
    // Held jobs go first, since they stand between buffered chunks; what is left in the buffer
    // then follows the last of them.
    _answerHeld(emit);
    if (!_buffer.empty() && _cwFile) {
        _dedupBuffer([this](Iterator end) { _ctrl.flushRollback(end); }, emit, true, -1);
    }
    _resetFile();
    // The server strategy loses its file id here, so a lookup before the next _initFile is
    // refused.
    _pDeduplicationStrategy->resetStrategyData(std::nullopt);
}

void DedupingModule::prepareResume()
{
    std::lock_guard lock(_lock);
    if (!_buffer.empty() || !_held.empty()) {
        ORVIK_THROW(DedupException, "buffer is not empty, cannot resume");
    }
    if (_cwFile) {
        ORVIK_THROW(DedupException, "file is not closed, cannot resume");
    }
    if (_ctrl.count() != 0) {
        ORVIK_THROW(DedupException, "DupControl is not reset, cannot resume");
    }
}

void DedupingModule::_initFile(const OpenedFilePtr& file)
{
    _cwFile = file;
    _pDeduplicationStrategy->resetStrategyData(file->fileID);
}

// Chunks and held jobs belong to the current file, so forgetting it while some remain would let
// them go out under the next one.
void DedupingModule::_resetFile()
{
    if (!_buffer.empty() || !_held.empty()) {
        ORVIK_THROW(DedupException, "invalid workflow, buffer not empty[%zu]", _buffer.size());
    }
    _cwFile.reset();
    _ctrl.reset();
}

void DedupingModule::_run(std::unique_ptr<FileJob> job, const funcPushJob& emit)
{
    if (!_cwFile) {
        _initFile(job->opFile);
    } else if (_cwFile != job->opFile) {
        ORVIK_THROW(DedupException, "Invalid workflow[%s][%s]", _cwFile->dstRelPath.c_str(),
                    job->opFile->dstRelPath.c_str());
    }
    // A zero run of 1 to 3 chunks is too short to be worth a reference. The type is read again
    // below, so a converted job takes the data path.
    if (job->getType() == JobType::Zero && job->count() < MinZeroRun) {
        job->convert();
    }
    // Must be read now: the branches below may move the job away.
    const bool isEOF = job->isEOF();
    if (job->getType() == JobType::Data) {
        // The job stays alive through the call, which still reads its file and end-of-file size.
        _dedup(job->exportChunk(), *job, emit);
    } else if (_buffer.empty() && _held.empty()) {
        std::unique_ptr<Job> out(std::move(job));
        emit(out, -1);
    } else {
        _held.push_back({_buffer.size(), std::move(job)});
        if (isEOF || _held.size() >= HeldJobNum || !_sharesLookups) {
            _answerHeld(emit);
        }
    }
    if (isEOF) {
        _resetFile();
    }
}

void DedupingModule::_dedup(FileJob::ChunkList&& chunks, const FileJob& job, const funcPushJob& emit)
{
    _buffer.splice(_buffer.end(), chunks);
    const bool flush = job.isEOF();
    // While jobs are held and the buffer is within the threshold, _dedupBuffer below does nothing,
    // so it cannot walk across a held job's position.
    if (!_held.empty() && (flush || _buffer.size() > LookupThreshold)) {
        _answerHeld(emit);
    }
    // _dedupBuffer emits nothing for an empty buffer, so the end-of-file size needs a job without
    // chunks to carry it.
    if (_buffer.empty() && flush) {
        std::unique_ptr<Job> out = std::make_unique<FileJob>(job.opFile, job.getEOFSize(), FileJob::ChunkList());
        emit(out, -1);
        return;
    }
    _dedupBuffer([this](Iterator end) { _ctrl.flushRollback(end); }, emit, flush, job.getEOFSize());
}

// The rule keeps a reference to the job, which must outlive it. With 2 zero chunks followed
// directly by a zero job of 10, the 2 stay zero, although alone they would fall below MinZeroRun.
DedupingModule::EndOfRunRule DedupingModule::_passThroughRule(const FileJob& job)
{
    // A zero run that goes on in the zero job after it stays.
    return [this, &job](Iterator end) {
        if (_ctrl.checkTrailingZeroJob(job)) {
            _ctrl.reset();
        } else {
            _ctrl.flushRollback(end);
        }
    };
}

void DedupingModule::_answerHeld(const funcPushJob& emit)
{
    while (!_held.empty()) {
        // The chunks held back at the front were looked up already.
        const size_t lookedUp = _ctrl.leftCount();
        size_t pieces = 0;
        // Positions never decrease, so the first piece that does not fit ends the search. With 10
        // chunks looked up and jobs held at 300, 900 and 2100, the distances are 290, 890 and
        // 2090: two pieces share the lookup and the third waits.
        while (pieces < _held.size() && _held[pieces].at - lookedUp <= QueryMaxChunkNum) {
            ++pieces;
        }
        if (pieces == 0) {
            _answerLongPiece(emit);
            continue;
        }
        Iterator p = std::next(_buffer.begin(), lookedUp);
        const Iterator end = std::next(_buffer.begin(), static_cast<ptrdiff_t>(_held[pieces - 1].at));
        const std::vector<ChunkInfo> results = _pDeduplicationStrategy->deduplicateChunks(_SS(), p, end);
        size_t taken = 0;
        for (; pieces > 0; --pieces) {
            const Iterator pieceEnd = std::next(_buffer.begin(), static_cast<ptrdiff_t>(_held.front().at));
            p = _processDedupResults(results, taken, p, pieceEnd);
            _handOnPiece(pieceEnd, emit);
            // The piece has left the buffer and its run is ended, so the next piece starts at the
            // front with nothing held back.
            p = _buffer.begin();
        }
        // A leftover answer means answers and chunks fell out of step by offset.
        if (taken != results.size()) {
            ORVIK_THROW(DedupException, "dedup query results not consumed");
        }
    }
}

void DedupingModule::_answerLongPiece(const funcPushJob& emit)
{
    // The chunks after the piece wait aside while it goes window by window, as at a flush.
    FileJob::ChunkList rest;
    rest.splice(rest.end(), _buffer, std::next(_buffer.begin(), static_cast<ptrdiff_t>(_held.front().at)),
                _buffer.end());
    const size_t piece = _buffer.size();
    // Flushing empties the buffer, which is why the later chunks had to be set aside. The size is
    // -1 because the held job still follows.
    _dedupBuffer(_passThroughRule(*_held.front().job), emit, true, -1);
    _buffer.splice(_buffer.end(), rest);
    for (HeldJob& held : _held) {
        held.at -= piece;
    }
    _handOnPiece(_buffer.begin(), emit);
}

void DedupingModule::_handOnPiece(Iterator end, const funcPushJob& emit)
{
    std::unique_ptr<FileJob> job = std::move(_held.front().job);
    _held.pop_front();
    // The run ends before the job; with nothing before it there is no run to end.
    if (end != _buffer.begin()) {
        const EndOfRunRule endRun = _passThroughRule(*job);
        endRun(end);
        FileJob::ChunkList done;
        done.splice(done.end(), _buffer, _buffer.begin(), end);
        // Positions count from the buffer's front. After a piece of 300 leaves, a job held at 900
        // stands at 600.
        for (HeldJob& held : _held) {
            held.at -= done.size();
        }
        _addTranslations(done);
        std::unique_ptr<Job> out = std::make_unique<FileJob>(_cwFile, -1, std::move(done));
        emit(out, -1);
    }
    std::unique_ptr<Job> out(std::move(job));
    emit(out, -1);
}

void DedupingModule::_dedupBuffer(const EndOfRunRule& endRule, const funcPushJob& emit, bool flush, int64_t eofSize)
{
    // The threshold is 2048 + 32 - 1 = 2079. Even with 31 chunks held back, 2080 buffered leave
    // 2049 to look up, so without a flush each window is full.
    while (!_buffer.empty() && (flush || _buffer.size() > LookupThreshold)) {
        // Skips the held-back chunks: one already marked Dup by a lookup would be refused as an
        // invalid type if walked again.
        Iterator p = std::next(_buffer.begin(), _ctrl.leftCount());
        const std::vector<ChunkInfo> results = _pDeduplicationStrategy->deduplicateChunks(_SS(), p, _buffer.end());
        size_t taken = 0;
        p = _processDedupResults(results, taken, p, _buffer.end());
        if (taken != results.size()) {
            ORVIK_THROW(DedupException, "dedup query results not consumed");
        }
        // Only a flush ends the run at the buffer's end. Otherwise, if 2048 chunks were walked
        // from the front and the last 5 form an unconfirmed run, 2043 leave and 5 head the next
        // window.
        if (p == _buffer.end() && flush) {
            endRule(p);
        } else {
            p = std::prev(p, _ctrl.leftCount());
        }
        FileJob::ChunkList done;
        done.splice(done.end(), _buffer, _buffer.begin(), p);
        _addTranslations(done);
        // Only the job that empties the buffer carries the end-of-file size; earlier ones get -1.
        std::unique_ptr<Job> out = std::make_unique<FileJob>(_cwFile, _buffer.empty() ? eofSize : -1, std::move(done));
        emit(out, -1);
    }
}

Iterator DedupingModule::_processDedupResults(const std::vector<ChunkInfo>& results, size_t& taken, Iterator p,
                                              Iterator end)
{
    // Holes and copy duplicates count towards the window too, as they do in the agent's lookup, so
    // both cover the same chunks.
    for (uint32_t walked = 0; p != end && walked < QueryMaxChunkNum; ++p, ++walked) {
        ChunkInfo& chunk = *p;
        // Answers are matched by offset, because chunks without one may lie between those that
        // have one.
        const bool answered = taken < results.size() && results[taken].getOffset() == chunk.getOffset();
        switch (chunk.getChunkType()) {
        case ChunkType::Raw:
            if (!_isDedup) {
                _handleNewChunk(p);
                break;
            }
            if (!answered) {
                ORVIK_THROW(DedupException, "offset[%lu] type[%u] not found in dedup query results", chunk.getOffset(),
                            static_cast<unsigned>(chunk.getChunkType()));
            }
            _takeResult(chunk, results[taken++]);
            // The type must be set first, since the run is classified by it.
            _ctrl.checkRollback(p);
            break;
        case ChunkType::Zero:
            // Unlike raw data, a zero chunk may go unanswered; it then simply stays Zero.
            if (_isDedup && answered) {
                _takeResult(chunk, results[taken++]);
                _ctrl.checkRollback(p);
            } else {
                _handleNewChunk(p);
            }
            break;
        case ChunkType::Dup:
            // Before its lookup a chunk can be Dup only as a copy duplicate.
            if (!chunk.isCopyDup) {
                throwInvalidChunkType(chunk.getChunkType());
            }
            _ctrl.checkRollback(p);
            break;
        case ChunkType::Hole:
            _ctrl.checkRollback(p);
            break;
        default:
            throwInvalidChunkType(chunk.getChunkType());
        }
    }
    return p;
}

void DedupingModule::_takeResult(ChunkInfo& chunk, const ChunkInfo& result)
{
    switch (result.getChunkType()) {
    case ChunkType::Dup:
        chunk.setDupType(result.getChunkAddress());
        break;
    case ChunkType::New:
        // A zero chunk answered New stays Zero, so it can still join a zero run; answered Dup, it
        // becomes a duplicate.
        if (chunk.getChunkType() != ChunkType::Zero) {
            chunk.setNewType();
        }
        break;
    default:
        throwInvalidChunkType(result.getChunkType());
    }
}

void DedupingModule::_handleNewChunk(Iterator chunk)
{
    if (chunk->getChunkType() != ChunkType::Zero) {
        chunk->setNewType();
    }
    _ctrl.checkRollback(chunk);
}

// Called on chunks leaving the stage, after their runs are settled, so a duplicate that was rolled
// back adds no mapping. Chunks without a source address are skipped, having nothing to map from.
void DedupingModule::_addTranslations(const FileJob::ChunkList& chunks)
{
    _getMutableEs().processCattWithoutLock([&chunks](Copy::ChunkAddressTranslationTable& table) {
        for (const ChunkInfo& chunk : chunks) {
            if (chunk.getChunkType() == ChunkType::Dup && !chunk.isCopyDup && chunk.copySrcChunkAddr.isAddressSet()) {
                table.addMapping(chunk.copySrcChunkAddr, chunk.getChunkAddress());
            }
        }
    });
}

} // namespace DedupAgent
