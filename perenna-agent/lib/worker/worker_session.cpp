/*
 * Runs one stream's session on a thread of its own, which drives a private io_context. The
 * constructor starts that thread, init() waits a limited time for one client, and the client's
 * messages are then decoded by readReq() and passed to the registered callbacks. An error that is
 * answered also becomes the session's error and makes later commands fail in _beforeExecCommand().
 * endSession() cancels the work and reaches _stopSession() either directly or after the chain is
 * detached from the pools; _stopSession() closes the stream, stops the loop and reports the
 * session done. The destructor waits for the thread before the state it uses is released.
 */
#include "zelmdedup-agent/worker/worker_session.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <utility>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/utility"
#include "worker/stream_connect.h"
#include "worker/worker_session_impl.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Worker {

namespace {

using orvik::exception::DedupEngine::DedupException;
using orvik::exception::DedupEngine::InvalidStream;

// The loop of a session that failed to start its thread would never run; refusing it is better
// than a session that answers nothing.
std::future<void> startLoopThread(std::function<void()> loop)
{
    // With launch::async a thread that cannot be started makes this throw std::system_error, which
    // fails the session's constructor. The future also hands an exception that leaves the loop to
    // joinLoop().
    return std::async(std::launch::async, std::move(loop));
}

} // namespace

// One minute in steps of 10 ms.
constexpr int ChainIdleWaitSteps = 6000;

// Used where an answer must still go out although a side step, such as recording the error, fails.
void skip_exception(const std::function<void()>& f)
{
    try {
        f();
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore,
                                          "response error, skip setError exception");
    }
}

// Members are initialised in the order of their declaration, so pStreamIO has to be declared
// before the guard, the listener, the timer and the events that use it. The guard pIdleEvent keeps
// run() from returning while no handler is queued.
WorkerSession::impl::impl(const orvik::Path& socketPath, std::shared_ptr<EngineState> pEngineState,
                          const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools)
    : pStreamIO(std::make_shared<boost::asio::io_context>()), pEngineState(std::move(pEngineState)), tpools(tpools),
      pIdleEvent(std::make_unique<WorkGuard>(pStreamIO->get_executor())),
      pEndSessionNotifier(std::make_shared<Parallel::Notify>()), pSuspendNotifier(std::make_shared<Parallel::Notify>()),
      listener(socketPath.str(), pStreamIO), connectTimer(*pStreamIO), socketPath(socketPath),
      asyncCheckpointDone(pStreamIO.get()), asyncSuspendDone(pStreamIO.get())
{}

// The members go in reverse order, a checkpoint or suspend thread that still runs being awaited
// by its event's future; the loop thread is gone before.
WorkerSession::impl::~impl()
{
    // WorkerSession's destructor has already joined the loop; the second joinLoop() then finds no
    // valid future and only repeats the harmless steps.
    ORVIK_LOG_INFO("~WorkerSession()");
    joinLoop();
    if (pChain) {
        // A stopped chain's running jobs still use its stages and the stream state: they finish first.
        for (int waited = 0; !pChain->isIdle(); ++waited) {
            // Bounds the wait: 6000 sleeps of 10 ms are about 60 s, after which the destructor
            // goes on instead of hanging on a job that does not finish.
            if (waited == ChainIdleWaitSteps) {
                ORVIK_LOG_ERROR("job chain [%s] still has jobs, release it anyway", pChain->getName().c_str());
                break;
            }
            orvik::msleep(10);
        }
        pChain->release();
    }
}

// Can be called more than once, since get() leaves the future invalid. It must not run on the loop
// thread, which would then wait for its own end. A handler that is running when stop() is called
// finishes first; handlers still queued are not run.
void WorkerSession::impl::joinLoop()
{
    stopping.store(true);
    // The loop's own handlers may still drop the guard: it goes only once the thread is gone.
    pStreamIO->stop();
    if (streamThread.valid()) {
        // Exceptions are logged and not passed on, because the callers are destructors.
        try {
            streamThread.get();
        } catch (const orvik::exception::Exception& e) {
            logException(e);
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("stream's thread has error [%s]", e.what());
        }
    }
    pIdleEvent.reset();
}

// The handler captures `this`, so the event must stay at its address for as long as the notifier
// can fire.
AsyncDoneEvent::AsyncDoneEvent(boost::asio::io_context* io)
{
    notifier->initExcept(io, [this](std::exception_ptr eptr) { done(std::move(eptr)); });
}

// Finishes one background operation: waits for its future, picks the error to report and runs the
// callback once. An error passed in by the notifier takes precedence over one found in the future.
void AsyncDoneEvent::done(std::exception_ptr eptr)
{
    try {
        // A missing future is thrown inside the try, so the callback receives it as the
        // operation's error.
        if (!result.valid()) {
            ORVIK_THROW(orvik::exception::Exception, "future of event is not valid.");
        }
        // Moved to a local, so that `result` is free for the next operation before the callback
        // runs.
        std::future<void> finished = std::move(result);
        finished.get();
    } catch (...) {
        if (!eptr) {
            eptr = std::current_exception();
        }
    }
    // Without a callback nobody would learn the result, so this goes to the caller as an
    // exception.
    if (!callback) {
        ORVIK_THROW(orvik::exception::Exception, "no callback for event");
    }
    // The callback may start the next operation of this event, which sets a new one.
    const DoneCb finished = std::move(callback);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly. The call
    // below uses the local copy, which stays intact if the callback sets a new one.
    callback = nullptr;
    finished(eptr);
}

// Holds the engine's checkpoint lock for the guard's lifetime. The shared pointer keeps the engine
// state alive until the unlock, and if locking throws, the destructor does not run and nothing is
// unlocked.
CattCheckpointGuard::CattCheckpointGuard(std::shared_ptr<EngineState> es) : _es(std::move(es))
{
    _es->lockForCattCheckpoint();
}

CattCheckpointGuard::~CattCheckpointGuard()
{
    _es->unlockCattCheckpoint();
}

// Built from the published id alone, so log lines can use it before a stream exists. Id 7 gives
// "(id: 7)", and a negative id gives an empty string.
std::string WorkerSession::impl::getStreamName() const
{
    const int id = publishedStreamId.load();
    return id < 0 ? std::string() : "(id: " + std::to_string(id) + ")";
}

uint8_t WorkerSession::impl::getStreamID() const
{
    return getStreamState().getStreamID();
}

// The common gate to the stream: getStreamID(), repoConst(), getAuth() and publishStreamID() go
// through it and throw InvalidArgument as well while no stream is set.
StreamState& WorkerSession::impl::getStreamState() const
{
    if (!pStream) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    return *pStream;
}

const DedupEngine::RepositoryAgent& WorkerSession::impl::repoConst() const
{
    return getStreamState().ES().repo();
}

orvik::AuthInfo WorkerSession::impl::getAuth() const
{
    return getStreamState().auth();
}

// Turns hasStreamID() true, so it has to come after pStream is set; earlier it throws and
// publishes nothing.
void WorkerSession::impl::publishStreamID()
{
    publishedStreamId.store(getStreamState().getStreamID());
}

WorkerSession::WorkerSession(const orvik::Path& socketPath, std::shared_ptr<EngineState> pEngineState,
                             const std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools)
    : Session(false), _pImpl(std::make_unique<impl>(socketPath, std::move(pEngineState), tpools))
{
    // Both notifiers are bound to the session's io_context before its thread starts, so the loop
    // never runs with them half set up.
    _pImpl->pEndSessionNotifier->init(_pImpl->pStreamIO.get(), [this] { endSession(); });
    _pImpl->pSuspendNotifier->init(_pImpl->pStreamIO.get(), [this] { _suspendCb(); });
    // Last in the constructor, because _runLoop() uses _pImpl from the new thread at once.
    _pImpl->streamThread = startLoopThread([this] { _runLoop(); });
}

// Must run on a thread other than the session's own, since joinLoop() waits for that one.
WorkerSession::~WorkerSession()
{
    ORVIK_LOG_INFO("%s worker session destruct.", name().c_str());
    // A handler that still runs uses the state: the loop ends before the state goes.
    _pImpl->joinLoop();
    _pImpl.reset();
}

// An exception that leaves a handler ends the session like a failed receive, so that the session
// still reports done; the loop then runs on until the session stopped it.
void WorkerSession::_runLoop()
{
    // run() returns normally once the context is stopped or has no work left, and that ends the
    // loop. After an exception from a handler it may simply be called again, without a restart of
    // the context, so the handlers still queued are served.
    for (;;) {
        try {
            _pImpl->pStreamIO->run();
            break;
        } catch (const orvik::exception::Exception& e) {
            logException(e);
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("%s exception left the session loop: [%s]", name().c_str(), e.what());
        } catch (...) {
            ORVIK_LOG_ERROR("%s unknown exception left the session loop", name().c_str());
        }
        try {
            // endSession() may throw after it has set the state to CANCEL, and calling it again
            // would then return early. The handler below therefore goes straight to
            // _stopSession(), which checks only whether the session is done.
            endSession();
        } catch (...) {
            orvik::exception::handleException(orvik::exception::HandleType::Ignore, "failed to end the session");
            _stopSession();
        }
    }
    ::unlink(_pImpl->socketPath.c_str());
    ORVIK_LOG_INFO("worker stream thread exit [%s].", _pImpl->socketPath.c_str());
}

// Called while the loop thread is already running. The accept is started once and not renewed, so
// a session serves a single client.
void WorkerSession::init(std::unique_ptr<Parallel::Notify>&& sessionDoneNotify)
{
    // Built on the session's own context, so that its completion handlers run on the session's
    // thread.
    auto connection = std::make_unique<ASIO_SOCKET>(*_pImpl->pStreamIO);
    Session::init(_pImpl->pStreamIO, std::move(connection), std::move(sessionDoneNotify));
    // A client killed after it had the session created never connects: the session must still end
    // and count down, or the worker would wait for it for ever. Armed before the accept, whose
    // handler runs on the session's own thread and cancels it.
    const std::chrono::milliseconds patience = streamConnectTimeout();
    _pImpl->connectTimer.expires_after(patience);
    _pImpl->connectTimer.async_wait([this, patience](const boost::system::error_code& error) {
        // An error here means the timer was cancelled. The flag covers a timer that had already
        // expired, with this handler queued, when _handleAcceptCb() cancelled it: such a handler
        // still arrives without an error.
        if (error || _pImpl->clientConnected) {
            return;
        }
        ORVIK_LOG_ERROR("no client connected to [%s] within [%lld] ms, end the session", _pImpl->socketPath.c_str(),
                        static_cast<long long>(patience.count()));
        // The session is not ended here: the cancelled accept reports an error to
        // _handleAcceptCb(), which ends it, so a timeout and a failed accept share one path.
        _pImpl->listener.cancel();
    });
    _pImpl->listener.asyncAccept(socket(), [this](const boost::system::error_code& error) { _handleAcceptCb(error); });
}

void WorkerSession::_handleAcceptCb(const boost::system::error_code& error)
{
    // Set before the timer is cancelled, because a timeout handler that is already queued looks at
    // this flag.
    _pImpl->clientConnected = !error;
    _pImpl->connectTimer.cancel();
    try {
        if (error) {
            // Thrown rather than handled on the spot, so that a failed accept is logged and ended
            // like a failed Session::start().
            ORVIK_THROW(DedupException, "error: [%s]", error.message().c_str());
        }
        Session::start();
    } catch (const orvik::exception::Exception& e) {
        logException(e);
        endSession();
    } catch (...) {
        ORVIK_LOG_ERROR("[Server] session failed to start: unknown err, remove it from server sessions \n");
        endSession();
    }
}

// Looks at the published id and not at pStream, so the answer changes only when publishStreamID()
// has run.
bool WorkerSession::hasStreamID() const
{
    return _pImpl->publishedStreamId.load() >= 0;
}

uint8_t WorkerSession::getStreamID() const
{
    const int id = _pImpl->publishedStreamId.load();
    if (id < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    // Loses nothing: a value that is not negative was stored from a uint8_t, so it lies between 0
    // and 255.
    return static_cast<uint8_t>(id);
}

// Only sends the request; endSession() runs as the notifier's callback on the session's loop, not
// inside this call.
void WorkerSession::notifyToEnd()
{
    _pImpl->pEndSessionNotifier->send();
}

// Drops only the session's hold on pShmWriteData; the stream, the chain and the loop stay as they
// are.
void WorkerSession::releaseBeforeExit()
{
    _pImpl->st.pShmWriteData.reset();
}

// Works on its own progress object, so the substitutions below change the report and not the
// stream's counters. Throws InvalidArgument until an id is published.
Backup::StreamProgress WorkerSession::getStreamProgress() const
{
    if (!hasStreamID()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    Backup::StreamProgress progress(_pImpl->getStreamState().progress());
    // An empty list of modules has neither stage, so both substitutions then apply.
    const auto hasStage = [this](ModuleType type) {
        for (const ModuleProperties& properties : _pImpl->moduleProperties) {
            if (properties.type == type) {
                return true;
            }
        }
        return false;
    };
    // Without those stages every written byte counts as changed, every deduplicated one as
    // compressed.
    const bool noLastVersionDedup = !hasStage(ModuleType::LAST_VERSION_DEDUPING);
    const bool noCompression = !hasStage(ModuleType::COMPRESSING);
    // With neither stage, a record of 100 bytes written and 40 left after deduplication is
    // reported as 100 changed and 40 compressed. With a compression stage the measured compressed
    // size stays.
    const auto substitute = [&](Backup::Progress& record) {
        if (noLastVersionDedup) {
            record.manageChangedBlockSize() = record.getTotalWrittenSize();
        }
        if (noCompression) {
            record.manageCompressedDataSize() = record.getPostDedupedSize();
        }
    };
    // Applied to the stream's total and to each file record, so that both follow the same rule.
    substitute(progress);
    progress.forEachFileProgress(substitute);
    return progress;
}

// The rate limiter belongs to the stream, so a call before an id is published throws
// InvalidArgument and changes nothing.
void WorkerSession::changeUploadRate(const std::vector<orvik::TimeRate>& timeRates)
{
    if (!hasStreamID()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
    }
    _pImpl->getStreamState().getRateLimiter()->setTimeRates(timeRates);
}

std::string WorkerSession::name() const
{
    return _pImpl->getStreamName();
}

WorkerSession::SESSION_STATE WorkerSession::getState() const
{
    return _pImpl->st.state;
}

orvik::AuthInfo WorkerSession::getAuth() const
{
    return _pImpl->getAuth();
}

namespace {

// A caller can pass a request object that is already filled in; otherwise a default one is made.
// The object stays in the table and is used again for each command of this kind.
template <class Req, class Resp>
void registerOne(req_handlers& handlers, Command cmd, std::function<void(Request&, Response&)> callback,
                 std::shared_ptr<Req> request = nullptr)
{
    RequestHandler& handler = handlers[cmd];
    handler.req = request ? std::move(request) : std::make_shared<Req>();
    handler.resp = std::make_shared<Resp>();
    handler.execResp = std::move(callback);
    handler.mode = REQ_RESPONSE;
}

// The cast is unchecked, so Req must be the type registered for the command. The reference stays
// valid during the asynchronous read because the handler table also owns the object.
template <class Req> void readInto(MessageWrapper& mw, const req_ptr& request, async_cb cb)
{
    mw.asyncDeserialize(static_cast<Req&>(*request), std::move(cb));
}

} // namespace

void WorkerSession::registerReq(req_handlers& handlers)
{
    // Turns a member function into a callback that holds `this`; the table must therefore not be
    // used after the session is gone.
    const auto bind = [this](void (WorkerSession::*callback)(Request&, Response&)) {
        return [this, callback](Request& req, Response& resp) { (this->*callback)(req, resp); };
    };
    registerOne<RequestCmd::CheckConnectionAccept, ResponseCmd::CheckConnectionAccept>(
        handlers, CMD_CHECK_CONNECTION_ACCEPT, bind(&WorkerSession::_checkConnectionAcceptCb));
    registerOne<RequestCmd::OpenWorkerStream, ResponseCmd::OpenWorkerStream>(handlers, CMD_OPEN_WORKER_STREAM,
                                                                             bind(&WorkerSession::_openStreamCb));
    registerOne<RequestCmd::CloseWorkerStream, ResponseCmd::CloseWorkerStream>(handlers, CMD_CLOSE_WORKER_STREAM,
                                                                               bind(&WorkerSession::_closeStreamCb));
    registerOne<RequestCmd::Open, ResponseCmd::Open>(handlers, CMD_OPEN, bind(&WorkerSession::_openCb));
    auto writeShm = std::make_shared<RequestCmd::WriteShm>();
    // Set on an object made here, because registerOne() would otherwise create the request with
    // its default slot.
    writeShm->bufSlotId = -1;
    registerOne<RequestCmd::WriteShm, ResponseCmd::WriteShm>(handlers, CMD_WRITE_SHM, bind(&WorkerSession::_writeShmCb),
                                                             writeShm);
    registerOne<RequestCmd::WriteClone, ResponseCmd::WriteClone>(handlers, CMD_WRITE_CLONE,
                                                                 bind(&WorkerSession::_writeCloneCb));
    registerOne<RequestCmd::Close, ResponseCmd::Close>(handlers, CMD_CLOSE, bind(&WorkerSession::_closeCb));
    registerOne<RequestCmd::CheckPoint, ResponseCmd::CheckPoint>(handlers, CMD_CHECKPOINT,
                                                                 bind(&WorkerSession::_checkpointCb));
    registerOne<RequestCmd::GetStatistic, ResponseCmd::GetStatistic>(handlers, CMD_GET_STATISTIC,
                                                                     bind(&WorkerSession::_getStatisticCb));
    registerOne<RequestCmd::Read, ResponseCmd::Read>(handlers, CMD_READ, bind(&WorkerSession::_readCb));
}

// The cases mirror the entries of registerReq(), and a new command has to be added to both. A
// command without a case throws before its request pointer is used.
void WorkerSession::readReq(int cmd, async_cb cb, req_handlers& handlers)
{
    ORVIK_LOG_DEBUG("command[%s]", cmdToStr(cmd));
    const req_ptr request = handlers[cmd].req;
    switch (cmd) {
    case CMD_CHECK_CONNECTION_ACCEPT:
        return readInto<RequestCmd::CheckConnectionAccept>(*_mw, request, std::move(cb));
    case CMD_OPEN_WORKER_STREAM:
        return readInto<RequestCmd::OpenWorkerStream>(*_mw, request, std::move(cb));
    case CMD_CLOSE_WORKER_STREAM:
        return readInto<RequestCmd::CloseWorkerStream>(*_mw, request, std::move(cb));
    case CMD_OPEN:
        return readInto<RequestCmd::Open>(*_mw, request, std::move(cb));
    case CMD_WRITE_SHM:
        return readInto<RequestCmd::WriteShm>(*_mw, request, std::move(cb));
    case CMD_WRITE_CLONE:
        return readInto<RequestCmd::WriteClone>(*_mw, request, std::move(cb));
    case CMD_CLOSE:
        return readInto<RequestCmd::Close>(*_mw, request, std::move(cb));
    case CMD_CHECKPOINT:
        return readInto<RequestCmd::CheckPoint>(*_mw, request, std::move(cb));
    case CMD_GET_STATISTIC:
        return readInto<RequestCmd::GetStatistic>(*_mw, request, std::move(cb));
    case CMD_READ:
        return readInto<RequestCmd::Read>(*_mw, request, std::move(cb));
    default:
        ORVIK_THROW(DedupException, "[WorkerSession] illegal comand: [%s]", cmdToStr(cmd));
    }
}

// Runs no work of its own: the answer only tells whether the session would admit the command, so
// an engine failure or an earlier session error reaches the client here.
void WorkerSession::_checkConnectionAcceptCb(Request& /*req*/, Response& resp)
{
    auto& response = static_cast<ResponseCmd::CheckConnectionAccept&>(resp);
    ORVIK_LOG_INFO("[%s] Worker = check CONNECTION accepted", name().c_str());
    std::exception_ptr eptr;
    try {
        _beforeExecCommand(CMD_CHECK_CONNECTION_ACCEPT);
    } catch (const orvik::exception::Exception&) {
        eptr = std::current_exception();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("[WorkerSession] unknown err [%s]", e.what());
        eptr = Parallel::ExceptionPreserve::unknownEptr(e);
    }
    _doResponse(CMD_CHECK_CONNECTION_ACCEPT, eptr, response);
}

// The order decides which error a client sees: an engine-wide failure first, then the session's
// own error, then a session that is done, and last a command that does not fit the state. A stream
// that failed and then ended thus still reports the failure and not "already closed".
void WorkerSession::_beforeExecCommand(Command cmd)
{
    _pImpl->pEngineState->throwIfInGlobalFatalError();
    if (_hasErr()) {
        // Rethrows the stored exception itself, so its type and text reach the answer.
        std::rethrow_exception(_getErr());
    }
    if (isSessionDone()) {
        ORVIK_THROW(InvalidStream, "stream is already closed");
    }
    const WorkerStatus& st = _pImpl->st;
    // A checkpoint and a suspend count alike here: either one in progress sets the third value.
    checkCommandAdmitted(
        cmd, {st.state, static_cast<bool>(st.curOpenFile),
              static_cast<bool>(st.flushDoneEvent.checkpoint) || static_cast<bool>(st.flushDoneEvent.suspend),
              st.isReading});
}

// Returns false when the session is done and no answer may be written. Otherwise `err` is empty
// for success or holds the encoded error, and that error also becomes the session's.
bool WorkerSession::_prepareResponse(Command cmd, std::exception_ptr eptr, std::string& err)
{
    if (isSessionDone()) {
        ORVIK_LOG_ERROR("already disconnected, skip response [%s], exception[%s]", cmdToStr(cmd),
                        toResponseErr(eptr).c_str());
        return false;
    }
    err.clear();
    if (eptr) {
        // A failure to record the error is ignored, so that the client still gets its answer.
        skip_exception([&] { _setErr(eptr); });
        err = toResponseErr(eptr);
    }
    return true;
}

// Fills in the shared header before `write` runs, so nothing from the previous answer is left in
// these fields. If writing fails with an error of the model, the session ends, since its client
// can no longer be answered; other exceptions go to the caller.
void WorkerSession::_writeResponse(Command cmd, const std::function<void()>& write)
{
    _outhdr.cmd = cmd;
    _outhdr.isReq = false;
    _outhdr.lenRawPayLoad = 0;
    try {
        write();
    } catch (const orvik::exception::Disconnect& e) {
        ORVIK_LOG_ERROR("%s [%s] disconnect when responding[%s], err: [%s]", name().c_str(), name().c_str(),
                        cmdToStr(cmd), e.what());
        endSession();
    } catch (const orvik::exception::Exception& e) {
        logException(e);
        endSession();
    }
}

bool WorkerSession::_hasErr() const
{
    return _pImpl->st.err.has();
}

// The error is kept before a paused intake resumes, so a command held back meanwhile sees it.
void WorkerSession::_setErr(std::exception_ptr eptr)
{
    if (_pImpl->st.err.set(std::move(eptr))) {
        continueRecvCmdCB();
    }
}

std::exception_ptr WorkerSession::_getErr() const
{
    return _pImpl->st.err.get();
}

void WorkerSession::_clearErr()
{
    _pImpl->st.err.clear();
}

// Throws a general InvalidStream, unlike _beforeExecCommand(), which rethrows the original error.
void WorkerSession::_throwIfSessionErr() const
{
    if (_hasErr()) {
        ORVIK_THROW(InvalidStream, "worker process is already failed");
    }
}

// Resumes the intake only for a stream in WRITING that is not being suspended. In the other states
// the call does nothing, so callers need not check the state first.
void WorkerSession::continueRecvCmdCB()
{
    if (isSessionDone()) {
        return;
    }
    switch (_pImpl->st.state) {
    case NOT_OPENED:
        ORVIK_LOG_DEBUG("stream has not been opened, skip recv command.");
        return;
    case CANCEL:
    case CLOSED:
        ORVIK_LOG_DEBUG("stream has been closed, skip recv command.");
        return;
    case WRITING:
        if (_pImpl->st.flushDoneEvent.suspend) {
            ORVIK_LOG_DEBUG("stream is suspending, skip recv command.");
            return;
        }
        startRecieveCommand();
        return;
    }
}

// Reached from failed accepts, failed answers, escaped exceptions and notifyToEnd(), so it has to
// bear repeated calls. The first call moves the state to CANCEL; later ones return early, also
// while the teardown is still under way and the session is not yet done.
void WorkerSession::endSession()
{
    if (isSessionDone()) {
        ORVIK_LOG_INFO("session has been end. isSessionDone[%d]", 1);
        return;
    }
    const SESSION_STATE state = _pImpl->st.state;
    if (state == CANCEL || state == CLOSED) {
        ORVIK_LOG_INFO("session has been end. isSessionDone[%d]", 0);
        return;
    }
    if (state > CLOSED) {
        ORVIK_THROW(DedupException, "unknown state[%u]", static_cast<unsigned>(state));
    }
    orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::BeforeEndSession");
    // Set before any teardown step, so that a nested call returns at once and continueRecvCmdCB()
    // accepts no further command.
    _pImpl->st.state = CANCEL;
    _pImpl->stopping.store(true);
    // Before a client connected there is nothing to cancel.
    if (socket().is_open()) {
        stopSocket();
    }
    // Without a stream there is no stream id to stop retries for and no stream to detach, so the
    // session stops directly.
    if (!_pImpl->pStream) {
        ORVIK_LOG_INFO("Skip deleting not initialized session, maybe pipe socket connected by unknown client during "
                       "backing up in Windows.");
        _stopSession();
        return;
    }
    const uint8_t streamId = _pImpl->getStreamID();
    ORVIK_LOG_INFO("[%s] Stop gRPC retry: stream ID[%u]", name().c_str(), static_cast<unsigned>(streamId));
    // Server calls of this stream that wait to retry give up from now on.
    _pImpl->pGrpcRetryStopper = std::make_unique<orvik::RetryStopper>(streamId);
    // The chain is stopped before the pools are drained, as draining is meant for a chain that no
    // longer executes.
    if (_pImpl->pChain) {
        _pImpl->pChain->stopExecute();
    }
    for (const std::shared_ptr<Parallel::ThreadPool>& pool : _pImpl->tpools) {
        pool->drainStoppedChain(_pImpl->pChain);
    }
    ORVIK_LOG_INFO("End session. isSingleStream[%d]", _pImpl->pEngineState->isSingleStream() ? 1 : 0);
    _pImpl->logBeforeStreamStop();
    // A chain that was never attached has nothing to wait for.
    if (_pImpl->pEngineState->isSingleStream() || !_pImpl->st.isAttachTpool) {
        _stopSession();
        return;
    }
    // An attached chain must leave the pools first, so _stopSession() is not called here and the
    // session is not yet reported done.
    _pImpl->detachFromThreadPool();
}

// The last step of every ending, and harmless once the session is done. An error while closing is
// logged and does not hold back the notice to the worker.
void WorkerSession::_stopSession()
{
    if (isSessionDone()) {
        return;
    }
    try {
        // The stream is closed while the loop still stands; only then is the guard dropped and the
        // context stopped. If closing throws, both are skipped, and joinLoop() does them later.
        _pImpl->tryCloseStream();
        _pImpl->pIdleEvent.reset();
        _pImpl->pStreamIO->stop();
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_ERROR("failed to stop session, just notify session done");
        logException(e);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to stop session, just notify session done. err[%s]", e.what());
    }
    // Outside the try, so it is sent after a failed close too; a worker that waits for its
    // sessions would otherwise wait for ever.
    notifyProcessSessionDone();
}

} // namespace DedupAgent::Worker
