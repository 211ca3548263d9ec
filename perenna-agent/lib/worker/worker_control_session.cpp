/*
 * Serves the control commands of a worker, with a callback for each command. registerReq() puts a
 * request object, a response object and a callback into the handler table; readReq() decodes a
 * message into that request object, and the callback casts both objects back to their concrete
 * types. The callbacks do their work inside handle(), which sends either the filled response or
 * the error. A failure also stays in the session until another replaces it or clearErr() drops it,
 * as a later success leaves it in place.
 */
#include "worker/worker_control_session.h"

#include <pthread.h>
#include <unistd.h>

#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-agent/worker/worker_session_lib.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Worker {

namespace {

// The two objects stay in the table and serve every later command of this kind, so Req and Resp
// must be the types that readReq() and the callback cast to.
template <class Req, class Resp> void registerCommand(req_handlers& handlers, Command cmd, req_resp_cb exec)
{
    RequestHandler& handler = handlers[cmd];
    handler.req = std::make_shared<Req>();
    handler.resp = std::make_shared<Resp>();
    handler.execResp = std::move(exec);
    handler.mode = REQ_RESPONSE;
}

} // namespace

struct WorkerControlSession::impl {
    impl(const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools, WorkerControlHook hook)
        : tpools(tpools), hook(std::move(hook))
    {}

    // Only a reference is held, so collectStatistic() reads the list as it stands at the time of
    // the call.
    const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools;
    const WorkerControlHook hook;
    // The error of the last failed answer.
    std::exception_ptr err;
};

WorkerControlSession::WorkerControlSession(const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools,
                                           WorkerControlHook hook)
    : Session(true), _pImpl(std::make_unique<impl>(tpools, std::move(hook)))
{}

// Defined here because deleting the unique_ptr needs the complete impl type, which the header only
// declares.
WorkerControlSession::~WorkerControlSession() = default;

void WorkerControlSession::init(std::shared_ptr<boost::asio::io_context> io,
                                std::unique_ptr<Parallel::Notify>&& doneNotifier)
{
    // The socket is built before `io` is moved away; after the move the pointer would be null.
    auto connection = std::make_unique<ASIO_SOCKET>(*io);
    Session::init(std::move(io), std::move(connection), std::move(doneNotifier));
}

// The callbacks capture `this`, so the table must not be used after the session is gone.
void WorkerControlSession::registerReq(req_handlers& handlers)
{
    registerCommand<RequestCmd::CreateBackupSession, ResponseCmd::CreateBackupSession>(
        handlers, CMD_CREATE_BACKUP_SESSION,
        [this](Request& req, Response& resp) { createWorkerSessionCB(req, resp); });
    registerCommand<RequestCmd::BackupProgress, ResponseCmd::BackupProgress>(
        handlers, CMD_GET_BACKUP_PROGRESS, [this](Request& req, Response& resp) { getBackupProcessCB(req, resp); });
    registerCommand<RequestCmd::ChangeUploadRate, ResponseCmd::ChangeUploadRate>(
        handlers, CMD_CHANGE_UPLOAD_RATE, [this](Request& req, Response& resp) { changeUploadRateCB(req, resp); });
    registerCommand<RequestCmd::GetDebugStatistic, ResponseCmd::GetDebugStatistic>(
        handlers, CMD_GET_DEBUG_STATISTICS, [this](Request& req, Response& resp) { getDebugStatisticCB(req, resp); });
}

// The decoder gets a reference into the table's own request object, which outlives this function's
// local pointer while the read is pending. A new command needs a case here as well as an entry in
// registerReq().
void WorkerControlSession::readReq(int cmd, async_cb cb, req_handlers& handlers)
{
    ORVIK_LOG_DEBUG("command[%s]", cmdToStr(cmd));
    // Dereferenced only inside a case, so an unknown command reaches the throw without touching
    // the pointer.
    const req_ptr request = handlers[cmd].req;
    switch (cmd) {
    case CMD_CREATE_BACKUP_SESSION:
        _mw->asyncDeserialize(static_cast<RequestCmd::CreateBackupSession&>(*request), std::move(cb));
        return;
    case CMD_GET_BACKUP_PROGRESS:
        _mw->asyncDeserialize(static_cast<RequestCmd::BackupProgress&>(*request), std::move(cb));
        return;
    case CMD_CHANGE_UPLOAD_RATE:
        _mw->asyncDeserialize(static_cast<RequestCmd::ChangeUploadRate&>(*request), std::move(cb));
        return;
    case CMD_GET_DEBUG_STATISTICS:
        _mw->asyncDeserialize(static_cast<RequestCmd::GetDebugStatistic&>(*request), std::move(cb));
        return;
    default:
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "[WorkerControlSession] illegal command: [%d]", cmd);
    }
}

// The success answer is sent inside the try, so an exception from sending it is treated like one
// from `work`. The error answer is sent outside, and an exception there goes to the caller.
template <class T>
void WorkerControlSession::handle(Command cmd, T& resp, UnknownErrLog unknownErrLog, const std::function<void()>& work)
{
    std::exception_ptr eptr;
    try {
        work();
        doResponse(cmd, nullptr, resp);
        return;
    } catch (const orvik::exception::Exception& e) {
        logException(e);
        eptr = std::current_exception();
    } catch (const std::exception& e) {
        if (unknownErrLog == UnknownErrLog::Server) {
            ORVIK_LOG_ERROR("[Server] unknown err \n");
        } else {
            ORVIK_LOG_ERROR("[WorkerSession] unknown err[%s] \n", e.what());
        }
        // An exception outside the error model is converted first, so that the stored and the
        // answered error are the same object.
        eptr = Parallel::ExceptionPreserve::unknownEptr(e);
    }
    // Stored before the answer goes out, so the error is kept even if answering throws.
    setErr(eptr);
    doResponse(cmd, eptr, resp);
}

void WorkerControlSession::createWorkerSessionCB(Request& /*req*/, Response& resp)
{
    auto& response = static_cast<ResponseCmd::CreateBackupSession&>(resp);
    ORVIK_LOG_INFO("Create Worker Session [CreateBackupSession]");
    // The hook runs inside the work function, so its exception becomes the error answer instead of
    // leaving the callback.
    handle(CMD_CREATE_BACKUP_SESSION, response, UnknownErrLog::Server,
           [&] { response.sockPath = _pImpl->hook.createBackupSession().str(); });
}

void WorkerControlSession::getBackupProcessCB(Request& req, Response& resp)
{
    const auto& request = static_cast<RequestCmd::BackupProgress&>(req);
    auto& response = static_cast<ResponseCmd::BackupProgress&>(resp);
    handle(CMD_GET_BACKUP_PROGRESS, response, UnknownErrLog::WorkerSession, [&] {
        response.progress = orvik::fmt::to_string(_pImpl->hook.getStreamProgress(request.streamId).toJson());
    });
}

void WorkerControlSession::changeUploadRateCB(Request& req, Response& resp)
{
    const auto& request = static_cast<RequestCmd::ChangeUploadRate&>(req);
    auto& response = static_cast<ResponseCmd::ChangeUploadRate&>(resp);
    // The response has no field to fill; the answer without an error is the confirmation.
    handle(CMD_CHANGE_UPLOAD_RATE, response, UnknownErrLog::WorkerSession,
           [&] { _pImpl->hook.changeUploadRate(request.streamId, request.timeRates); });
}

void WorkerControlSession::getDebugStatisticCB(Request& /*req*/, Response& resp)
{
    auto& response = static_cast<ResponseCmd::GetDebugStatistic&>(resp);
    ORVIK_LOG_DEBUG("Worker Session [GetDebugStatistic]");
    handle(CMD_GET_DEBUG_STATISTICS, response, UnknownErrLog::Server, [&] { response.stages = collectStatistic(); });
}

// Regroups the figures from pool by pool to stream by stream. Two pools that each report one
// statistic for stream "a" give one map entry "a" with two stages, in the order of the pool list.
StageStatisticMap WorkerControlSession::collectStatistic() const
{
    StageStatisticMap stages;
    for (const std::shared_ptr<Parallel::ThreadPool>& pool : _pImpl->tpools) {
        for (const Parallel::ThreadPool::Statistic& statistic : pool->info()) {
            StageStatistic entry;
            entry.stageName = pool->name();
            entry.jobCountInQueue = statistic.jobCountInQueue;
            entry.isMemFull = statistic.isMemFull;
            entry.moduleStatus = statistic.moduleStatus;
            entry.busyWorkerCounts = statistic.busyWorkerCounts;
            entry.workingCount = statistic.workingCount;
            entry.hasJob = statistic.hasJob;
            entry.nextStageFull = statistic.nextStageFull;
            // The first statistic of a stream creates its list.
            stages[statistic.streamName].push_back(std::move(entry));
        }
    }
    return stages;
}

// Does nothing once the session is done, so a repeated call sends no second notice.
void WorkerControlSession::endSession()
{
    if (isSessionDone()) {
        ORVIK_LOG_INFO("Session has already ended; skipping endSession()");
        return;
    }
    ORVIK_LOG_DEBUG("end worker control session");
    notifyProcessSessionDone();
}

// Replaces an earlier error; a null pointer leaves the session without one.
void WorkerControlSession::setErr(std::exception_ptr eptr)
{
    _pImpl->err = std::move(eptr);
}

bool WorkerControlSession::hasErr() const
{
    return static_cast<bool>(_pImpl->err);
}

std::exception_ptr WorkerControlSession::getErr() const
{
    return _pImpl->err;
}

void WorkerControlSession::clearErr()
{
    _pImpl->err = nullptr;
}

} // namespace DedupAgent::Worker
