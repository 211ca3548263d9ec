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
    if (!source || *source == DedupSource::Server) {
        if (streamState.auth().getToken().empty()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "Error: auth dedupToken is empty");
        }
        _isDedup = repoInfo.isGlobalDedupSupported();
        _pDeduplicationStrategy = std::make_unique<ServerSourceDeduplication>(streamState, _isDedup);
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
    std::unique_ptr<FileJob> fileJob(static_cast<FileJob*>(job.release()));
    // Refuses a data job with neither chunks nor an end-of-file size.
    fileJob->getEndOffset();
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
    if (!_buffer.empty() && _cwFile) {
        _endRuns(emit, RunsEnd::Flush, -1, nullptr);
    }
    _answerAll(emit);
    _resetFile();
    _pDeduplicationStrategy->resetStrategyData(std::nullopt);
}

void DedupingModule::prepareResume()
{
    std::lock_guard lock(_lock);
    if (!_buffer.empty()) {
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

void DedupingModule::_resetFile()
{
    if (!_buffer.empty()) {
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
    if (job->getType() == JobType::Zero && job->count() < MinZeroRun) {
        job->convert();
    }
    const bool isEOF = job->isEOF();
    if (job->getType() == JobType::Data) {
        _take(job->exportChunk());
        if (isEOF) {
            _endRuns(emit, RunsEnd::FileEnd, job->getEOFSize(), nullptr);
        } else {
            _askFullWindows(emit);
        }
    } else {
        _endRuns(emit, RunsEnd::PassThrough, -1, std::move(job));
    }
    if (isEOF) {
        _answerAll(emit);
        _resetFile();
    }
}

void DedupingModule::_take(FileJob::ChunkList&& chunks)
{
    if (chunks.empty()) {
        return;
    }
    if (_unaskedCount == 0) {
        _unasked = chunks.begin();
    }
    _unaskedCount += chunks.size();
    _buffer.splice(_buffer.end(), chunks);
}

void DedupingModule::_askFullWindows(const funcPushJob& emit)
{
    while (_unaskedCount >= QueryMaxChunkNum) {
        _askNext();
        _answerBeyondOpen(emit);
    }
}

void DedupingModule::_askNext()
{
    const size_t count = std::min<size_t>(_unaskedCount, QueryMaxChunkNum);
    const Iterator begin = _unasked;
    const Iterator end = std::next(begin, static_cast<std::ptrdiff_t>(count));
    AskedWindow window;
    window.begin = begin;
    window.count = count;
    window.answer = _pDeduplicationStrategy->ask(_SS(), begin, end);
    window.runs = _runs;
    _asked.push_back(std::move(window));
    _unasked = end;
    _unaskedCount -= count;
}

void DedupingModule::_answerBeyondOpen(const funcPushJob& emit)
{
    while (_asked.size() > _pDeduplicationStrategy->answersLeftOpen()) {
        _answerOldest(emit);
    }
}

void DedupingModule::_answerAll(const funcPushJob& emit)
{
    while (!_asked.empty()) {
        _answerOldest(emit);
    }
}

void DedupingModule::_endRuns(const funcPushJob& emit, RunsEnd end, int64_t eofSize, std::unique_ptr<FileJob> next)
{
    // The chunks since the last end are asked about to the last one; its window ends them.
    const auto markLast = [&] {
        AskedWindow& last = _asked.back();
        last.end = end;
        last.eofSize = eofSize;
        if (next) {
            last.then.push_back(std::move(next));
        }
    };
    bool marked = false;
    if (_unaskedCount == 0 && !_asked.empty() && _asked.back().runs == _runs) {
        markLast();
        marked = true;
    }
    while (_unaskedCount > 0) {
        _askNext();
        if (_unaskedCount == 0) {
            markLast();
            marked = true;
        }
        _answerBeyondOpen(emit);
    }
    ++_runs;
    if (marked) {
        return;
    }
    if (!_asked.empty()) {
        // Nothing since the last end: what follows waits behind the earlier windows.
        if (end == RunsEnd::FileEnd) {
            next = std::make_unique<FileJob>(_cwFile, eofSize, FileJob::ChunkList());
        }
        if (next) {
            _asked.back().then.push_back(std::move(next));
        }
        return;
    }
    if (!_buffer.empty()) {
        // Every window is answered; the run held back ends here.
        _endHeldRun(end, next.get(), _buffer.end());
        _emitChunks(emit, _buffer.end(), eofSize);
    } else if (end == RunsEnd::FileEnd) {
        next = std::make_unique<FileJob>(_cwFile, eofSize, FileJob::ChunkList());
    }
    if (next) {
        std::unique_ptr<Job> out(std::move(next));
        emit(out, -1);
    }
}

void DedupingModule::_endHeldRun(RunsEnd end, const FileJob* next, Iterator at)
{
    if (end == RunsEnd::PassThrough && next != nullptr && _ctrl.checkTrailingZeroJob(*next)) {
        _ctrl.reset();
    } else {
        _ctrl.flushRollback(at);
    }
}

// The answers apply in file order: a run of duplicates goes on across windows. The run still open
// at a window's end is held back for the next window, unless the window ends the runs.
void DedupingModule::_answerOldest(const funcPushJob& emit)
{
    AskedWindow window = std::move(_asked.front());
    _asked.pop_front();
    Iterator p = _processDedupResults(window.answer.get(), window.begin, window.count);
    if (window.end) {
        _endHeldRun(*window.end, window.then.empty() ? nullptr : window.then.front().get(), p);
    } else {
        p = std::prev(p, _ctrl.leftCount());
    }
    _emitChunks(emit, p, window.end ? window.eofSize : -1);
    for (std::unique_ptr<FileJob>& next : window.then) {
        std::unique_ptr<Job> out(std::move(next));
        emit(out, -1);
    }
}

void DedupingModule::_emitChunks(const funcPushJob& emit, Iterator end, int64_t eofSize)
{
    FileJob::ChunkList done;
    done.splice(done.end(), _buffer, _buffer.begin(), end);
    _addTranslations(done);
    std::unique_ptr<Job> out = std::make_unique<FileJob>(_cwFile, eofSize, std::move(done));
    emit(out, -1);
}

Iterator DedupingModule::_processDedupResults(const std::vector<ChunkInfo>& results, Iterator p, size_t count)
{
    size_t taken = 0;
    for (size_t walked = 0; walked < count; ++p, ++walked) {
        ChunkInfo& chunk = *p;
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
            _ctrl.checkRollback(p);
            break;
        case ChunkType::Zero:
            if (_isDedup && answered) {
                _takeResult(chunk, results[taken++]);
                _ctrl.checkRollback(p);
            } else {
                _handleNewChunk(p);
            }
            break;
        case ChunkType::Dup:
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
    if (taken != results.size()) {
        ORVIK_THROW(DedupException, "dedup query results not consumed");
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
