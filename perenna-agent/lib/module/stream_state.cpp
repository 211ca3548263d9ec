/*
 * Carries one backup stream from creation to cleanup. Construction makes a private working
 * directory, connects, settles a suspended file if there is one and opens the agent repository for
 * writing. Stages then add extents, samples and commit items; a flush writes the files behind them
 * and saves the commit, and a checkpoint has the state machine put it in place. Cleanup returns
 * the repository to Ready. For sources other than the agent, the repository steps return early.
 */
#include "module/stream_state.h"

#include <filesystem>

#include "module/engine_state.h"
#include "orvik/api_retry/retry_policy.h"
#include "orvik/dir_util.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/random.h"
#include "orvik/transfer_agent/rate_limiter.h"
#include "orvik/utility"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/repository/sample_index_file.h"
#include "zelmdedup-engine/repository/trash_bin.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::FileStateMachine::AgentFileState;
using DedupEngine::FileStateMachine::AgentStateMachine;
using orvik::exception::DedupEngine::DedupException;

constexpr const char* RandomNameCharacters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Ten characters out of 62 give 62^10, about 8.4e17, possible names.
constexpr size_t RandomNameLength = 10;
constexpr double InitialEstimatedRateRatio = 0.25;

// The prefix lets a later EngineState find and remove the directory if the stream never cleans it
// up. Clearing the path first means that even a repeated name starts empty.
orvik::Path makeWorkingDirectory(const orvik::Path& root)
{
    const std::string name =
        EngineState::StreamTempPrefix + orvik::randomString(RandomNameLength, RandomNameCharacters);
    orvik::Path path(root);
    path.join(name);
    ORVIK_LOG_INFO("prepare stream's repo path [%s]", path.c_str());
    std::filesystem::remove_all(path.str());
    return orvik::mkdirRecursive(root, name);
}

orvik::Path trashBinOf(const orvik::Path& dir)
{
    orvik::Path bin(dir);
    return bin.join("trashbin");
}

} // namespace

// If a step in the body throws, the destructor does not run, and the working directory is left for
// the sweep in EngineState's constructor.
StreamState::StreamState(EngineState& es, const orvik::AuthInfo& auth, CryptoKeyWrapPtr&& cryptoKeyWrap)
    : _es(es), _auth(auth), _streamRepoRoot(makeWorkingDirectory(es.repo().getRootPath())),
      _pCryptoKeyWrap(std::move(cryptoKeyWrap)),
      _pRateLimiter(std::make_shared<orvik::RateLimiter>(orvik::RateLimiter::UNLIMIT_RATE, InitialEstimatedRateRatio))
{
    DedupEngine::RepositoryAgent(_streamRepoRoot).prepareEmptyBackupTempDir();
    const CreateStreamReturnType record = _connect();
    if (record.suspendOffset) {
        // Restored here and not in _connect, so a stream that reconnects through autoResume keeps
        // the offset it has reached.
        _uploadOffset.store(*record.suspendOffset);
    }
    if (record.suspendFid) {
        _agentResume(record);
    }
    prepareWrite(record.suspendFid);
}

StreamState::~StreamState() = default;

bool StreamState::_isAgentSource() const
{
    return _es.agentRepoInfo().getDedupSource() == DedupEngine::DedupSource::Agent;
}

// The key stays owned by the wrap. Null means that there is no wrap or that it holds no plain key;
// getEncryptedCryptoKey follows the same rule.
const DedupEngine::Aes256CryptoKey* StreamState::getPlainCryptoKey() const
{
    return _pCryptoKeyWrap ? _pCryptoKeyWrap->plainKey.get() : nullptr;
}

const DedupEngine::EncryptedCryptoKey* StreamState::getEncryptedCryptoKey() const
{
    return _pCryptoKeyWrap ? _pCryptoKeyWrap->encryptedKey.get() : nullptr;
}

std::optional<uint64_t> StreamState::getCryptoKeyId() const
{
    return _pCryptoKeyWrap ? _pCryptoKeyWrap->cryptoKeyId : std::nullopt;
}

std::shared_ptr<orvik::RetryPolicy> StreamState::getRetryPolicy() const
{
    return orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(_auth.getAuthType(), orvik::exponential_retry_seconds,
                                                         _streamID);
}

// Each _connect builds a new context, so a reference obtained here must not be kept across
// autoResume.
const orvik::DedupResourceContext& StreamState::getDedupResourceContext() const
{
    if (!_context) {
        ORVIK_THROW(DedupException, "DedupResourceContext is not initialized");
    }
    return *_context;
}

uint32_t StreamState::getSampleRate() const
{
    if (!_pSampleIndex) {
        ORVIK_THROW(DedupException, "SampleIndex is not initialized");
    }
    return _pSampleIndex->refData().getSampleRate();
}

DedupEngine::SampleIndexRead StreamState::getSampleIndexRead() const
{
    if (!_pSampleIndex) {
        ORVIK_THROW(DedupException, "SampleIndex is not initialized");
    }
    return _pSampleIndex->getRead();
}

void StreamState::addExtentRefCount(const DedupEngine::ChunkMapRead& chunkMap)
{
    if (!_pExtentRefWrite) {
        ORVIK_THROW(DedupException, "ExtentRefWrite is not initialized");
    }
    _pExtentRefWrite->setChunkMap(_streamID, chunkMap);
}

void StreamState::addSample(uint32_t sampleRate, DedupEngine::SampleCandidateList& samples)
{
    if (!_pSampleIndexWrite) {
        ORVIK_THROW(DedupException, "SampleIndexWrite is not initialized");
    }
    _pSampleIndexWrite->addSample(sampleRate, samples);
}

// Collects the path only. A flush writes the set out and empties it, so an item added afterwards
// belongs to the next commit.
void StreamState::addCommitItem(const orvik::Path& path)
{
    _commitItemSet.emplace(DedupEngine::CommitType::Move, path);
}

// Rewrites the complete list in the write area on each call. The committed list, which
// initializeCache loads, changes only once flush has registered the file and the commit is carried
// out.
void StreamState::addOpenedFile(uint64_t fileId)
{
    if (!_isAgentSource()) {
        return;
    }
    _cachedFileIds.insert(fileId);
    DedupEngine::RepoCachedFiles(_es.repo().getDataWritePath()).save(_cachedFileIds);
}

void StreamState::initializeCache()
{
    if (!_isAgentSource()) {
        return;
    }
    if (!_pExtentRefWrite) {
        ORVIK_THROW(DedupException, "ExtentRefWrite is not initialized");
    }
    _pExtentRefWrite->begin(_streamID);
    _cachedFileIds = DedupEngine::RepoCachedFiles(_es.repo().getDataPath()).load();
    // Written even when nothing has changed, because flush registers this file as a commit item
    // whether or not addOpenedFile was called.
    DedupEngine::RepoCachedFiles(_es.repo().getDataWritePath()).save(_cachedFileIds);
}

// An unset source counts as present. For the agent source the cached list decides: with file ids 3
// and 5 cached, a reference to 5 gives true and one to 8 gives false.
bool StreamState::isLastVersionDedupDataExist(const OpenFile_Response& response) const
{
    const auto& source = _es.agentRepoInfo().getDedupSource();
    if (!source) {
        return true;
    }
    switch (*source) {
    case DedupEngine::DedupSource::None:
        return false;
    case DedupEngine::DedupSource::Server:
        return true;
    case DedupEngine::DedupSource::Agent:
        break;
    }
    if (!response.has_reference_file_id()) {
        ORVIK_THROW(DedupException, "reference file ID should not be nullopt in DedupSource::Agent");
    }
    return _cachedFileIds.count(response.reference_file_id()) != 0;
}

// The recorded id may repeat but not fall. With 10 recorded and 14 available, 9 throws, 12 passes
// only when checkBeforeCommit is false, and 14 passes either way.
void StreamState::setServerCommitBukID(uint64_t bukId, bool checkBeforeCommit)
{
    const uint64_t recorded = _serverCommitBukID.load();
    if (bukId < recorded) {
        ORVIK_THROW(DedupException, "response bucket ID smaller than local[%lu][%lu]", bukId, recorded);
    }
    const uint64_t avail = _availBukID.load();
    if (checkBeforeCommit && bukId < avail) {
        ORVIK_THROW(DedupException, "Invalid full checkpoint, server commit[%lu], availID[%lu]", bukId, avail);
    }
    _serverCommitBukID.store(bukId);
}

void StreamState::flush()
{
    // Applies to every dedup source, so it stands before the agent check.
    _es.commitStream();
    if (!_isAgentSource()) {
        return;
    }
    const DedupEngine::RepositoryAgent& repo = _es.repo();
    const orvik::Path dataWritePath = repo.getDataWritePath();
    if (!_pExtentRefWrite) {
        ORVIK_THROW(DedupException, "ExtentRefWrite is not initialized");
    }
    _pExtentRefWrite->end(_streamID);
    orvik::Path poolWrite(dataWritePath);
    poolWrite.join("Pool");
    for (const orvik::Path& path : _pExtentRefWrite->flush(true).getCommitFile(poolWrite)) {
        addCommitItem(path);
    }
    // Also covers the use of _pSampleIndex below, since prepareWrite creates the two together.
    if (!_pSampleIndexWrite) {
        ORVIK_THROW(DedupException, "SampleIndexWrite is not initialized");
    }
    _pSampleIndex->refData().flush({}, dataWritePath);
    addCommitItem(DedupEngine::getSamplePath(dataWritePath));
    // The pool control takes the new bucket id first, because the array saved next is read from
    // it.
    _pPoolCtrl->commit(_streamID, _availBukID.load());
    const DedupEngine::CommitBucketIdFile commitIds(dataWritePath);
    commitIds.save(_pPoolCtrl->getCommitIDArr());
    addCommitItem(commitIds.getFilePath());
    addCommitItem(DedupEngine::RepoCachedFiles(dataWritePath).getFilePath());
    // Saved last, so that the commit info names files that are already written. A later owner that
    // finds it may complete the commit from it.
    DedupEngine::SaveCommitInfo(repo, _commitItemSet);
    _commitItemSet.clear();
}

// Needs the Write state and returns to it, so the stream can go on writing afterwards.
void StreamState::checkpoint()
{
    if (!_isAgentSource()) {
        return;
    }
    const DedupEngine::RepositoryAgent& repo = _es.repo();
    const orvik::Path stateFile = repo.getFileStatePath();
    AgentStateMachine::EnterState(stateFile, AgentFileState::Write, AgentFileState::WriteFlush);
    AgentStateMachine::WriteFlush(repo, false);
    AgentStateMachine::EnterState(stateFile, AgentFileState::WriteFlush, AgentFileState::Write);
    const orvik::Path dataWritePath = repo.getDataWritePath();
    // _takeOverFlushedCommit reads this file's presence as a pending commit, so it is moved away
    // once the flush has been carried out.
    DedupEngine::moveToTrashBin(DedupEngine::getCommitFilePath(dataWritePath), true, 0, trashBinOf(dataWritePath), "");
}

// The private directory goes for every source. An agent repository must be in Write and passes
// through WriteClear to Ready, the state from which prepareWrite enters Write.
void StreamState::clearWorkingFile()
{
    ORVIK_LOG_INFO("Clean [%s]", _streamRepoRoot.c_str());
    DedupEngine::clearTrashBin(trashBinOf(DedupEngine::RepositoryAgent(_streamRepoRoot).getDataPath()));
    std::filesystem::remove_all(_streamRepoRoot.str());
    if (!_isAgentSource()) {
        return;
    }
    const DedupEngine::RepositoryAgent& repo = _es.repo();
    const orvik::Path stateFile = repo.getFileStatePath();
    AgentStateMachine::EnterState(stateFile, AgentFileState::Write, AgentFileState::WriteClear);
    AgentStateMachine::WriteClear(repo);
    AgentStateMachine::EnterState(stateFile, AgentFileState::WriteClear, AgentFileState::Ready);
}

} // namespace DedupAgent
