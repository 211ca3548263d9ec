/*
 * Finds a repository's worker process or launches one, opens the stream and control connections to
 * it, and closes the stream when the object ends. The constructor retries _tryStartUp, which looks
 * up or launches the worker under the repository's lock and then calls init_client. The destructor
 * sends the close, drops the connections and waits for a worker it owns. A process-wide stop time,
 * set once by limitCloseWaits, governs the waits: start-up, answers and the final wait turn it
 * into a deadline, after which an owned worker is ended.
 */
#include "zelmdedup-agent/backup/stream_impl.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "backup/start_up_budget.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "orvik/utility"
#include "worker/stream_connect.h"
#include "zelmdedup-agent/util/agent_logger.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-agent/worker/socket_dir.h"
#include "zelmdedup-agent/worker/worker.h"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"
#include "zelmdedup-engine/util/config.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Backup {

namespace {

constexpr const char* SocketSuffix = ".sock";
constexpr const char* CbtLogFile = "dedup-write-cbts.log";
constexpr const char* CbtLevelFile = "dedup-write-cbts.debug";
constexpr const char* CbtLoggerName = "CBTLOG";
constexpr int CbtRotateCount = 50;
constexpr uint32_t DefaultInitStreamMaxRetry = 150;
constexpr int StartUpRetryMilliseconds = 2000;
constexpr uint32_t StreamSendBufferSize = 131072;
constexpr unsigned WorkerExitWaitMilliseconds = 60000;
// Once the process stops, the close's answer and the worker's own end share one bound, and the worker is ended after
// it: its server may never answer, and a stop must not wait on the network. An answer awaited without limit, such as
// an open's, is awaited until the same bound after the stop.
constexpr std::chrono::milliseconds StopBound{8000};
constexpr int WorkerTermWaitAtStopMilliseconds = 2000;
// How often a wait without limit looks whether the process has begun to stop.
constexpr int64_t StopCheckMilliseconds = 1000;

// When the process began to stop, set once for its life; zero while it runs.
std::atomic<std::chrono::steady_clock::rep> gStopStarted{0};
static_assert(std::atomic<std::chrono::steady_clock::rep>::is_always_lock_free, "the stop signal's handler stores it");

std::optional<std::chrono::steady_clock::time_point> stopStarted()
{
    const std::chrono::steady_clock::rep started = gStopStarted.load();
    if (started == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(started));
}

// Rounds down and never goes below 0, so a passed deadline and one less than a millisecond away
// both read as spent: 0.7 ms left gives 0, and 1999.7 ms gives 1999.
int64_t millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<int64_t>(left.count(), 0);
}

template <class Resp> void receive(Worker::Client& client, Worker::Command cmd, Resp& response)
{
    Worker::ResponseCmd::Notify notify;
    int64_t noLimit = Worker::Client::NoLimit;
    client.recvResponse(cmd, response, notify, noLimit);
    check_err_after_response(response.err, notify.err);
}

void throwIfStopping()
{
    if (Stream::impl::stopping()) {
        ORVIK_THROW(orvik::exception::Cancel, "the stop ended the stream's connection to the worker");
    }
}

// Once the process stops, the stream connection is not tried again. A found worker's pauses spend its bound.
void pauseBeforeNextTry(StartUpBudget* found)
{
    // Looked at on both sides of the pause: before it, so that a stop already begun costs no
    // further wait, and after it, as the stop may come during the sleep.
    throwIfStopping();
    if (found != nullptr) {
        found->pause(Worker::StreamConnectRetryInterval);
    } else {
        orvik::msleep(static_cast<int>(Worker::StreamConnectRetryInterval.count()));
    }
    throwIfStopping();
}

orvik::Path socketDirFile(const char* name)
{
    orvik::Path path(Worker::SZ_SOCKET_DIR);
    path.join(std::string(name) + SocketSuffix);
    return path;
}

} // namespace

// The control connection comes first because its session answer names the socket for the stream
// connection. The pair holds the stream first and the control second, the order in which
// _tryStartUp unpacks it; both have the same type, so a swap would compile unnoticed. A negative
// foundWorker means a worker just launched, which gets no bound beyond limit.
std::pair<std::unique_ptr<Worker::Client>, std::unique_ptr<Worker::Client>>
init_client(const orvik::Path& ctrlSocket, const Worker::WaitLimit& limit, pid_t foundWorker)
{
    // A running worker that the start found answers its start-up at once, unless it is stopped or stuck in the kernel
    // (a failing disk), where no signal ends it: the start then fails rather than wait on it. Its connects, every byte
    // of its answers and every pause between tries spend one bound; a listener that takes no connection fills its
    // queue, so the connects are waits like the others.
    std::optional<StartUpBudget> found;
    if (foundWorker >= 0) {
        found.emplace(std::chrono::milliseconds(Worker::WorkerLock::StuckHolderMilliseconds), [foundWorker] {
            ORVIK_THROW(orvik::exception::Timeout,
                        "the running worker of the repository, pid [%d], has not answered within %ld s: it may be "
                        "stopped or stuck in the kernel (a failing disk), and holds the repository until it ends",
                        static_cast<int>(foundWorker),
                        static_cast<long>(Worker::WorkerLock::StuckHolderMilliseconds / 1000));
        });
    }
    const Worker::WaitLimit startUpLimit = found ? found->bound(limit) : limit;
    auto control = std::make_unique<Worker::Client>();
    control->limitWaits(startUpLimit);
    control->connect(ctrlSocket.str());
    control->sendAsync(Worker::CMD_CREATE_BACKUP_SESSION, Worker::RequestCmd::CreateBackupSession());
    Worker::ResponseCmd::CreateBackupSession created;
    receive(*control, Worker::CMD_CREATE_BACKUP_SESSION, created);

    // Only the stream connection is tried again; the session made above is kept. Each try builds a
    // fresh Client, and the last one allowed passes its exception on without a pause, so 3
    // attempts would mean 2 pauses.
    for (int attempt = 1;; ++attempt) {
        try {
            auto stream = std::make_unique<Worker::Client>();
            stream->limitWaits(startUpLimit);
            stream->connect(created.sockPath, StreamSendBufferSize);
            // A connect alone does not show that the worker has accepted, since a listener's queue
            // can complete it; the answer to this request does.
            stream->sendAsync(Worker::CMD_CHECK_CONNECTION_ACCEPT, Worker::RequestCmd::CheckConnectionAccept());
            Worker::ResponseCmd::CheckConnectionAccept accepted;
            receive(*stream, Worker::CMD_CHECK_CONNECTION_ACCEPT, accepted);
            // Connected: from now on only the stop bounds their waits.
            stream->limitWaits(limit);
            control->limitWaits(limit);
            return {std::move(stream), std::move(control)};
        } catch (const orvik::exception::Cancel&) {
            throw;
        } catch (const orvik::exception::Timeout&) {
            // The found worker's bound is spent: a further try would wait on it again.
            throw;
        } catch (const orvik::exception::Exception&) {
            if (attempt >= Worker::StreamConnectAttempts) {
                throw;
            }
        }
        pauseBeforeNextTry(found ? &*found : nullptr);
    }
}

Stream::impl::impl(const std::string& name, const orvik::Path& rootPath, const orvik::AuthInfo& auth,
                   std::shared_ptr<CryptoKeyStore> cryptoKeyStore, StreamOperationMode mode)
    : name(name), _rootPath(rootPath), _auth(auth), _cryptoKeyStore(std::move(cryptoKeyStore)), _ca(auth, nullptr),
      _mode(mode)
{
    const auto repoInfo = DedupEngine::RepoInfo<orvik::AgentRepoType>::LoadRepoInfo(_rootPath);
    _initCbtLogger(repoInfo.getRepoType());
    const bool encrypted = DedupEngine::StorageAlgorithm::IsRepoEncrypted(repoInfo.getEncryptAlgorithm());
    // Refused both ways: an encrypted repository without a key store, and a key store for a
    // repository that is not encrypted. The check comes before the launch, so a mismatch starts no
    // worker.
    if (encrypted != (_cryptoKeyStore != nullptr)) {
        ORVIK_THROW(orvik::exception::Exception,
                    "Encryption requirements mismatch: repoInfo[%d] hasKeyStore[%d] rootPath[%s]",
                    static_cast<int>(encrypted), static_cast<int>(_cryptoKeyStore != nullptr), _rootPath.c_str());
    }
    ORVIK_LOG_DEBUG("[%s] launch worker [%s]", name.c_str(), _rootPath.c_str());

    orvik::Path configFile(_rootPath);
    configFile.join("config").join("config.json");
    std::optional<uint32_t> maxRetry;
    try {
        maxRetry = DedupEngine::ConfigLoader::GetInitStreamMaxRetry(configFile);
    } catch (const orvik::exception::FileNotExist&) {
        // No engine configuration: the default holds.
    }
    // Once the process stops, no further worker is tried.
    retryDecorator([this] { return _tryStartUp(); }, static_cast<int>(maxRetry.value_or(DefaultInitStreamMaxRetry)),
                   StartUpRetryMilliseconds,
                   [this](int milliseconds) {
                       orvik::msleep(milliseconds);
                       if (stopping()) {
                           ORVIK_THROW(orvik::exception::Cancel, "[%s] the stop ended the worker's start-up",
                                       this->name.c_str());
                       }
                   });
}

Stream::impl::~impl()
{
    const auto closeBegan = std::chrono::steady_clock::now();
    // Gives the close its own bound: _waitLimit passes this time to stopDeadline, so a stop that
    // began earlier does not eat into it. A stop at 100 s and a close begun at 105 s give a
    // deadline of 113 s, not 108 s.
    _waitsSince = closeBegan;
    // A stream the stop suspended may have its data or its checkpoint unfinished: the worker then refuses the close,
    // or answers first what the stream no longer awaited. That is what the stop gave up, no failure.
    const bool suspendedAtStop = _isSuspended && stopping();
    const bool answersLeft = !_waitingCmds.empty() || (_asyncWriteInfo && _asyncWriteInfo->_waitCmdCounts > 0);
    if (!_isWorkerConnected) {
        ORVIK_LOG_INFO("[CMD] worker stream already disconnected, skip to close local stream");
    } else {
        try {
            const auto [notifyErr, answerErr] = close_worker_stream();
            check_err_after_response(answerErr, notifyErr);
        } catch (const orvik::exception::Exception& e) {
            const bool needsCheckpoint =
                dynamic_cast<const orvik::exception::DedupEngine::NeedCheckpoint*>(&e) != nullptr;
            if (_givenUpAtStop) {
                // The stop's end of the close has been logged where the stream was given up.
            } else if (suspendedAtStop &&
                       (answersLeft || needsCheckpoint ||
                        dynamic_cast<const orvik::exception::DedupEngine::CheckpointPending*>(&e) != nullptr)) {
                ORVIK_LOG_INFO("[%s] the stop left the stream's data unfinished: %s", name.c_str(), e.what());
            } else if (needsCheckpoint) {
                ORVIK_LOG_ERROR("forget to check point");
            } else {
                logException(e);
            }
        } catch (const boost::system::system_error& e) {
            // A worker that already went away closed the socket: nothing is left to report.
            if (e.code() != boost::asio::error::eof) {
                ORVIK_LOG_ERROR("close stream: failed: [%s] ", e.what());
            }
        } catch (const std::exception& e) {
            ORVIK_LOG_ERROR("close stream: failed: [%s] ", e.what());
        }
        _isWorkerConnected = false;
    }
    // Dropped before the wait, so that the worker is not awaited while this side still holds its
    // connections. The wait is skipped without an owned _workerProc, and after a giving up at the
    // stop, which has already ended the worker.
    _client.reset();
    _controlClient.reset();
    if (_workerProc && !_givenUpAtStop) {
        _awaitWorkerEnd(closeBegan);
    }
}

// Returns the two error texts unchecked, notify first, for the destructor to judge. A suspended
// stream passes the refusal below even when canceled or with commands unanswered, and tells the
// worker of its state through is_suspended.
std::pair<std::string, std::string> Stream::impl::close_worker_stream()
{
    if (!_isSuspended && (_isCanceled || !_waitingCmds.empty())) {
        ORVIK_THROW(orvik::exception::Exception,
                    "Stream has been canceled or checkpoint has not been completed, skip close worker stream:  is "
                    "canceled[%d], wait cmds[%s]",
                    static_cast<int>(_isCanceled), _waitingCmds.dump_cmd().c_str());
    }
    ORVIK_LOG_DEBUG("Stream: close worker stream");
    Worker::RequestCmd::CloseWorkerStream request;
    request.is_suspended = _isSuspended;
    Worker::ResponseCmd::CloseWorkerStream answer;
    Worker::ResponseCmd::Notify notify;
    _client->send(Worker::CMD_CLOSE_WORKER_STREAM, request, answer, notify);
    return {notify.err, answer.err};
}

// Counts StopBound from the later of the stop and since, so a wait begun after the stop still gets
// its full 8 s. Empty while no stop has begun, which callers take as no deadline from the stop.
std::optional<std::chrono::steady_clock::time_point>
Stream::impl::stopDeadline(std::chrono::steady_clock::time_point since)
{
    const auto started = stopStarted();
    if (!started) {
        return std::nullopt;
    }
    return std::max(*started, since) + StopBound;
}

// Waits in slices of at most a second, because a stop during the wait replaces the one-minute
// deadline with its own: a stop 58 s after the close began lets the wait last to 66 s. Without a
// stop, a worker still running after the minute is logged and not killed here.
void Stream::impl::_awaitWorkerEnd(std::chrono::steady_clock::time_point since)
{
    const auto unstoppedDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(WorkerExitWaitMilliseconds);
    for (;;) {
        // Once the process stops, its bound is the wait's, also where it comes after the minute.
        const auto stopped = stopDeadline(since);
        const int64_t left = millisecondsUntil(stopped ? *stopped : unstoppedDeadline);
        if (left == 0) {
            if (!stopped) {
                ORVIK_LOG_ERROR("wait worker timeout (> 60 seconds): [%s]", _workerProc->toString().c_str());
                return;
            }
            ORVIK_LOG_WARNING("[%s] the worker has not ended within %ld s of the stop, ending it: [%s]", name.c_str(),
                              static_cast<long>(StopBound.count() / 1000), _workerProc->toString().c_str());
            _workerProc->killChild(WorkerTermWaitAtStopMilliseconds);
            return;
        }
        try {
            _workerProc->wait(static_cast<unsigned>(std::min(left, StopCheckMilliseconds)));
            return;
        } catch (const orvik::process::TimedOutException&) {
            // Looked at again: the stop may have come meanwhile.
        }
    }
}

// Serves both clients as their wait limit. It never returns 0: _giveUpAtStop throws on every path,
// so a spent bound leaves as Cancel and not as a number the client would have to interpret.
int64_t Stream::impl::_waitLimit()
{
    const auto deadline = stopDeadline(_waitsSince);
    if (!deadline) {
        return Worker::WaitLimitNone;
    }
    const int64_t left = millisecondsUntil(*deadline);
    if (left == 0) {
        _giveUpAtStop();
    }
    return left;
}

void Stream::impl::_giveUpAtStop()
{
    // A further wait after the giving up must not end the worker a second time; it only gets the
    // exception.
    if (_givenUpAtStop) {
        ORVIK_THROW(orvik::exception::Cancel, "[%s] the stream was given up at the stop", name.c_str());
    }
    // Both flags are set ahead of the worker's end, so they hold even if that throws. The
    // destructor then neither starts a close nor waits for the worker.
    _isWorkerConnected = false;
    _givenUpAtStop = true;
    _endWorkerAtStop(_workerProc.get());
    if (!_workerProc) {
        ORVIK_THROW(orvik::exception::Cancel, "[%s] the worker has not answered within %ld s of the stop", name.c_str(),
                    static_cast<long>(StopBound.count() / 1000));
    }
    ORVIK_THROW(orvik::exception::Cancel, "[%s] the stop ended the worker before it answered", name.c_str());
}

// A null worker is one this stream does not own, such as one it found already running: it is
// reported but not ended.
void Stream::impl::_endWorkerAtStop(orvik::process::SubProcess* worker)
{
    if (worker == nullptr) {
        ORVIK_LOG_WARNING("[%s] the worker has not answered within %ld s of the stop", name.c_str(),
                          static_cast<long>(StopBound.count() / 1000));
        return;
    }
    ORVIK_LOG_WARNING("[%s] the worker has not answered within %ld s of the stop, ending it: [%s]", name.c_str(),
                      static_cast<long>(StopBound.count() / 1000), worker->toString().c_str());
    worker->killChild(WorkerTermWaitAtStopMilliseconds);
}

void Stream::impl::limitCloseWaits() noexcept
{
    // clock_gettime is async-signal-safe, and libstdc++'s steady clock is this one.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The same count that stopStarted turns back into a time point: in nanoseconds, 12 s and 500
    // ns become 12000000500.
    const std::chrono::steady_clock::duration since =
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    std::chrono::steady_clock::rep running = 0;
    // The exchange succeeds only from 0, so a second call keeps the first time and extends no
    // bound.
    gStopStarted.compare_exchange_strong(running, since.count());
}

bool Stream::impl::stopping()
{
    return stopStarted().has_value();
}

// The level file is looked for beside the executable, while the log goes to the directory of the
// repository type. A failed Initialize ends the constructor before a worker is started.
void Stream::impl::_initCbtLogger(orvik::AgentRepoType kind) const
{
    orvik::Path levelFile = orvik::Path::exePath().dirname();
    levelFile.join(CbtLevelFile);
    orvik::Path logFile = getLogDirPath(kind);
    logFile.join(CbtLogFile);
    if (Logger::Initialize(Logger::FILE_LOGGER, logFile.str(), levelFile.str(), getCbtLogTag(kind), CbtRotateCount,
                           Logger::ThreadSafe, CbtLoggerName) < 0) {
        ORVIK_THROW(orvik::exception::Exception,
                    "failed to PRN_LOGGER::Initialize for flag [%s], debugPath[%s], logPath[%s]", CbtLoggerName,
                    levelFile.c_str(), logFile.c_str());
    }
    Logger::SetCompLevel(CbtLoggerName, Logger::DEFAULT_COMPONENT, Logger::L_INFO);
}

// One attempt: true once both connections are open, false when the worker expired the session,
// disconnected or refused the connect and its exit has been waited for, so that the next attempt
// looks again. Other exceptions, among them Cancel and the found worker's Timeout, pass through.
bool Stream::impl::_tryStartUp()
{
    Worker::WorkerLock::Info info;
    std::unique_ptr<orvik::process::SubProcess> child;
    pid_t foundWorker = -1;
    {
        // The lock lives to the end of this block, so finding a worker, or launching one and
        // seeing it ready, is a single step to other starters. The connecting below runs without
        // it.
        auto [lock, found, error] = Worker::WorkerLock::lockAndGet(_rootPath, [this] {
            if (stopping()) {
                ORVIK_THROW(orvik::exception::Cancel, "[%s] the stop ended the wait for the repository's lock",
                            name.c_str());
            }
        });
        if (found.pid >= 0 && error.empty()) {
            ORVIK_LOG_INFO("Worker Exists, just connect to it[%s]", _rootPath.c_str());
            info = found;
            foundWorker = found.pid;
        } else {
            std::tie(info, child) = _launchWorker();
        }
    }
    _workerPid = info.pid;
    if (_mode.isSingleStream) {
        _workerProc = std::move(child);
    }
    try {
        // The limit calls back into this object for as long as the connections use it; they are
        // members and are dropped in the destructor's body, before the object is gone.
        std::tie(_client, _controlClient) = init_client(
            info.ctrlSocket, [this] { return _waitLimit(); }, foundWorker);
        return true;
    } catch (const orvik::exception::SessionExpired& e) {
        wait_worker_exit(info, e.getExceptionName(), [this] { _endStartUpAtStop(_workerProc.get()); });
    } catch (const orvik::exception::Disconnect& e) {
        wait_worker_exit(info, e.getExceptionName(), [this] { _endStartUpAtStop(_workerProc.get()); });
    } catch (const orvik::exception::DedupEngine::FailedConnect& e) {
        // A worker on its way out removes its control socket before it ends.
        wait_worker_exit(info, e.getExceptionName(), [this] { _endStartUpAtStop(_workerProc.get()); });
    }
    // Releasing a single-stream child stops it; the next attempt launches a fresh one.
    _workerProc.reset();
    return false;
}

// Called with the repository's lock held, and returns only after the wait for the worker to be
// ready. The second half of the pair is null for a daemon, whose life is not tied to this object.
std::pair<Worker::WorkerLock::Info, std::unique_ptr<orvik::process::SubProcess>> Stream::impl::_launchWorker()
{
    ORVIK_LOG_INFO("Launch worker [%s], isSingleStream[%d]", _rootPath.c_str(), static_cast<int>(_mode.isSingleStream));
    Worker::WorkerLock::removeStatus(_rootPath);
    Worker::prepareSocketDir();
    const orvik::Path controlSocket =
        orvik::ScopedTempFile(socketDirFile(SZ_WORKER_CONTROL_SOCKET_FILE), true).preserve();
    const orvik::Path streamPrefix = socketDirFile(SZ_WORKER_SOCKET_FILE);
    orvik::Path program = orvik::Path::exePath().dirname();
    program.join(WORKER_BIN_NAME);
    if (::access(program.c_str(), F_OK) != 0) {
        ORVIK_THROW(orvik::exception::FileNotExist, "cannot find worker path [%s]", program.c_str());
    }
    std::vector<std::string> arguments{"-o", streamPrefix.str(),
                                       "-c", controlSocket.str(),
                                       "-r", _rootPath.str(),
                                       "-m", std::to_string(static_cast<int>(_mode.backupMode)),
                                       "-d", std::to_string(static_cast<unsigned>(_auth.getAuthType()))};
    if (!_mode.isSingleStream) {
        arguments.push_back("-s");
    }
    auto child = std::make_unique<orvik::process::SubProcess>(program, arguments);
    child->keepEnv(true);
    if (_mode.isSingleStream) {
        child->forkBackground();
        // The move takes place only when the pair is built, after the wait has finished, so *child
        // and child.get() are still valid while the wait and its stop check use them.
        return {wait_worker_ready(_rootPath, *child, [&] { _endStartUpAtStop(child.get()); }), std::move(child)};
    }
    // No handle on the daemon is kept, so the stop check gets null: at the stop the start gives up
    // without ending the worker.
    return {wait_worker_ready(_rootPath, child->forkDaemon(false), [this] { _endStartUpAtStop(nullptr); }), nullptr};
}

// The callback of the start-up waits: it returns while no stop has begun or its bound still runs,
// and then throws Cancel to break the wait. The zero time passed to stopDeadline makes the bound
// run from the stop itself, so a stop at 100 s ends the start-up at 108 s.
void Stream::impl::_endStartUpAtStop(orvik::process::SubProcess* child)
{
    const auto deadline = stopDeadline({});
    if (!deadline || millisecondsUntil(*deadline) > 0) {
        return;
    }
    _endWorkerAtStop(child);
    ORVIK_THROW(orvik::exception::Cancel, "[%s] the stop ended the worker before it was ready", name.c_str());
}

} // namespace DedupAgent::Backup
