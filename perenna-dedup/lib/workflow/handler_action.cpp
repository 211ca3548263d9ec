/*
 * Starts the action program, talks to it over two pipes, and turns the way it ended into an
 * ExitStatus or an exception. The Handler constructor reads the greeting and, when a time came
 * with it, opens the progress record that connectHandler() created in the other process. The
 * SIGCHLD handler sets a flag; reads, writes, progress, cancellation and status calls first go
 * through collectChildExit(), which reaps the child when the flag is set. Reaping settles _blAlive
 * and _status, on which those calls then rest.
 */
#include "workflow/handler_action.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>

#include "jobqueue.pb.h"
#include "orvik/exception/throw.h"
#include "orvik/os/fs_util.h"
#include "orvik/process/scoped_sigaction.h"
#include "orvik/process/subprocess.h"
#include "orvik/progress.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace DedupError = orvik::exception::DedupEngine;

constexpr int ReapPollMs = 10;
constexpr int TermWaitMs = 5000;
constexpr int KillReapWaitMs = 2000;

// The command is an argument of "%s", so a percent sign in a path is not read as a format
// directive. [[noreturn]] lets the cases of checkExitStatus() stand without a break.
template <typename E> [[noreturn]] void throwWithCommand(const std::string& command)
{
    ORVIK_THROW(E, "%s", command.c_str());
}

} // namespace

struct Handler::Impl {
    // Members are built in declaration order, so both signal handlers are in place before _proc
    // exists, and a child that ends at once still sets _childEvent.
    Impl(const orvik::Path& binPath, const std::vector<std::string>& args)
        : _sChild({SIGCHLD}, 0, [this](int) { _childEvent.store(true); }), _sPipe({SIGPIPE}, 0, [](int) {}),
          _proc(binPath, args)
    {
        _proc.keepEnv(true);
        _pipe = _proc.pipe(true, true);
        _blAlive = true;
    }

    std::string getCommand() const
    {
        std::string command;
        for (const std::string& arg : _proc.getCommandLine()) {
            command += arg + " ";
        }
        return command;
    }

    // The signal handler only notes that some child changed state; the child is reaped here, on
    // the owner's thread, and only when it is ours.
    void collectChildExit()
    {
        // The flag is cleared before waitpid() runs, so a SIGCHLD that arrives during the check
        // sets it again and is seen by the next call.
        if (_childEvent.exchange(false)) {
            reapIfEnded();
        }
    }

    // True once the child is gone.
    bool reapIfEnded()
    {
        if (!_blAlive) {
            return true;
        }
        const pid_t pid = _proc.getChildPid();
        // waitpid() with 0 or -1 would wait for other children of this process and take their exit
        // status.
        if (pid <= 0) {
            _blAlive = false;
            return true;
        }
        int status = 0;
        pid_t ended = 0;
        do {
            ended = ::waitpid(pid, &status, WNOHANG);
        } while (ended < 0 && errno == EINTR);
        if (ended == 0) {
            return false;
        }
        // On an error such as ECHILD the status is lost: the child counts as gone and _status
        // stays Unknown.
        if (ended == pid) {
            recordWaitStatus(status);
        }
        _blAlive = false;
        // Already reaped: the process object only drops its record of the child.
        _proc.waitNoHang();
        return true;
    }

    // Polls without looking at _childEvent. With 5000 ms it checks at 0, 10, ... 5000, which is
    // 501 checks and 500 sleeps; time spent outside the sleeps is not counted.
    bool reapWithin(int timeoutMs)
    {
        for (int waited = 0;; waited += ReapPollMs) {
            if (reapIfEnded()) {
                return true;
            }
            if (waited >= timeoutMs) {
                return false;
            }
            orvik::msleep(ReapPollMs);
        }
    }

    void recordWaitStatus(int status)
    {
        // Exit code 9 becomes ServerBusy; a code without an enumerator is kept as a bare number
        // and ends in the default case of checkExitStatus(). Death by a signal other than SIGTERM
        // leaves Unknown.
        if (WIFEXITED(status)) {
            _status = static_cast<ExitStatus>(WEXITSTATUS(status));
        } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
            _status = ExitStatus::Canceled;
        }
    }

    void requireAlive()
    {
        collectChildExit();
        if (!_blAlive) {
            ORVIK_THROW(orvik::exception::Disconnect, "child process not found");
        }
    }

    // Written from the signal handler, hence atomic, and declared before _sChild so that it
    // outlives the handler that uses it.
    std::atomic<bool> _childEvent{false};
    orvik::process::ScopedSigAction _sChild;
    // A write to a program that has ended fails with EPIPE instead of killing this process.
    orvik::process::ScopedSigAction _sPipe;
    bool _blAlive = false;
    ExitStatus _status = ExitStatus::Unknown;
    orvik::process::SubProcess _proc;
    std::pair<int, int> _pipe{-1, -1};
    std::pair<uint32_t, float> _prog{0, 0.0f};
    std::unique_ptr<orvik::Progress> _pProg;
};

std::string make_prog_key(uint32_t pid, uint64_t time)
{
    return orvik::util::sprintf("%u-%lu.prog", pid, time);
}

std::string getActionKey(Action act)
{
    switch (act) {
    case Action::Unlink:
        return "Unlink";
    case Action::IntegrityCheck:
        return "IntegrityCheck";
    default:
        return "";
    }
}

ProgStack connectHandler(Action act)
{
    const std::string key = getActionKey(act);
    const int64_t now = ::time(nullptr);
    // The record must exist before the greeting goes out, because the reader opens it as soon as
    // it has the time. The same `now` goes into the key and the pipe, so both sides form one name.
    ProgStack progress(make_prog_key(static_cast<uint32_t>(::getpid()), static_cast<uint64_t>(now)), false);
    orvik::os::writeAdv(STDOUT_FILENO, key.data(), key.size());
    orvik::os::writeAdv(STDOUT_FILENO, &now, sizeof now);
    return progress;
}

Handler::Handler(const orvik::Path& binPath, const std::vector<std::string>& args, const std::string& connKey)
    : _impl(std::make_unique<Impl>(binPath, args))
{
    std::string received(connKey.size(), '\0');
    received.resize(pipeRead(received.data(), received.size()));
    if (received.empty() || connKey.compare(0, received.size(), received) != 0) {
        ORVIK_THROW(DedupError::FailedConnect, "Invalid connection string[%s]", received.c_str());
    }
    // Stays 0 when the program sends no time; the handler then works without a progress record and
    // getProgress() reports stage 0 and 0 percent.
    int64_t time = 0;
    pipeRead(reinterpret_cast<char*>(&time), sizeof time);
    if (time == 0) {
        return;
    }
    const pid_t pid = _impl->_proc.getChildPid();
    if (pid < 2) {
        ORVIK_THROW(orvik::exception::Disconnect, "child process not found");
    }
    const std::string progKey = make_prog_key(static_cast<uint32_t>(pid), static_cast<uint64_t>(time));
    try {
        _impl->_pProg = std::make_unique<orvik::Progress>(progKey, orvik::ProgAct::Read);
    } catch (const orvik::exception::FileNotExist&) {
        ORVIK_THROW(orvik::exception::Disconnect, "child process not found. prog_key [%s]", progKey.c_str());
    }
}

Handler::~Handler() = default;

orvik::Path Handler::getActionExePath()
{
    return orvik::Path::exePath().dirname().join(ACTION_BIN_NAME);
}

void Handler::launch()
{
    pipeWrite(ACT_CMD_RUN, ACT_CMD_LENGTH);
}

void Handler::pipeWrite(const char* stBuf, size_t cbBuf) const
{
    _impl->requireAlive();
    orvik::os::writeAdv(_impl->_pipe.first, stBuf, cbBuf);
}

size_t Handler::pipeRead(char* stBuf, size_t cbBuf) const
{
    _impl->requireAlive();
    return orvik::os::readAdv(_impl->_pipe.second, stBuf, cbBuf);
}

std::tuple<bool, uint32_t, float> Handler::getProgress() const
{
    // The child's state is taken before the record is read, so a result with alive == false still
    // carries the last progress the program published.
    _impl->collectChildExit();
    if (_impl->_pProg) {
        const auto record = _impl->_pProg->get();
        if (std::get<0>(record)) {
            _impl->_prog = {std::get<1>(record), std::get<2>(record)};
        }
    }
    return {_impl->_blAlive, _impl->_prog.first, _impl->_prog.second};
}

// Reaped here rather than by the process object, so that the way the program ended is kept.
void Handler::cancel() const
{
    _impl->collectChildExit();
    if (!_impl->_blAlive) {
        return;
    }
    // A child that is not yet reaped keeps its pid, so the signals below cannot reach an unrelated
    // process that was given the same number.
    const pid_t pid = _impl->_proc.getChildPid();
    ::kill(pid, SIGTERM);
    if (_impl->reapWithin(TermWaitMs)) {
        return;
    }
    ::kill(pid, SIGKILL);
    // The result is not passed on: after about 7 seconds in all, cancel() returns even if the
    // child has not been reaped, and _blAlive then stays true.
    _impl->reapWithin(KillReapWaitMs);
}

// Does not wait. Unknown can mean a program still running, exit code 1, or death by a signal other
// than SIGTERM.
ExitStatus Handler::getExitStatus() const
{
    _impl->collectChildExit();
    return _impl->_status;
}

void Handler::checkExitStatus() const
{
    const std::string command = _impl->getCommand();
    switch (getExitStatus()) {
    case ExitStatus::Success:
        return;
    case ExitStatus::Canceled:
        throwWithCommand<DedupError::Canceled>(command);
    case ExitStatus::NoPerm:
        throwWithCommand<orvik::exception::NoPerm>(command);
    case ExitStatus::NoSpace:
        throwWithCommand<orvik::exception::NoSpace>(command);
    case ExitStatus::NoQuota:
        throwWithCommand<orvik::exception::NoQuota>(command);
    case ExitStatus::DataCorrupt:
        throwWithCommand<orvik::exception::DataCorrupt>(command);
    case ExitStatus::NotSupportOlderVersion:
        throwWithCommand<DedupError::NotSupportOlderVersion>(command);
    case ExitStatus::NotSupportNewerVersion:
        throwWithCommand<DedupError::NotSupportNewerVersion>(command);
    case ExitStatus::ServerBusy:
        throwWithCommand<DedupError::ServerBusy>(command);
    case ExitStatus::ServerBusyWrite:
        throwWithCommand<DedupError::ServerBusyWrite>(command);
    case ExitStatus::ServerBusyUnlink:
        throwWithCommand<DedupError::ServerBusyUnlink>(command);
    case ExitStatus::ServerBusyUpgrade:
        throwWithCommand<DedupError::ServerBusyUpgrade>(command);
    case ExitStatus::ServerBusyIntegrityCheck:
        throwWithCommand<DedupError::ServerBusyIntegrityCheck>(command);
    default:
        throwWithCommand<DedupError::DedupException>(command);
    }
}

} // namespace DedupEngine
