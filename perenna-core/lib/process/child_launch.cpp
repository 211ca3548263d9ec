/*
 * Prepares and runs a program in a child process, in place of the current process, or as a daemon.
 * The constructor does the work that needs memory or locks, because a child forked from a threaded
 * process should make only simple system calls before exec. setUpAndExec applies session, streams,
 * descriptors, directory and user in that order and returns only on failure. A child sends that
 * failure through the report pipe as a fixed-size record, which the parent reads in
 * logChildFailure; the pipe closing without one means that exec worked.
 */
#include "child_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"

namespace orvik::process::detail {

namespace {

// Shells use the same code for a command that was not found.
constexpr int kChildSetupFailedExitCode = 127;
// Input is opened without O_CREAT, so the system ignores this mode.
constexpr mode_t kInputOpenMode = 0777;

// Moves a descriptor to 3 or above. If the process started with stdin closed, pipe2 may hand out
// 0, and redirecting stdin in the child would then overwrite the report pipe. The duplicate keeps
// close-on-exec, which the success signal depends on.
bool raiseAboveStdStreams(OwnedFd& fd)
{
    if (fd.get() > STDERR_FILENO) {
        return true;
    }
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return false;
    }
    fd = OwnedFd(moved);
    return true;
}

// The account's primary group; a uid without an account gets the group of the same number.
gid_t primaryGroupOf(uid_t uid)
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // No entry and a failed lookup both leave found null, so uid 1234 then gets group 1234.
    return found != nullptr ? entry.pw_gid : static_cast<gid_t>(uid);
}

// Bounds the fallback loop in closeRange. An unlimited or unreadable limit is replaced by 1048576,
// since the loop would otherwise step through billions of numbers.
unsigned openFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024 * 1024;
    }
    return static_cast<unsigned>(limit.rlim_cur);
}

// The result points into the given strings, so they must be neither changed nor moved while it is
// in use. execve needs the closing null pointer to find the end.
std::vector<char*> pointersOf(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::string errorText(int error)
{
    // The GNU strerror_r may return a static text and leave the buffer unused, so its return value
    // is what counts.
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);
}

void logInitFailure(const std::string& what)
{
    ORVIK_LOG_ERROR("exception when init subprocess, %s", what.c_str());
}

} // namespace

bool makePipe(OwnedFd& readEnd, OwnedFd& writeEnd)
{
    int ends[2];
    // Setting close-on-exec at creation leaves no moment in which a fork and exec on another
    // thread could inherit the pipe.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd = OwnedFd(ends[0]);
    writeEnd = OwnedFd(ends[1]);
    return raiseAboveStdStreams(readEnd) && raiseAboveStdStreams(writeEnd);
}

ChildLaunch::ChildLaunch(const std::vector<std::string>& args, std::vector<std::string> environment,
                         const StdStreams& streams, const std::set<int>& preservedFds, std::optional<uid_t> uid,
                         ChildPlacement placement)
    : _args(args), _environment(std::move(environment)), _placement(std::move(placement)), _fdLimit(openFileLimit())
{
    // Built from the member copies, not the parameters, so the pointers live as long as this
    // object.
    _argv = pointersOf(_args);
    _envp = pointersOf(_environment);
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        const IoInfo& io = streams[target];
        const bool isInput = target == STDIN_FILENO;
        // Output files are opened for appending, so stdout and stderr sent to the same path do not
        // overwrite each other.
        _redirections[target] =
            Redirection{io.type, io.fd, io.path.str(), isInput ? O_RDONLY : O_RDWR | O_CREAT | O_APPEND,
                        isInput ? kInputOpenMode : static_cast<mode_t>(io.create_mode)};
    }
    if (uid) {
        // Looked up before any fork, because the account lookup may allocate and take locks.
        _user.emplace(*uid, primaryGroupOf(*uid));
    }
    if (!makePipe(_reportRead, _reportWrite)) {
        ORVIK_THROW_ERRNO("report pipe failed");
    }
    // The write end must outlive the sweep so that a later step can still report. The set also
    // sorts the numbers and removes duplicates, which closeInheritedFds relies on.
    std::set<int> kept{_reportWrite.get()};
    for (const int fd : preservedFds) {
        // Streams 0 to 2 are handled by the redirections and are never swept.
        if (fd > STDERR_FILENO) {
            kept.insert(fd);
        }
    }
    _keptFds.assign(kept.begin(), kept.end());
}

ChildLaunch::Failure ChildLaunch::failureAt(Step step, int error, int first, int second) noexcept
{
    // The pid is that of the failing process, so the log names the child and not the parent that
    // prints it.
    return Failure{step, error, first, second, ::getpid()};
}

void ChildLaunch::fail(Step step, int error, int first, int second) const noexcept
{
    fail(failureAt(step, error, first, second));
}

// The record travels as raw bytes, which works because both ends run the same program image. _exit
// skips the exit handlers and buffered output copied from the parent.
void ChildLaunch::fail(const Failure& failure) const noexcept
{
    writeReport(reinterpret_cast<const char*>(&failure), sizeof failure);
    ::_exit(kChildSetupFailedExitCode);
}

void ChildLaunch::writeReport(const char* bytes, size_t left) const noexcept
{
    while (left > 0) {
        const ssize_t written = ::write(_reportWrite.get(), bytes, left);
        // A signal may interrupt the write and a pipe may take only part of it, so the loop goes
        // on from the first unsent byte. Any other error ends it, as there is no second channel to
        // report on.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        bytes += written;
        left -= static_cast<size_t>(written);
    }
}

bool ChildLaunch::redirect(int target, Failure& failure) const noexcept
{
    const Redirection& redirection = _redirections[target];
    int source = -1;
    bool opened = false;
    switch (redirection.type) {
    case IoType::KEEP:
        return true;
    case IoType::FILE:
        source = ::open(redirection.path.c_str(), redirection.openFlags, redirection.mode);
        opened = true;
        break;
    case IoType::FD:
        source = redirection.fd;
        break;
    case IoType::DEV_NULL:
        source = ::open("/dev/null", O_RDWR);
        opened = true;
        break;
    }
    if (source < 0) {
        // A negative borrowed descriptor involves no system call that would set errno, so EBADF
        // stands for it.
        failure = failureAt(Step::Redirect, opened ? errno : EBADF, target);
        return false;
    }
    // A duplicate made by dup2 has no close-on-exec flag and so survives exec. If the target was
    // closed before, open may return that very number; dup2 then changes nothing, and the
    // descriptor must stay open.
    if (::dup2(source, target) < 0) {
        failure = failureAt(Step::Dup2, errno, source, target);
        return false;
    }
    // Descriptors above 2 go with the sweep; a borrowed FD source is never ours to close.
    if (opened && source <= STDERR_FILENO && source != target) {
        ::close(source);
    }
    return true;
}

// Both ends are included. In the fallback loop the limit also stops the count when last is the
// largest unsigned value, where the first condition alone would never end it.
void ChildLaunch::closeRange(unsigned first, unsigned last) const noexcept
{
    if (::close_range(first, last, 0) == 0) {
        return;
    }
    // Kernels or sandboxes without close_range.
    for (unsigned fd = first; fd <= last && fd < _fdLimit; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

void ChildLaunch::closeInheritedFds() const noexcept
{
    // Closes the gaps between the kept descriptors, which must be sorted and above 2. With 5 and 9
    // kept it closes 3 to 4, 6 to 8, and 10 upwards. With 3 kept, the first gap is empty and is
    // skipped.
    unsigned first = STDERR_FILENO + 1;
    for (const int kept : _keptFds) {
        const unsigned keptFd = static_cast<unsigned>(kept);
        if (keptFd > first) {
            closeRange(first, keptFd - 1);
        }
        first = keptFd + 1;
    }
    closeRange(first, ~0U);
}

ChildLaunch::Failure ChildLaunch::setUpAndExec() const noexcept
{
    Failure failure{};
    if (_placement.newSession && ::setsid() < 0) {
        return failureAt(Step::SetSid, errno);
    }
    // A new session already makes the process the leader of its own group, and setpgid fails for a
    // session leader.
    if (_placement.newProcessGroup && !_placement.newSession && ::setpgid(0, 0) != 0) {
        return failureAt(Step::SetPgid, errno);
    }
    // Runs in ascending order, so a later stream sees the earlier results: stderr borrowing
    // descriptor 1 follows the new stdout. Relative file paths are opened before the change to the
    // working directory.
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (!redirect(target, failure)) {
            return failure;
        }
    }
    // Only after the redirections, since a borrowed source may be one of the descriptors closed
    // here.
    closeInheritedFds();
    if (!_placement.workingDirectory.empty() && ::chdir(_placement.workingDirectory.c_str()) != 0) {
        return failureAt(Step::Chdir, errno);
    }
    // An empty list drops all supplementary groups. That call needs privilege even when the
    // requested uid is already the current one.
    if (_user) {
        // Groups before the user: once the uid is dropped they can no longer be changed.
        if (::setgroups(0, nullptr) != 0) {
            return failureAt(Step::SetGroups, errno);
        }
        if (::setgid(_user->second) != 0) {
            return failureAt(Step::SetGid, errno);
        }
        if (::setuid(_user->first) != 0) {
            return failureAt(Step::SetUid, errno);
        }
    }
    ::execve(_argv[0], _argv.data(), _envp.data());
    // Reached only when execve fails. The program path is used without a PATH search, and a
    // relative one is resolved from the new working directory.
    return failureAt(Step::Execve, errno);
}

void ChildLaunch::execChild() const noexcept
{
    fail(setUpAndExec());
}

void ChildLaunch::execInPlace() noexcept
{
    // No parent reads a report here; the pipe goes before the sweep, so no descriptor number of it survives in
    // the kept list or is closed twice.
    std::erase(_keptFds, _reportWrite.get());
    _reportWrite.reset();
    _reportRead.reset();
    // Steps done before a failure stay in effect, so the caller may get back a process with new
    // streams, fewer descriptors, or another directory or user.
    const Failure failure = setUpAndExec();
    try {
        logFailure(failure);
    } catch (...) {
        // Logging is best effort; the caller learns of the failure by exec returning.
    }
}

void ChildLaunch::execDaemon(bool setSid) const noexcept
{
    // A parent that set SA_NOCLDWAIT must not make the second fork's child vanish unseen.
    struct sigaction original {};
    ::sigaction(SIGCHLD, nullptr, &original);
    struct sigaction adjusted = original;
    adjusted.sa_flags &= ~SA_NOCLDWAIT;
    ::sigaction(SIGCHLD, &adjusted, nullptr);

    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
        fail(Step::DoubleFork, errno);
    }
    // The middle process ends at once, so the daemon is no longer a descendant the parent has to
    // wait for.
    if (grandchild > 0) {
        ::_exit(0);
    }
    // Ahead of any failure record, so the parent reads the pid first.
    const pid_t self = ::getpid();
    writeReport(reinterpret_cast<const char*>(&self), sizeof self);
    ::sigaction(SIGCHLD, &original, nullptr);
    if (setSid) {
        ::setsid();
    }
    // Keeps the daemon from pinning the directory it was started in. Relative stream paths are
    // therefore opened from '/', and a configured working directory still takes effect later.
    if (::chdir("/") != 0) {
        fail(Step::Chdir, errno);
    }
    execChild();
}

// Call this before logChildFailure: the pid comes first in the shared pipe, and logChildFailure
// closes the read end. A read may deliver only part of the pid, hence the loop.
pid_t ChildLaunch::readDaemonPid()
{
    pid_t pid = -1;
    char* bytes = reinterpret_cast<char*>(&pid);
    size_t got = 0;
    while (got < sizeof pid) {
        const ssize_t count = ::read(_reportRead.get(), bytes + got, sizeof pid - got);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return -1;
        }
        got += static_cast<size_t>(count);
    }
    return pid;
}

bool ChildLaunch::logChildFailure()
{
    // While the parent holds its own write end, the read below would never see end of file. With
    // it closed, the read waits until the child has either executed the program or failed.
    _reportWrite.reset();
    Failure failure{};
    char* bytes = reinterpret_cast<char*>(&failure);
    size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t count = ::read(_reportRead.get(), bytes + got, sizeof failure - got);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        got += static_cast<size_t>(count);
    }
    _reportRead.reset();
    // End of file without a record: execve closed the pipe and the program runs.
    if (got != sizeof failure) {
        return false;
    }
    // Only an execve error is stored, which keeps it apart from a failed setup step.
    if (failure.step == Step::Execve) {
        _execError = failure.error;
    }
    logFailure(failure);
    return true;
}

void ChildLaunch::logFailure(const Failure& failure) const
{
    using orvik::exception::whatMessage;
    using orvik::exception::detail::errnoSuffix;
    // Taken from the record, because the process that logs is usually not the one that failed. The
    // file and line in the messages point at this function, not at the failed call.
    const unsigned pid = static_cast<unsigned>(failure.pid);
    switch (failure.step) {
    case Step::Redirect:
        logInitFailure(whatMessage("[%u]%s:%d redirect to wrong fd", pid, __FILE__, __LINE__));
        break;
    case Step::Dup2:
        logInitFailure(whatMessage("%s:%d(%u) dup2 failed src[%d], dst[%d]", __FILE__, __LINE__, pid, failure.first,
                                   failure.second) +
                       errnoSuffix(failure.error));
        break;
    case Step::SetGroups:
        logInitFailure(whatMessage("%s:%d(%u) setgroups failed", __FILE__, __LINE__, pid) + errnoSuffix(failure.error));
        break;
    case Step::SetGid:
        logInitFailure(whatMessage("%s:%d(%u) setgid failed", __FILE__, __LINE__, pid) + errnoSuffix(failure.error));
        break;
    case Step::SetUid:
        logInitFailure(whatMessage("%s:%d(%u) setuid failed", __FILE__, __LINE__, pid) + errnoSuffix(failure.error));
        break;
    case Step::Chdir:
        ORVIK_LOG_ERROR("chdir failed, erron[%d]", failure.error);
        break;
    case Step::SetPgid:
        logInitFailure(whatMessage("%s:%d(%u) setpgid failed", __FILE__, __LINE__, pid) + errnoSuffix(failure.error));
        break;
    case Step::SetSid:
        logInitFailure(whatMessage("%s:%d(%u) setsid failed", __FILE__, __LINE__, pid) + errnoSuffix(failure.error));
        break;
    case Step::DoubleFork:
        ORVIK_LOG_ERROR("double fork failed, (%d)%s", failure.error, errorText(failure.error).c_str());
        break;
    case Step::Execve:
        ORVIK_LOG_ERROR("execve failed: %s, (%d)%s", orvik::fmt::join(_args, " ").c_str(), failure.error,
                        errorText(failure.error).c_str());
        break;
    }
}

} // namespace orvik::process::detail
