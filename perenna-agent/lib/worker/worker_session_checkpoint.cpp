// Checkpoints of a stream: drain the chain, checkpoint the stream on the server on a thread of its
// own, commit the answer on the session's loop, answer; and the queue of long operations that
// checkpoints share with suspensions.
#include <google/protobuf/text_format.h>

#include <iomanip>
#include <sstream>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "worker/worker_session_impl.h"
#include "zelmdedup-agent/copy/chunk_address_translation_table.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/parallel/performance_records.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Worker {

namespace {

using orvik::exception::DedupEngine::DedupException;

// The stage types of the runtime statistics, in the order they are logged.
constexpr int StatisticOrder[] = {0, 1, 2, 3, 4, 5, 7, 6, 8, 17, 9, 10, 11, 12, 13, 14, 16};

// The state file says WriteFlush exactly while the synced files are being renamed into the pool,
// so that a crash in between is finished by the next start.
void commitTranslationTable(Copy::ChunkAddressTranslationTable& table, const orvik::Path& root)
{
    using Machine = FileStateMachine::ChunkAddressTranslationTableStateMachine;
    using State = FileStateMachine::BasicFileState;
    const orvik::Path statePath = Copy::getCattFileStatePath(root);
    table.flushAndMoveUpdatedSet(
        [&] {
            ORVIK_LOG_INFO("Start doing flush done callback");
            Machine::EnterState(statePath, State::Write, State::WriteFlush);
        },
        [&] {
            ORVIK_LOG_INFO("Start doing move done callback");
            Machine::EnterState(statePath, State::WriteFlush, State::Write);
        });
}

} // namespace

void WorkerSession::_queueSequentialCommand(std::function<void()> command)
{
    _pImpl->sequentialCommands.push_back(std::move(command));
    if (_pImpl->sequentialCommands.size() == 1) {
        _pImpl->sequentialCommands.front()();
    }
}

void WorkerSession::_popNextCommand()
{
    auto& queue = _pImpl->sequentialCommands;
    if (queue.empty()) {
        return;
    }
    queue.pop_front();
    if (!queue.empty()) {
        queue.front()();
    }
}

void WorkerSession::_checkpointCb(Request& req, Response& resp)
{
    auto request = std::make_shared<RequestCmd::CheckPoint>(static_cast<RequestCmd::CheckPoint&>(req));
    auto response = std::make_shared<ResponseCmd::CheckPoint>(static_cast<ResponseCmd::CheckPoint&>(resp));
    _queueSequentialCommand([this, request, response] { _checkpointStartCb(*request, *response); });
}

void WorkerSession::_checkpointStartCb(RequestCmd::CheckPoint& req, ResponseCmd::CheckPoint& resp)
{
    impl& d = *_pImpl;
    std::exception_ptr eptr;
    try {
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::BeforeCheckpoint");
        _throwIfSessionErr();
        _beforeExecCommand(CMD_CHECKPOINT);
        if (!d.pStream) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
        }
        const std::string root = d.repoConst().getRootPath().str();
        if (req.rootPath != root) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter: cur_root_path[%s], req_root_path[%s]",
                        root.c_str(), req.rootPath.c_str());
        }
        if (_hasErr()) {
            ORVIK_THROW(DedupException, "stream has error, failed to do checkpoint.");
        }
        ORVIK_LOG_NOTICE("Start checkpoint: [%s], stream id[%u]", req.rootPath.c_str(),
                         static_cast<unsigned>(d.getStreamID()));
        if (d.st.state != WRITING) {
            ORVIK_THROW(DedupException, "bad status to checkpoint: stream id[%u]",
                        static_cast<unsigned>(d.getStreamID()));
        }
        if (_flush()) {
            _checkpointFlushDoneCb(nullptr);
        } else {
            d.st.flushDoneEvent.checkpoint = [this](std::exception_ptr e) { _checkpointFlushDoneCb(std::move(e)); };
        }
        return;
    } catch (...) {
        eptr = _commandError(false);
    }
    _doResponse(CMD_CHECKPOINT, eptr, resp);
    // A refused checkpoint must not hold back the commands queued behind it.
    _popNextCommand();
}

void WorkerSession::_checkpointFlushDoneCb(std::exception_ptr eptr)
{
    impl& d = *_pImpl;
    if (eptr) {
        _checkpointDoneCb(eptr);
        return;
    }
    d.cattCheckpointGuard.reset();
    d.cattCheckpointGuard.emplace(d.pEngineState);
    orvik::Util::InterruptPoint::setInterruptPoint("BeforeLaunchServerCheckpoint");
    d.launchServerCheckpoint([this](std::exception_ptr outcome) { _checkpointDoneCb(std::move(outcome)); });
}

// The answer and the lock's release come before the next command starts: a checkpoint queued
// behind takes the lock again and is answered after this one.
void WorkerSession::_checkpointDoneCb(std::exception_ptr outcome)
{
    bool next = true;
    try {
        next = _checkpointEndCb(outcome);
    } catch (...) {
        if (!outcome) {
            outcome = std::current_exception();
        }
    }
    ResponseCmd::CheckPoint response;
    _doResponse(CMD_CHECKPOINT, outcome, response);
    _pImpl->cattCheckpointGuard.reset();
    // A failed end still moves the queue on, so that the checkpoints queued behind see its error.
    if (next) {
        _pImpl->st.flushDoneEvent.checkpoint = nullptr;
        _popNextCommand();
    }
}

void WorkerSession::impl::launchServerCheckpoint(DoneCb cb)
{
    asyncCheckpointDone.callback = std::move(cb);
    asyncCheckpointDone.result = std::async(std::launch::async, [this] {
        const uint8_t streamId = getStreamID();
        ORVIK_LOG_INFO("server checkpoint with stream id[%u]", static_cast<unsigned>(streamId));
        std::exception_ptr eptr;
        try {
            Grpc::BackupApi api(getAuth(), nullptr);
            asyncCheckpointDone.response_ = api.checkpoint({streamId});
            orvik::Util::InterruptPoint::setInterruptPoint("AfterLaunchServerCheckpoint");
        } catch (const orvik::exception::Exception& e) {
            logException(e);
            eptr = std::current_exception();
        } catch (...) {
            eptr = std::current_exception();
        }
        asyncCheckpointDone.notifier->send(eptr);
    });
}

bool WorkerSession::_checkpointEndCb(std::exception_ptr eptr)
{
    impl& d = *_pImpl;
    if (isSessionDone()) {
        return false;
    }
    if (eptr) {
        ORVIK_LOG_INFO("error occurs, skip checkpoint");
    } else {
        d.commit();
    }
    switch (d.st.state) {
    case CANCEL:
        return false;
    case NOT_OPENED:
    case CLOSED:
        ORVIK_THROW(DedupException, "it's impossible that stream is NOT in checkpoint mode.");
    case WRITING:
        try {
            d.logRuntimeStatistics();
        } catch (const orvik::exception::Exception& e) {
            ORVIK_LOG_ERROR("failed to log speed of repo [%s], stream_id[%u] ", d.repoConst().getRootPath().c_str(),
                            static_cast<unsigned>(d.getStreamID()));
            logException(e);
        }
        break;
    }
    d.st.isDirty = false;
    return true;
}

void WorkerSession::impl::commit()
{
    auto& response = asyncCheckpointDone.response_;
    if (!response) {
        ORVIK_THROW(orvik::exception::Exception, "no checkpoint response for commit");
    }
    StreamState& stream = getStreamState();
    if (response->is_ignored()) {
        ORVIK_LOG_NOTICE("checkpoint not done, skip commit for stream [%s]", getStreamName().c_str());
        return;
    }
    const uint8_t streamId = stream.getStreamID();
    const DedupEngine::Grpc::Backup::Stream::Checkpoint_Response_CommitInfo* found = nullptr;
    for (const auto& info : response->commit_infos()) {
        if (info.stream_id() == streamId) {
            found = &info;
            break;
        }
    }
    if (found == nullptr) {
        std::string text;
        google::protobuf::TextFormat::PrintToString(*response, &text);
        ORVIK_THROW(orvik::exception::Exception, "stream id [%u] not found in response[%s].",
                    static_cast<unsigned>(streamId), text.c_str());
    }
    stream.setServerCommitBukID(found->commit_id(), true);
    // The checkpoint holds the table's write lock already.
    pEngineState->processCattWithoutLock(
        [&](Copy::ChunkAddressTranslationTable& table) { commitTranslationTable(table, repoConst().getRootPath()); });
    stream.checkpoint();
    stream.initializeCache();
    response.reset();
}

void WorkerSession::impl::logRuntimeStatistics()
{
    StreamState& stream = getStreamState();
    const auto speeds = Parallel::loadSpeed(pEngineState->repo().getRootPath(), stream.getStreamID());
    const Backup::StreamProgress& progress = stream.progress();
    uint64_t elapsed = pEngineState->getElapseMilliSeconds();
    if (elapsed == 0) {
        elapsed = 1;
    }
    std::ostringstream pools;
    pools << std::fixed << std::setprecision(1);
    for (const std::shared_ptr<Parallel::ThreadPool>& pool : tpools) {
        pools << pool->name() << "[";
        bool first = true;
        for (const uint64_t running : pool->getRunningMilliSeconds()) {
            pools << (first ? "" : ", ") << static_cast<double>(running) / static_cast<double>(elapsed) * 100 << "%";
            first = false;
        }
        pools << "], ";
    }
    std::string ratios;
    std::string rates;
    for (const int value : StatisticOrder) {
        const auto type = static_cast<ModuleType>(value);
        const auto found = speeds.find(type);
        const Parallel::ModuleSpeedInfo info = found == speeds.end() ? Parallel::ModuleSpeedInfo() : found->second;
        const std::string name = strModuleType(type);
        ratios += (ratios.empty() ? "" : ", ") + name + "[" + Parallel::strRatio(info) + "]";
        rates += (rates.empty() ? "" : ", ") + name + "[" + Parallel::strUnit(type, info.speed) + "/sec]";
    }
    ORVIK_LOG_INFO("[%s] [Change Block Size]:%lu bytes, [Transfer New Size]:%lu bytes", getStreamName().c_str(),
                   static_cast<unsigned long>(progress.getChangedBlockSize()),
                   static_cast<unsigned long>(progress.getTransferredSize()));
    ORVIK_LOG_INFO("[STREAM_RUNTIME_RATIO][%s] %s", getStreamName().c_str(), ratios.c_str());
    ORVIK_LOG_INFO("[STREAM_SPEED_INFO][%s] %s", getStreamName().c_str(), rates.c_str());
    ORVIK_LOG_INFO("[THREAD_POOL_RUNTIME_RATIO] %s", pools.str().c_str());
}

} // namespace DedupAgent::Worker
