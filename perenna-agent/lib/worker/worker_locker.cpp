#include "zelmdedup-agent/worker/worker_locker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/process/process_util.h"
#include "orvik/utility"
#include "worker/lock_holder.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Worker::WorkerLock {

namespace {

using orvik::exception::FileNotExist;
using orvik::exception::InvalidArgument;

constexpr const char* LockFileName = "stream_worker.lock";
constexpr const char* StatusFileName = "stream_worker.status";
constexpr mode_t LockFileMode = 0644;
// Group members run stream clients of the same repository.
constexpr mode_t StatusFileMode = 0660;
// A status document is a few members and at most one error record; anything larger is not one.
constexpr off_t MaxStatusFileSize = 1 << 20;
constexpr int LoadAttempts = 30;
constexpr int LoadRetryMilliseconds = 500;
// How long a starting worker waits for one on its way out to release the root.
constexpr int HoldAttempts = 600;
constexpr int HoldRetryMilliseconds = 100;
// How often a start looks again at a lock another holds.
constexpr int64_t LockLookMilliseconds = 100;

orvik::Path get_lock_path(const orvik::Path& root)
{
    orvik::Path path(root);
    return path.join(LockFileName);
}

orvik::Path get_worker_status_path(const orvik::Path& root)
{
    orvik::Path path(root);
    return path.join(StatusFileName);
}

// A size of 0 means the worker has not written the file yet. Links and oversized files are
// refused before anything is read.
void checkStatusFile(const struct stat& st, const orvik::Path& path)
{
    if (!S_ISREG(st.st_mode)) {
        ORVIK_THROW(InvalidArgument, "status file is not a regular file[%s]", path.c_str());
    }
    if (st.st_size == 0) {
        ORVIK_THROW(FileNotExist, "file is not ready[%s]", path.c_str());
    }
    if (st.st_size > MaxStatusFileSize) {
        ORVIK_THROW(InvalidArgument, "status file too large[%s] size[%jd]", path.c_str(),
                    static_cast<intmax_t>(st.st_size));
    }
}

Json::Value loadStatusDocument(const orvik::Path& path)
{
    const orvik::ScopedFd file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", path.c_str());
    }
    // The name may have been replaced since it was first looked at.
    checkStatusFile(st, path);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    text.resize(file.read(text.data(), text.size()));
    if (text.empty()) {
        ORVIK_THROW(FileNotExist, "file is not ready[%s]", path.c_str());
    }
    return orvik::fmt::to_json(text);
}

// A document that does not load is tried again for a while when asked; after the last attempt it
// counts as empty.
Json::Value loadStatusDocument(const orvik::Path& path, bool retry)
{
    const int attempts = retry ? LoadAttempts : 1;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        try {
            return loadStatusDocument(path);
        } catch (const orvik::exception::Exception&) {
            if (retry) {
                orvik::msleep(LoadRetryMilliseconds);
            }
        }
    }
    return Json::Value();
}

pid_t positivePidOf(const Json::Value& document)
{
    if (!document.isMember("pid") || !document["pid"].isIntegral()) {
        return -1;
    }
    const Json::Value& pid = document["pid"];
    if (pid.isInt() && pid.asInt() > 0) {
        return static_cast<pid_t>(pid.asInt());
    }
    return -1;
}

std::pair<Info, Json::Value> readStatus(const orvik::Path& root, bool retry)
{
    const orvik::Path path = get_worker_status_path(root);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", path.c_str());
    }
    checkStatusFile(st, path);

    const Json::Value document = loadStatusDocument(path, retry);
    if (!document.isObject()) {
        return {Info{}, Json::Value()};
    }
    if (document.isMember("error")) {
        return {Info{}, document["error"]};
    }
    // Without a positive pid nothing names a worker (an unreadable or foreign document): asking
    // whether pid 0 runs would fail every later stream of the root.
    const pid_t pid = positivePidOf(document);
    if (pid <= 0) {
        return {Info{}, Json::Value()};
    }
    Info info;
    info.pid = pid;
    info.cmd = orvik::fmt::as_string(document, "cmd");
    info.ctrlSocket = orvik::fmt::as_string(document, "ctrl_socket");
    return {info, Json::Value()};
}

// Replaced whole by rename with its mode set before, so a reader sees an old or a new document
// and the name never carries another mode.
void writeStatus(const orvik::Path& root, const Json::Value& document)
{
    orvik::fmt::jsonDump(get_worker_status_path(root), document, StatusFileMode);
}

void createLockFile(const orvik::Path& path)
{
    try {
        const orvik::ScopedFd created(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LockFileMode);
        // The mode is set without the process's creation mask.
        if (::fchmod(created.get(), LockFileMode) != 0) {
            ORVIK_THROW_ERRNO("failed to chmod[%s]", path.c_str());
        }
    } catch (const orvik::exception::FileExist&) {
    }
}

[[noreturn]] void throwHeldPastBound(pid_t holder)
{
    constexpr const char* Why = "it may be stopped or stuck in the kernel (a failing disk), and holds the repository "
                                "until it ends";
    const long seconds = static_cast<long>(StuckHolderMilliseconds / 1000);
    if (holder > 0) {
        ORVIK_THROW(orvik::exception::Timeout,
                    "the repository's lock, held by pid [%d], has not been let go within %ld s: %s",
                    static_cast<int>(holder), seconds, Why);
    }
    ORVIK_THROW(orvik::exception::Timeout,
                "the repository's lock, held by another process, has not been let go within %ld s: %s", seconds, Why);
}

// A holder in this process is another stream's start-up, which has bounds of its own.
std::unique_ptr<orvik::ScopedFlock> lockWithinBound(const orvik::Path& root, const std::function<void()>& betweenLooks)
{
    const orvik::Path path = get_lock_path(root);
    createLockFile(path);
    int64_t waited = 0;
    for (;;) {
        try {
            return std::make_unique<orvik::ScopedFlock>(path, LOCK_EX | LOCK_NB, true);
        } catch (const orvik::exception::Locked&) {
        }
        if (waited >= StuckHolderMilliseconds) {
            const pid_t holder = flockHolderOf(path);
            if (holder != ::getpid()) {
                throwHeldPastBound(holder);
            }
            waited = 0;
        }
        if (betweenLooks) {
            betweenLooks();
        }
        orvik::msleep(static_cast<int>(LockLookMilliseconds));
        waited += LockLookMilliseconds;
    }
}

} // namespace

orvik::Path statusPath(const orvik::Path& root)
{
    return get_worker_status_path(root);
}

bool Info::isAlive() const
{
    if (pid < 0) {
        return false;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    try {
        return orvik::process::getProcCmd(pid) == cmd;
    } catch (const orvik::exception::NotFound&) {
        return false;
    } catch (const orvik::exception::NoPerm&) {
        return false;
    }
}

std::unique_ptr<orvik::ScopedFlock> lock(const orvik::Path& root)
{
    // A worker started without a stream client finds no lock file yet.
    createLockFile(get_lock_path(root));
    return std::make_unique<orvik::ScopedFlock>(get_lock_path(root), LOCK_EX, false);
}

// Whether the status file names a worker that still runs.
bool statusNamesLiveWorker(const orvik::Path& root)
{
    try {
        return readStatus(root, false).first.isAlive();
    } catch (const orvik::exception::Exception&) {
        return false;
    }
}

// A holder whose status names no live worker has cleared it on its way out, or has not yet written it.
std::unique_ptr<orvik::ScopedFd> holdRoot(const orvik::Path& root)
{
    const orvik::Path path = get_lock_path(root);
    createLockFile(path);
    auto held = std::make_unique<orvik::ScopedFd>(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    for (int attempt = 0;; ++attempt) {
        if (::fcntl(held->get(), F_OFD_SETLK, &range) == 0) {
            return held;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EACCES) {
            ORVIK_THROW_ERRNO("failed to hold root[%s]", root.c_str());
        }
        if (attempt == HoldAttempts || statusNamesLiveWorker(root)) {
            return nullptr;
        }
        orvik::msleep(HoldRetryMilliseconds);
    }
}

void setStatus(const orvik::Path& root, const Info& info)
{
    Json::Value document(Json::objectValue);
    document["pid"] = static_cast<Json::Int>(info.pid);
    document["cmd"] = info.cmd;
    document["ctrl_socket"] = info.ctrlSocket.str();
    writeStatus(root, document);
}

void clearStatus(const orvik::Path& root)
{
    Json::Value document(Json::objectValue);
    document["pid"] = -1;
    document["cmd"] = "";
    document["ctrl_socket"] = "";
    writeStatus(root, document);
}

void setStatusError(const orvik::Path& root, std::exception_ptr eptr)
{
    Json::Value document(Json::objectValue);
    document["error"] = toResponseJsonErr(eptr);
    writeStatus(root, document);
}

std::pair<Info, Json::Value> getStatus(const orvik::Path& root)
{
    return readStatus(root, true);
}

void removeStatus(const orvik::Path& root)
{
    const orvik::Path path = get_worker_status_path(root);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        ORVIK_THROW_ERRNO("unlink failed. path=[%s]", path.c_str());
    }
}

std::tuple<std::unique_ptr<orvik::ScopedFlock>, Info, Json::Value> lockAndGet(const orvik::Path& root,
                                                                              const std::function<void()>& betweenLooks)
{
    std::unique_ptr<orvik::ScopedFlock> held = lockWithinBound(root, betweenLooks);
    std::pair<Info, Json::Value> status;
    try {
        // Only whole documents are ever published, so one that does not parse stays that way.
        status = readStatus(root, false);
    } catch (const FileNotExist&) {
        return {std::move(held), Info{}, Json::Value()};
    }
    if (status.first.isAlive()) {
        return {std::move(held), status.first, status.second};
    }
    return {std::move(held), Info{}, status.second};
}

} // namespace DedupAgent::Worker::WorkerLock
