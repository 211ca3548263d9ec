#include "zelmdedup-agent/backup/stream.h"

#include <json/value.h>
#include <sys/wait.h>

#include <tuple>

#include "folder_changes.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/process/process_util.h"
#include "orvik/utility"
#include "zelmdedup-agent/worker/worker_locker.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Backup {

namespace {

constexpr int WorkerReadyMaxRetries = 3000;
constexpr int WorkerReadyRetryMilliseconds = 400;

// A worker that ends before publishing its status will never publish it.
void throwIfEnded(orvik::process::SubProcess& child)
{
    // Peek without reaping, so the wait below returns the status at once.
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(child.getChildPid()), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid == 0) {
        return;
    }
    const int status = child.wait();
    ORVIK_THROW(orvik::exception::Exception, "worker exited before it was ready: exit status [%d]",
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// A daemon is no child of ours: gone, or a zombie its new parent has not reaped. Its command line
// tells nothing: it is also empty while the daemon is in the middle of exec.
bool daemonEnded(pid_t daemon)
{
    if (!orvik::process::isAlive(daemon)) {
        return true;
    }
    try {
        const std::string state = orvik::process::read_proc_status(daemon, "State");
        return state == "Z" || state == "X";
    } catch (const orvik::exception::NotFound&) {
        return true;
    }
}

void throwIfDaemonEnded(pid_t daemon)
{
    if (daemonEnded(daemon)) {
        ORVIK_THROW(orvik::exception::Exception, "worker exited before it was ready: daemon pid [%d]",
                    static_cast<int>(daemon));
    }
}

} // namespace

void retryDecorator(std::function<bool()> probe, int MaxWait, int WaitInterval, const std::function<void(int)>& wait)
{
    for (int retries = 0;; ++retries) {
        if (probe()) {
            return;
        }
        if (retries > MaxWait) {
            ORVIK_THROW(orvik::exception::Exception, "exceed max retry: [%d/%d/%d]", retries, MaxWait, WaitInterval);
        }
        if (wait) {
            wait(WaitInterval);
        } else {
            orvik::msleep(WaitInterval);
        }
    }
}

namespace {

Worker::WorkerLock::Info waitReady(const orvik::Path& rootPath, const std::function<void()>& throwIfWorkerEnded,
                                   const std::function<void()>& checkStop = nullptr)
{
    Worker::WorkerLock::Info info;
    Json::Value startupError;
    // Each wait ends when the worker puts its status in place.
    FolderChanges statusChanges(Worker::WorkerLock::statusPath(rootPath));
    retryDecorator(
        [&] {
            try {
                std::tie(info, startupError) = Worker::WorkerLock::getStatus(rootPath);
                return true;
            } catch (const orvik::exception::FileNotExist&) {
                // Not written yet, or not completely.
            }
            if (throwIfWorkerEnded) {
                throwIfWorkerEnded();
            }
            if (checkStop) {
                checkStop();
            }
            return false;
        },
        WorkerReadyMaxRetries, WorkerReadyRetryMilliseconds,
        [&](int milliseconds) { statusChanges.wait(milliseconds); });
    if (!startupError.empty()) {
        orvik::exception::DedupEngine::throwDedupFromJson(startupError);
    }
    return info;
}

} // namespace

Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath)
{
    return waitReady(rootPath, nullptr);
}

Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath, orvik::process::SubProcess& child,
                                           const std::function<void()>& checkStop)
{
    return waitReady(
        rootPath, [&child] { throwIfEnded(child); }, checkStop);
}

Worker::WorkerLock::Info wait_worker_ready(const orvik::Path& rootPath, pid_t daemon,
                                           const std::function<void()>& checkStop)
{
    if (daemon <= 0) {
        return waitReady(rootPath, nullptr, checkStop);
    }
    return waitReady(
        rootPath, [daemon] { throwIfDaemonEnded(daemon); }, checkStop);
}

void wait_worker_exit(const Worker::WorkerLock::Info& info, const std::string& reason,
                      const std::function<void()>& checkStop)
{
    ORVIK_LOG_INFO("Exception '%s' during connect to worker, waiting worker to exit", reason.c_str());
    retryDecorator(
        [&] {
            const bool alive = info.isAlive();
            if (alive && checkStop) {
                checkStop();
            }
            return !alive;
        },
        WorkerReadyMaxRetries, WorkerReadyRetryMilliseconds);
}

} // namespace DedupAgent::Backup
