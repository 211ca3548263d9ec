/*
 * Keeps the state that the streams of one agent worker share: the repository and its properties,
 * the speed writer allocator, the bucket extent cache, the stream ids in use and the first fatal
 * error. Construction readies the repository and sweeps old stream directories; streams then claim
 * an id and take a writer for it. A recorded error asks the sessions to stop through the callback,
 * and other threads meet it when they ask for a rethrow. The id map and the error have separate
 * locks.
 */
#include <filesystem>
#include <string_view>

#include "module/engine_state.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

uint64_t capabilitiesOf(const AgentRepoInfo& repoInfo)
{
    uint64_t cap = EngineState::CAP_ERR_CORRECT;
    if (repoInfo.isRepoCompressed()) {
        cap |= EngineState::CAP_COMPRESS;
    }
    if (repoInfo.isRepoEncrypted()) {
        cap |= EngineState::CAP_ENCRYPT;
    }
    return cap;
}

// Working directories of streams that ended with an earlier worker.
void removeStreamLeftovers(const orvik::Path& root)
{
    // Matches the name prefix that makeWorkingDirectory in stream_state.cpp gives a stream's
    // directory. The sweep has to come before this worker's own streams start, because their
    // directories would match as well.
    for (const auto& entry : std::filesystem::directory_iterator(root.str())) {
        if (std::string_view(entry.path().filename().native()).starts_with(EngineState::StreamTempPrefix)) {
            ORVIK_LOG_INFO("remove [%s]", entry.path().c_str());
            std::filesystem::remove_all(entry.path());
        }
    }
}

} // namespace

EngineState::EngineState(const orvik::Path& root, StreamOperationMode mode, orvik::AuthInfo::AuthType authType,
                         const std::function<void(bool)>& notifyAllSessionsToStop)
    : _repo(root), _mode(mode), _agentRepoInfo(AgentRepoInfo::_LoadRepoInfoWithHeader(root).first),
      _speedWriterAlloc(std::make_unique<Parallel::PerformanceWriterAllocator>(root, mode.backupMode, authType, true)),
      _bucketExtentSetQueryCache(std::make_shared<Copy::BucketExtentSetQueryCache>()),
      _notifyAllSessionsToStop(notifyAllSessionsToStop), _startTime(std::chrono::steady_clock::now())
{
    if (_mode.backupMode == BackupFileMode::Copy) {
        // Recovers what an earlier copy stream left behind before this one writes.
        FileStateMachine::ChunkAddressTranslationTableStateMachine::EnterState(Copy::getCattFileStatePath(root),
                                                                               FileStateMachine::BasicFileState::Ready,
                                                                               FileStateMachine::BasicFileState::Write);
        _repo.prepareDataWrite();
        catt_ = std::make_shared<Copy::ChunkAddressTranslationTable>(root);
    }
    // An agent-sourced repository has one write area and one state file, which its stream moves
    // from state to state, so a second stream would collide with the first.
    if (_agentRepoInfo.getDedupSource() == DedupEngine::DedupSource::Agent && !_mode.isSingleStream) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                    "DedupSource::Agent only supports single stream mode");
    }
    _cap = capabilitiesOf(_agentRepoInfo);
    removeStreamLeftovers(root);
}

EngineState::~EngineState() = default;

Parallel::PerformanceWriterPtr EngineState::allocSpeedWriter(uint8_t streamId)
{
    return _speedWriterAlloc->alloc(streamId);
}

void EngineState::releaseBeforeExit()
{
    _speedWriterAlloc->unlinkShmFile();
}

uint64_t EngineState::getElapseMilliSeconds() const
{
    const auto elapsed = std::chrono::steady_clock::now() - _startTime;
    // Rounds down to whole milliseconds: 1,999,999 ns gives 1.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000;
}

std::shared_ptr<Copy::BucketExtentSetQueryCache> EngineState::getBucketExtentQueryCache() const
{
    if (!_bucketExtentSetQueryCache) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                    "bucketExtentSetQueryCache is not initialized, check flow");
    }
    return _bucketExtentSetQueryCache;
}

// Empties the cache for all streams that share it, not just the one committing.
void EngineState::commitStream()
{
    getBucketExtentQueryCache()->clearCache();
}

bool EngineState::addStreamId(uint8_t id, const void* owner)
{
    const orvik::threads::MutexLock lock(_streamIdMapLock);
    // The owner's earlier entry goes first, so a stream that reconnects and is given the same id
    // again is not blocked by itself.
    std::erase_if(_streamIdMap, [owner](const auto& entry) { return entry.second == owner; });
    if (_streamIdMap.count(id) != 0) {
        return false;
    }
    ORVIK_LOG_INFO("Add Stream ID [%u][%p] into _streamIdMap", static_cast<unsigned>(id), owner);
    _streamIdMap.emplace(id, owner);
    return true;
}

void EngineState::removeStreamId(uint8_t id)
{
    const orvik::threads::MutexLock lock(_streamIdMapLock);
    ORVIK_LOG_INFO("Remove Stream ID [%u] from _streamIdMap", static_cast<unsigned>(id));
    _streamIdMap.erase(id);
}

// The first caller fixes the id and later callers must match it: after 7, another 7 passes and 8
// raises SessionExpired. The mismatch also becomes the global fatal error, so streams that passed
// are told to stop too.
void EngineState::checkConsistency(uint64_t id)
{
    try {
        std::call_once(initConsistencyIdFlag_, [this, id] { consistencyId_ = id; });
        orvik::Util::InterruptPoint::setInterruptPoint("CheckConsistency");
        if (*consistencyId_ != id) {
            ORVIK_THROW(orvik::exception::SessionExpired, "ID inconsistent [%lu] [%lu]", *consistencyId_, id);
        }
    } catch (...) {
        setGlobalFatalError(std::current_exception());
        throw;
    }
}

void EngineState::setGlobalFatalError(Parallel::ExceptionPtr eptr)
{
    {
        const orvik::threads::MutexLock lock(_eptrLock);
        if (_eptr) {
            ORVIK_LOG_ERROR("EngineState: Error already set, ignore new error");
            return;
        }
        _eptr = eptr;
    }
    // Called with _eptrLock released, so a session that reacts by calling
    // throwIfInGlobalFatalError does not block on it. The early return above means later errors do
    // not trigger it again.
    _notifyAllSessionsToStop(true);
}

void EngineState::throwIfInGlobalFatalError() const
{
    Parallel::ExceptionPtr eptr;
    {
        const orvik::threads::MutexLock lock(_eptrLock);
        eptr = _eptr;
    }
    if (eptr) {
        std::rethrow_exception(eptr);
    }
}

// Does nothing when there is no translation table, which the constructor creates in copy mode.
// Each call needs a matching unlockCattCheckpoint, since no guard object releases the lock on an
// exception.
void EngineState::lockForCattCheckpoint()
{
    if (catt_) {
        cattLock_.getWriteLock();
    }
}

void EngineState::unlockCattCheckpoint()
{
    if (catt_) {
        cattLock_.releaseWriteLock();
    }
}

} // namespace DedupAgent
