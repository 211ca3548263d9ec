// Binding a stream to the backup server and bringing its agent cache repository into a writable state.
#include <filesystem>

#include "module/engine_state.h"
#include "module/stream_state.h"
#include "orvik/capabilities.h"
#include "orvik/dir_util.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "zelmdedup-agent/rebuild/agent_repository_rebuilder.h"
#include "zelmdedup-agent/suspend_resume/checkpoint_resumer.h"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/trash_bin.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

namespace {

using DedupEngine::FileStateMachine::AgentFileState;
using DedupEngine::FileStateMachine::AgentStateMachine;
using orvik::exception::DedupEngine::DedupException;
namespace Task = DedupEngine::Grpc::Backup::Task;

constexpr uint32_t MaxAgentSampleHashes = 0x800000;

// Joins onto a copy, because join changes the path it is called on.
orvik::Path under(const orvik::Path& dir, const char* name)
{
    orvik::Path path(dir);
    return path.join(name);
}

} // namespace

// Runs for the first connection and again from autoResume, so it overwrites what the previous
// session left in the members. The session is opened before the stream is created, and the stream
// id is claimed in the engine state before a writer is allocated for it. The record is returned
// for its suspend fields, which the caller acts on.
StreamState::CreateStreamReturnType StreamState::_connect()
{
    const bool isEncrypted = _es.agentRepoInfo().isRepoEncrypted();
    // An encrypted repository takes a plain vault key only; anything else is refused before the
    // server hears of the stream.
    if (isEncrypted) {
        if (!_pCryptoKeyWrap) {
            ORVIK_THROW(DedupException, "No crypto key provided");
        }
        _pCryptoKeyWrap->checkVaultKey();
    }
    std::optional<std::string> encryptedKey;
    if (_pCryptoKeyWrap && _pCryptoKeyWrap->encryptedKey) {
        encryptedKey = _pCryptoKeyWrap->encryptedKey->str();
    }
    const std::string& uuid = _es.agentRepoInfo().getRepoUuid();

    const Grpc::BackupApi::ConnectServer_Response answer =
        Grpc::BackupApi(_auth, nullptr)
            .connectServer(uuid, encryptedKey, orvik::CapabilitiesConfig::GetCapabilitiesCheckInfo());
    if (answer.has_target_info()) {
        _targetInfo = orvik::TargetInfo{answer.target_info().target_type(), answer.target_info().target_id()};
    }
    _context = std::make_unique<orvik::DedupResourceContext>(
        _auth.getAccountId(),
        answer.has_server_repository_id() ? std::optional<uint64_t>(answer.server_repository_id()) : std::nullopt);
    _sessID = answer.session_id();
    _swiftThreadCount = answer.swift_thread_num();
    _connectionConfigId =
        answer.has_connection_config_id() ? std::optional<uint64_t>(answer.connection_config_id()) : std::nullopt;
    if (_es.getBackupFileMode() == BackupFileMode::Copy) {
        // The job id is preferred, and the session id stands in when the answer has none. With job
        // 7 and session 41, the worker's streams must agree on 7.
        _es.checkConsistency(answer.has_job_id() ? answer.job_id() : answer.session_id());
    }
    if (isEncrypted) {
        // Stored before createStream, which is given the id through getCryptoKeyId. The wrap is
        // then checked again with the id in place.
        _pCryptoKeyWrap->cryptoKeyId =
            answer.has_data_key_id() ? std::optional<uint64_t>(answer.data_key_id()) : std::nullopt;
        _pCryptoKeyWrap->checkVaultKey();
    }

    const CreateStreamReturnType record = Grpc::BackupApi(_auth, nullptr).createStream(uuid, getCryptoKeyId());
    insertOrWaitForStreamIdRelease(record.streamId, StreamIdWaitSeconds, _es);
    _streamID = record.streamId;
    _availBukID.store(record.availBucketId);
    _seqID = record.sequenceId;
    _resumed = record.resumed;
    // Starts again from zero, because setServerCommitBukID refuses a bucket id below the recorded
    // one.
    _serverCommitBukID.store(0);
    _speedWriter = _es.allocSpeedWriter(_streamID);
    return record;
}

void StreamState::insertOrWaitForStreamIdRelease(uint8_t streamId, uint32_t timeoutSeconds, EngineState& es)
{
    // Widened to 64 bits before multiplying. A timeout of 10 s with a pause of 500 ms would give
    // 20 attempts; a timeout of 0 gives none and goes straight to the exception.
    const uint64_t attempts = static_cast<uint64_t>(timeoutSeconds) * 1000 / StreamIdRetryMilliseconds;
    for (uint64_t attempt = 0; attempt < attempts; ++attempt) {
        if (es.addStreamId(streamId, this)) {
            return;
        }
        orvik::msleep(StreamIdRetryMilliseconds);
    }
    ORVIK_THROW(orvik::exception::Exception,
                "Stream ID still exists after waiting for [%u] seconds, cannot start stream with duplicate Stream "
                "ID[%u]",
                timeoutSeconds, static_cast<unsigned>(streamId));
}

// Reconnects a stream that was already writing. The checkpoint has to precede prepareWrite, which
// enters Write from Ready and so rolls back a Write state that is still open; a flushed commit
// would be lost with it.
void StreamState::autoResume()
{
    const CreateStreamReturnType record = _connect();
    checkpoint();
    prepareWrite(record.suspendFid);
}

// Settles what an interrupted backup left in the agent repository before prepareWrite opens it. A
// rebuild replaces the whole procedure. Otherwise the repository is brought to Write, the resumer
// collects commit items, and a non-empty set is saved and checkpointed at once, ahead of the
// rollback in prepareWrite.
void StreamState::_agentResume(const CreateStreamReturnType& record)
{
    if (!_isAgentSource()) {
        return;
    }
    if (!_targetInfo) {
        ORVIK_THROW(DedupException, "TargetInfo is not provided by server");
    }
    Grpc::BackupApi api(_auth, nullptr);
    api.setTargetInfo(*_targetInfo);
    // Only Rebuild is acted on here; prepareWrite determines the action anew and can carry out a
    // Compact.
    if (api.getAgentAction({}).agent_action() == Task::Rebuild) {
        _doAgentAction(Task::Rebuild, record.suspendFid);
        return;
    }
    const DedupEngine::RepositoryAgent repo(_es.repo().getRootPath());
    // Read before TakeOwnership, after which the caller is the owner and the earlier ownership can
    // no longer be seen.
    const bool ownedByAnother = !AgentStateMachine::LoadFileStateInfo(repo.getFileStatePath()).isOwnedByCaller();
    const AgentFileState recorded = AgentStateMachine::TakeOwnership(repo.getFileStatePath());
    // Three cases: a state other than Write is moved to Write, a Write state of another owner may
    // hold a flushed commit to settle, and a Write state of this owner carries on unchanged.
    if (recorded != AgentFileState::Write) {
        AgentStateMachine::EnterState(repo.getFileStatePath(), AgentFileState::Ready, AgentFileState::Write);
        repo.prepareDataWrite();
    } else if (ownedByAnother) {
        _takeOverFlushedCommit(repo, record);
    }
    const DedupEngine::CommitSet items = _agentResumeCheckpoint(record);
    if (items.empty()) {
        ORVIK_LOG_INFO("No commit item during resume checkpoint");
        return;
    }
    DedupEngine::SaveCommitInfo(repo, items);
    checkpoint();
    ORVIK_LOG_INFO("resume checkpoint done.");
}

// A dead owner that had flushed a commit left it whole in the write area, and the server holds
// what it names when it makes this stream's buckets available from its end on (it may even have
// answered the checkpoint): the commit is completed as its owner would have, so that nothing it
// left is missing from the resume's commit. A commit beyond what the server holds, or one that
// cannot be read, is rolled back with the rest of the dead owner's write area.
void StreamState::_takeOverFlushedCommit(const DedupEngine::RepositoryAgent& repo, const CreateStreamReturnType& record)
{
    const orvik::Path dataWritePath = repo.getDataWritePath();
    // With no commit file there is nothing to complete, and the repository stays in Write as
    // found. The two paths further down end in Write as well, which the resume checkpoint in
    // _agentResume builds on.
    if (!DedupEngine::getCommitFilePath(dataWritePath).exists()) {
        return;
    }
    bool held = false;
    try {
        // Called only for its exception: a commit that cannot be read leaves held false and leads
        // to the rollback.
        DedupEngine::LoadCommitInfo(repo);
        // Compares this stream's own entry. A commit up to bucket 12 is held when the server's
        // available bucket is 12 or 15, and rolled back when it is 10.
        held = DedupEngine::CommitBucketIdFile(dataWritePath).load()[record.streamId] <= record.availBucketId;
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_WARNING("unreadable commit of the previous writer: %s", e.what());
    }
    if (held) {
        ORVIK_LOG_INFO("complete the commit the previous writer flushed");
        checkpoint();
        return;
    }
    ORVIK_LOG_INFO("roll back the commit the previous writer flushed beyond the server's [%lu]", record.availBucketId);
    // From Ready the state machine rolls the Write state back before it enters Write again.
    AgentStateMachine::EnterState(repo.getFileStatePath(), AgentFileState::Ready, AgentFileState::Write);
    repo.prepareDataWrite();
}

DedupEngine::CommitSet StreamState::_agentResumeCheckpoint(const CreateStreamReturnType& record)
{
    if (!record.suspendFid) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "resume checkpoint needs the suspended file id");
    }
    const DedupEngine::RepositoryAgent repo(_es.repo().getRootPath());
    const orvik::Path dataWritePath = repo.getDataWritePath();
    const orvik::Path cacheDir = under(dataWritePath, "io_helper_cache");
    // The old cache directory is moved away and an empty one made, so the on-demand helper does
    // not start among files of an earlier run.
    DedupEngine::moveToTrashBin(cacheDir, true, 0, dataWritePath, "");
    orvik::mkdirRecursive(dataWritePath, "io_helper_cache");
    // Loaded from the data path, so it starts from the committed bucket ids and not from those in
    // the write area.
    const DedupEngine::PoolControl poolControl(repo, _sessID,
                                               DedupEngine::CommitBucketIdFile(repo.getDataPath()).load());
    const auto ioHelper = DedupEngine::IoHelper::factory(_auth, cacheDir, DedupEngine::IoHelper::Mode::OnDemand,
                                                         getDedupResourceContext());
    return CheckpointResumer(repo, poolControl, ioHelper).resume(record.suspendCommitIdRange, *record.suspendFid);
}

// Opens the agent repository for writing and builds the objects that SamplingModule and flush rely
// on. For other dedup sources it creates none of them, and accessors such as getSampleRate throw
// while they are missing.
void StreamState::prepareWrite(const std::optional<uint64_t>& suspendFid)
{
    if (!_isAgentSource()) {
        return;
    }
    if (suspendFid) {
        ORVIK_LOG_INFO("prepare with resumed file ID: %lu", *suspendFid);
    }
    if (!_targetInfo) {
        ORVIK_THROW(DedupException, "TargetInfo is nullopt.");
    }
    const DedupEngine::RepositoryAgent& repo = _es.repo();
    // An interrupted rebuild is finished first, then the action due now is carried out. Both come
    // before the repository enters Write, so the pool control and indexes below load the rebuilt
    // data.
    finishInterruptedRebuild(repo);
    _doAgentAction(getAgentAction(repo, _auth, *_targetInfo, suspendFid), suspendFid);
    AgentStateMachine::EnterState(repo.getFileStatePath(), AgentFileState::Ready, AgentFileState::Write);
    repo.prepareDataWrite();
    const orvik::Path dataPath = repo.getDataPath();
    const orvik::Path dataWritePath = repo.getDataWritePath();
    _pPoolCtrl =
        std::make_shared<DedupEngine::PoolControl>(repo, _sessID, DedupEngine::CommitBucketIdFile(dataPath).load());
    _pExtentRefWrite =
        std::make_unique<DedupEngine::ExtentRefWrite>(under(dataPath, "Pool"), under(dataWritePath, "Pool"), false);
    // The old writer was built on the old index, so it goes before that index is replaced.
    _pSampleIndexWrite.reset();
    _pSampleIndex = std::make_unique<DedupEngine::SampleIndex>(dataPath, MaxAgentSampleHashes);
    _pSampleIndexWrite = std::make_unique<DedupEngine::SampleIndexWrite>(*_pSampleIndex);
    initializeCache();
}

// The server is notified only after a rebuild has returned, so one that throws is not reported as
// done. With None there is nothing to report.
void StreamState::_doAgentAction(AgentAction action, const std::optional<uint64_t>& suspendFid)
{
    if (!_targetInfo) {
        ORVIK_THROW(DedupException, "TargetInfo is not provided by server");
    }
    const DedupEngine::RepositoryAgent& repo = _es.repo();
    switch (action) {
    case Task::Rebuild:
        ORVIK_LOG_INFO("Start corruption rebuild");
        AgentRepositoryRebuilder(repo, _auth, *_targetInfo)
            .rebuild<CorruptionDataRebuilder>(AgentFileState::Ready, suspendFid);
        break;
    case Task::Compact:
        ORVIK_LOG_INFO("Start compact rebuild");
        AgentRepositoryRebuilder(repo, _auth, *_targetInfo)
            .rebuild<CompactDataRebuilder>(AgentFileState::Ready, suspendFid);
        break;
    case Task::None:
        return;
    // Protobuf adds these two values to the generated enum as range markers; they are not actions.
    case Task::AgentAction_INT_MIN_SENTINEL_DO_NOT_USE_:
    case Task::AgentAction_INT_MAX_SENTINEL_DO_NOT_USE_:
        ORVIK_THROW(DedupException, "Invalid AgentAction");
    default:
        break;
    }
    Grpc::BackupApi api(_auth, nullptr);
    api.setTargetInfo(*_targetInfo);
    api.notifyAgentActionDone(action);
}

} // namespace DedupAgent
