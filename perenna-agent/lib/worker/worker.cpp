/*
 * Runs the backup worker: control sessions ask it for streams, and each stream becomes a
 * WorkerSession fed through thread pools shared by all streams. The pools are made with the first
 * stream, one per stage. Ended sessions, pool errors, signals and fatal engine errors all come
 * back as handlers on the server's io_context. The stream count decides the lifetime: once a
 * session ends and no stream is left, the process exits. Exits go through stopProcess(), which
 * skips destructors, so whatever must be released is released there explicitly.
 */
#include "zelmdedup-agent/worker/worker.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <utility>

#include "module/engine_state.h"
#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "worker/stage_list.h"
#include "worker/worker_control_session.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/util/config.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Worker {

namespace {

constexpr uint32_t DefaultStopProxyWaitSeconds = 300;

// Yields null for a null session as well as for one of another type, so callers check the result
// before using it.
WorkerSession* asWorkerSession(const std::shared_ptr<Session>& session)
{
    return dynamic_cast<WorkerSession*>(session.get());
}

} // namespace

// Takes a stored exception, since errors of the stage threads arrive here by pointer and are not
// in flight. The pointer must not be null, as rethrow_exception requires.
void log_err(std::exception_ptr eptr)
{
    try {
        std::rethrow_exception(eptr);
    } catch (const orvik::exception::Exception& e) {
        logException(e);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("unknown err[%s]", e.what());
    } catch (...) {
        ORVIK_LOG_ERROR("unknown err");
    }
}

struct Worker::impl {
    impl(boost::asio::io_context& io, const orvik::Path& root, std::string controlSockFile,
         std::string streamSockfilePrefix, orvik::AuthInfo::AuthType authType)
        : signals(io, SIGTERM, SIGINT), stopProcessTimer(io), repoRoot(root),
          controlSockFile(std::move(controlSockFile)), streamSockfilePrefix(std::move(streamSockfilePrefix)),
          authType(authType)
    {}

    // The engine state is set in the body of the Worker constructor, after this object is built; a
    // call before that throws instead of dereferencing null.
    const DedupEngine::Repository& getConstRepo() const
    {
        if (!pEngineState) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "bad parameter");
        }
        return pEngineState->repo();
    }

    void stopThreadPools()
    {
        for (const std::shared_ptr<Parallel::ThreadPool>& pool : tpools) {
            pool->stop();
        }
    }

    // Both this and the timer below are bound to the io_context that the Server base owns. Members
    // of the derived class are destroyed before the base, so the context outlives them.
    boost::asio::signal_set signals;
    boost::asio::steady_timer stopProcessTimer;
    const orvik::Path repoRoot;
    // Counts stream sessions, not control sessions. addStream() raises it; either
    // beforeSessionRemove() or removeStreamIfAddFailed() lowers it again, once per stream.
    int32_t streamCounts = 0;
    // Set at the first attempt and not reset, so a single-stream worker refuses a second stream
    // even after the first has ended or failed.
    bool isStreamCreated = false;
    bool stopTimerStarted = false;
    std::vector<std::shared_ptr<Parallel::ThreadPool>> tpools;
    std::shared_ptr<EngineState> pEngineState;
    const std::string controlSockFile;
    const std::string streamSockfilePrefix;
    const orvik::AuthInfo::AuthType authType;
};

Worker::Worker(const std::string& controlSockfile, const std::string& streamSockfilePrefix, const orvik::Path& root,
               StreamOperationMode mode, orvik::AuthInfo::AuthType authType)
    : Server(controlSockfile),
      _pImpl(std::make_unique<impl>(*getIO(), root, controlSockfile, streamSockfilePrefix, authType))
{
    // The engine latches its fatal error on whatever thread found it; the sessions are walked on
    // this worker's own thread.
    const std::shared_ptr<boost::asio::io_context> io = getIO();
    // The callback holds its own reference to the io_context, because it may be called on an
    // engine thread. Only the posted handler touches the worker, and it runs where the context is
    // run.
    _pImpl->pEngineState = std::make_shared<EngineState>(root, mode, authType, [this, io](bool isCriticalError) {
        boost::asio::post(*io, [this, isCriticalError] { _notifyAllSessionsToStop(isCriticalError); });
    });
    orvik::Util::InterruptPoint::setInterruptPoint("WorkerLaunch_ConstructWorker");
    // One wait is enough, since a delivered signal ends the process. signal_set queues signals
    // caught since its construction, so a SIGTERM that arrives while the engine state is being
    // built is not lost but handled once run() starts.
    _pImpl->signals.async_wait(
        [this](const boost::system::error_code& error, int signum) { sigHandler(error, signum); });
}

// Stops the pools before dropping the sessions that were handed them. The sessions go here and not
// in the base destructor, because their callbacks refer to this Worker.
Worker::~Worker()
{
    _pImpl->stopThreadPools();
    releaseAllSessions();
}

std::shared_ptr<Session> Worker::createControlSession(uint64_t sessionId)
{
    ORVIK_LOG_DEBUG("create control session");
    WorkerControlHook hook;
    hook.createBackupSession = [this] { return createBackupSession(); };
    hook.getRepo = [this]() -> const DedupEngine::Repository& { return _pImpl->getConstRepo(); };
    hook.getStreamProgress = [this](uint8_t streamId) { return getStreamProgress(streamId); };
    hook.changeUploadRate = [this](uint8_t streamId, const std::vector<orvik::TimeRate>& timeRates) {
        changeUploadRate(streamId, timeRates);
    };
    auto session = std::make_shared<WorkerControlSession>(_pImpl->tpools, std::move(hook));
    auto done = std::make_unique<Parallel::Notify>();
    // Captures the id and not the session: the session is handed this notification, and a shared
    // pointer inside it would keep the session alive through itself.
    done->init(getIO().get(), [this, sessionId] { sessionDoneCB(SessionType::Controller, sessionId); });
    session->init(getIO(), std::move(done));
    return session;
}

// Publishes the pid and control socket for clients that look for a running worker. setup() calls
// this after the socket is bound and an accept is armed, so the published path can already be
// connected to. afterSessionRemove() clears the entry.
void Worker::doBeforeRun()
{
    WorkerLock::Info info;
    info.pid = ::getpid();
    info.cmd = WORKER_BIN_NAME;
    info.ctrlSocket = orvik::Path(_pImpl->controlSockFile);
    WorkerLock::setStatus(_pImpl->repoRoot, info);
}

orvik::Path Worker::createBackupSession()
{
    _pImpl->pEngineState->throwIfInGlobalFatalError();
    orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::BeforeCreateBackupSession");
    if (_pImpl->pEngineState->isSingleStream() && _pImpl->isStreamCreated) {
        ORVIK_THROW(orvik::exception::Exception, "stream already created, can't create more than one stream.");
    }
    _pImpl->isStreamCreated = true;
    // Built on the first stream and reused by later ones.
    if (_pImpl->tpools.empty()) {
        prepareThreadPool(_pImpl->tpools);
    }
    orvik::ScopedTempFile reserved(orvik::Path(_pImpl->streamSockfilePrefix), true);
    const orvik::Path socketPath = reserved.preserve();
    auto session = std::make_shared<WorkerSession>(socketPath, _pImpl->pEngineState, _pImpl->tpools);
    try {
        // The session must be in the map before init(): its done callback needs the id, and
        // sessionDoneCB() treats an id it cannot find as an error that stops the process.
        const uint64_t sessionId = addStream(session);
        auto done = std::make_unique<Parallel::Notify>();
        done->init(getIO().get(), [this, sessionId] { sessionDoneCB(SessionType::Worker, sessionId); });
        session->init(std::move(done));
        orvik::Util::InterruptPoint::setInterruptPoint("WorkerSession::AfterCreateBackupSession");
    } catch (...) {
        ORVIK_LOG_ERROR("unknown critical error during session creation, stop process");
        log_err(std::current_exception());
        // Takes back what addStream() did. A count left too high would keep the process alive
        // after its last stream has ended.
        removeStreamIfAddFailed(session);
        // Nobody serves the path: the client learns why instead of connecting to nothing.
        throw;
    }
    return socketPath;
}

uint64_t Worker::addStream(const std::shared_ptr<Session>& newSession)
{
    // Raised before anything that can throw, so that the decrement in removeStreamIfAddFailed()
    // matches whichever step failed.
    ++_pImpl->streamCounts;
    const uint64_t sessionId = addBackupSession(newSession);
    try {
        if (!asWorkerSession(newSession)) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Bad: null ptr");
        }
        // The count already includes the new stream. Were the limit 4, the fourth stream would
        // pass and the fifth would throw.
        if (_pImpl->streamCounts > MaxStreams) {
            ORVIK_THROW(orvik::exception::Exception, "too many streams, already have [%d] streams.",
                        _pImpl->streamCounts);
        }
    } catch (const orvik::exception::Exception& e) {
        logException(e);
        throw;
    }
    return sessionId;
}

void Worker::removeStreamIfAddFailed(const std::shared_ptr<Session>& newSession)
{
    // The session is erased without the removal hooks, so this is its only decrement, and
    // afterSessionRemove() does not run: a failed first stream leaves the worker running, and the
    // client can be told the reason.
    --_pImpl->streamCounts;
    try {
        removeBackupSession(newSession);
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "removeStreamIfAddFailed()");
    }
}

void Worker::prepareThreadPool(std::vector<std::shared_ptr<Parallel::ThreadPool>>& tpools)
{
    const std::list<ModuleProperties> stages = getModulesProperties(
        _pImpl->pEngineState->getStreamOperationMode(), _pImpl->pEngineState->agentRepoInfo(), _pImpl->authType);
    for (const ModuleProperties& stage : stages) {
        // Each pool gets a notification of its own, which brings an exception from a stage thread
        // to the io_context, where threadPoolErrCB() handles it.
        auto errors = std::make_shared<Parallel::Notify>();
        errors->initExcept(getIO().get(), [this](std::exception_ptr eptr) { threadPoolErrCB(eptr); });
        tpools.push_back(std::make_shared<Parallel::ThreadPool>(stage.type, stage.threadMode,
                                                                static_cast<int>(stage.threadNum), errors,
                                                                static_cast<int>(stage.maxThreadNum)));
    }
}

std::vector<ModuleType> Worker::testThreadsType()
{
    if (_pImpl->tpools.empty()) {
        prepareThreadPool(_pImpl->tpools);
    }
    std::vector<ModuleType> types;
    for (const std::shared_ptr<Parallel::ThreadPool>& pool : _pImpl->tpools) {
        types.push_back(pool->moduleType());
    }
    return types;
}

// The pointer does not own the session. The map copy is gone on return, so the pointer is good
// only while the server still holds the session; use it at once and do not store it.
WorkerSession* Worker::findStream(uint8_t streamId) const
{
    for (const auto& [sessionId, session] : getSessions()) {
        WorkerSession* stream = asWorkerSession(session);
        if (!stream) {
            ORVIK_THROW(orvik::exception::Exception, "stream should not be NULL (stream id: [%d]).",
                        static_cast<int>(streamId));
        }
        // A session whose stream has not opened yet has no id and is passed over, so asking for it
        // ends in NotFound.
        if (stream->hasStreamID() && stream->getStreamID() == streamId) {
            return stream;
        }
    }
    ORVIK_THROW(orvik::exception::NotFound, "No session found (stream id: [%d]).", static_cast<int>(streamId));
}

Backup::StreamProgress Worker::getStreamProgress(uint8_t streamId)
{
    return findStream(streamId)->getStreamProgress();
}

void Worker::changeUploadRate(uint8_t streamId, const std::vector<orvik::TimeRate>& timeRates) const
{
    findStream(streamId)->changeUploadRate(timeRates);
}

// Runs under the server's lock, just before the session is erased.
void Worker::beforeSessionRemove(const std::shared_ptr<Session>& session)
{
    if (!session) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Bad: null ptr");
    }
    if (session->isControlSession()) {
        return;
    }
    WorkerSession* stream = asWorkerSession(session);
    if (!stream) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Bad: null ptr");
    }
    // A session whose stream never opened has no working files.
    if (stream->hasStreamID()) {
        stream->clearWorkingFiles();
    }
    stream->releaseBeforeExit();
    // Comes last, so a throw above leaves the count as it was. With two streams, the first removal
    // leaves 1 and the worker goes on; the second leaves 0 and afterSessionRemove() ends the
    // process.
    --_pImpl->streamCounts;
    ORVIK_LOG_INFO("minus stream count [%d]", _pImpl->streamCounts);
}

// Follows the removal of control sessions too, so a control connection that closes while no stream
// exists also ends the worker.
void Worker::afterSessionRemove()
{
    if (_pImpl->streamCounts > 0) {
        return;
    }
    ORVIK_LOG_INFO("No stream is alive, stop process: _pImpl->streamCounts[%d]", _pImpl->streamCounts);
    std::unique_ptr<orvik::ScopedFlock> held;
    // The lock holder is declared outside this block so that the lock is still held when
    // stopProcess() runs below; released earlier, it would let a client in between clearing the
    // status and the exit.
    try {
        // A client that holds the lock decides about this worker; the lock then ends with the process.
        held = WorkerLock::lock(_pImpl->repoRoot);
        WorkerLock::clearStatus(_pImpl->repoRoot);
    } catch (...) {
        log_err(std::current_exception());
        stopProcess(ExitError);
    }
    stopProcess(ExitNormal);
}

// The form the Server base calls when it cannot go on, hence the error status.
void Worker::stopProcess()
{
    stopProcess(ExitError);
}

// Ends the process at once: the stage threads may still run, so no destructor of this object or
// of static storage may run after them.
void Worker::stopProcess(int exitStatus)
{
    ::unlink(getControlSocketFile().c_str());
    // Since no destructor will run, the engine state is released by hand. A failure here is only
    // logged, so that the process still exits.
    try {
        _pImpl->pEngineState->releaseBeforeExit();
    } catch (const orvik::exception::Exception& e) {
        logException(e);
    } catch (...) {
        ORVIK_LOG_ERROR("Release resource failed. [Unknown error]");
    }
    // _exit() does not flush stdio; without this, buffered output such as the last log lines could
    // be lost.
    std::fflush(nullptr);
    ::_exit(exitStatus);
}

// Runs as an ordinary handler of the io_context, not in signal context, so it may log, take locks
// and release the engine state. A requested stop counts as a normal exit.
void Worker::sigHandler(const boost::system::error_code& error, int signum)
{
    if (error) {
        ORVIK_LOG_ERROR("error[%s] occurs !", error.message().c_str());
        return;
    }
    if (signum == SIGTERM || signum == SIGINT) {
        ORVIK_LOG_ERROR("Get signal [%d], stop process", signum);
    } else {
        ORVIK_LOG_ERROR("unexpected signal [%d]", signum);
    }
    stopProcess(ExitNormal);
}

// The pools are shared by all streams, so an error that escapes a stage ends the whole worker and
// not just one stream.
void Worker::threadPoolErrCB(std::exception_ptr eptr)
{
    ORVIK_LOG_ERROR("critical error from threadpool, just stop worker");
    log_err(eptr);
    stopProcess(ExitError);
}

void Worker::_notifyAllSessionsToStop(bool isCriticalError)
{
    ORVIK_LOG_INFO("Notify all sessions to stop, sessions[%zd]", static_cast<ssize_t>(getSessions().size()));
    for (const auto& [sessionId, session] : getSessions()) {
        WorkerSession* stream = asWorkerSession(session);
        if (!stream) {
            ORVIK_THROW(orvik::exception::Exception, "stream should not be NULL.");
        }
        stream->notifyToEnd();
    }
    // Normally the notified streams end by themselves, and the removal of the last one stops the
    // process. The timer bounds that wait after a critical error, in case a stream does not
    // finish.
    if (isCriticalError) {
        startStopProcessTimer();
    }
}

void Worker::startStopProcessTimer()
{
    // The first critical error sets the deadline; repeated ones do not push it back.
    if (_pImpl->stopTimerStarted) {
        return;
    }
    _pImpl->stopTimerStarted = true;
    const orvik::Path configPath = _pImpl->getConstRepo().getConfigFilePath();
    uint32_t seconds = DefaultStopProxyWaitSeconds;
    try {
        // The default of 300 seconds, 5 minutes, applies both when the config has no value and
        // when reading it throws, so a bad config does not prevent the timer from starting.
        seconds = DedupEngine::ConfigLoader::GetStopProxyWaitSeconds(configPath).value_or(DefaultStopProxyWaitSeconds);
    } catch (const orvik::exception::Exception& e) {
        logException(e);
    }
    ORVIK_LOG_INFO("Start stop process timer: [%u], configPath[%s]", seconds, configPath.c_str());
    _pImpl->stopProcessTimer.expires_after(std::chrono::seconds(seconds));
    _pImpl->stopProcessTimer.async_wait([this](const boost::system::error_code& error) {
        // A cancelled wait also calls the handler, and must not be taken for an expired one.
        if (error == boost::asio::error::operation_aborted) {
            ORVIK_LOG_ERROR("stopProcessTimer is canceled[%s], skip stop process", error.message().c_str());
            return;
        }
        if (error) {
            ORVIK_LOG_ERROR("stopProcessTimer error[%s], skip stop process", error.message().c_str());
            return;
        }
        ORVIK_LOG_INFO("Time is up!! stop the process");
        orvik::Util::InterruptPoint::setInterruptPoint("Worker::TimerStopProcess");
        stopProcess(ExitError);
    });
}

} // namespace DedupAgent::Worker
