#include "orvik/process/subprocess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>

#include "child_launch.h"
#include "orvik/env_settings.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/utility"

namespace orvik::process {

using detail::IoInfo;
using detail::IoType;

namespace {

constexpr int64_t kWaitForever = 4294967295LL;
constexpr int kPollIntervalMs = 10;
constexpr int kPipeCloseWaitMs = 2000;
// SIGKILL cannot be refused, but a process stuck in the kernel may take a while to go.
constexpr int kKillReapWaitMs = 2000;
constexpr int kEndedWithoutStatus = 255;

pid_t forkChild()
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        ORVIK_THROW_ERRNO("fork failed");
    }
    return pid;
}

IoInfo toDescriptor(const IoInfo& current, int fd)
{
    IoInfo io = current;
    io.type = IoType::FD;
    io.fd = fd;
    return io;
}

IoInfo toFile(const IoInfo& current, const orvik::Path& path, int create_mode)
{
    IoInfo io = current;
    io.type = IoType::FILE;
    io.path = path;
    if (create_mode > 0) {
        io.create_mode = create_mode;
    }
    return io;
}

void closeEnd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

struct SubProcess::Impl {
    struct ChildInfo {
        pid_t pid = -1;
        int status = 0;
        int fd_pipe_send = -1;
        int fd_pipe_recv = -1;
    };

    Impl() = default;
    explicit Impl(std::vector<std::string> args) : cmd_args(std::move(args)) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Pipe ends outlive a reaped child until closed; nobody can use them once the record is gone.
    ~Impl() { closePipes(); }

    std::vector<std::string> cmd_args;
    bool do_clean_env = true;
    std::map<std::string, std::string> environ;
    std::set<int> fd_reserved;
    IoInfo std_input;
    IoInfo std_output;
    IoInfo std_error;
    ChildInfo child;
    std::optional<uid_t> runningUid;
    detail::ChildPlacement placement;
    int exec_error = 0;

    void refuseToStart() const
    {
        if (child.pid >= 0) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "could not fork two child.");
        }
        if (cmd_args.empty()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "empty command");
        }
    }

    detail::StdStreams streams() const { return {std_input, std_output, std_error}; }

    // The parent sets the group as well, so that a signal sent right after the start already reaches it; a child
    // that ran execve first refuses it (EACCES) and has set it itself.
    void joinOwnGroup(pid_t pid) const
    {
        if (placement.newProcessGroup && !placement.newSession) {
            ::setpgid(pid, pid);
        }
    }

    std::vector<std::string> build_child_environ() const
    {
        std::vector<std::string> list;
        orvik::threads::MutexLock lock(orvik::environmentMutex());
        if (do_clean_env) {
            const char* path = ::getenv("PATH");
            if (path != nullptr && environ.count("PATH") == 0) {
                list.push_back(std::string("PATH=") + path);
            }
        } else {
            for (char** entry = ::environ; *entry != nullptr; ++entry) {
                const std::string text(*entry);
                if (environ.count(text.substr(0, text.find('='))) == 0) {
                    list.push_back(text);
                }
            }
        }
        for (const auto& [key, value] : environ) {
            list.push_back(key + "=" + value);
        }
        return list;
    }

    // True when at least one end was open.
    bool closePipes()
    {
        const bool anyOpen = child.fd_pipe_send >= 0 || child.fd_pipe_recv >= 0;
        closeEnd(child.fd_pipe_send);
        closeEnd(child.fd_pipe_recv);
        return anyOpen;
    }

    int waitFor(int64_t timeout_msec, int options)
    {
        for (;;) {
            int status = 0;
            const pid_t ret = ::waitpid(child.pid, &status, options);
            if (ret < 0) {
                const int error = errno;
                if (error == EINTR) {
                    continue;
                }
                const pid_t pid = child.pid;
                if (error == ECHILD) {
                    child.pid = -1;
                }
                ORVIK_THROW_ERRNO_VALUE(error, "waitpid [%d] failed", pid);
            }
            if (ret == child.pid) {
                child.pid = -1;
                child.status = status;
                return status;
            }
            if (ret > 0) {
                ORVIK_THROW(orvik::exception::Exception, "waitpid unknown behavior ret[%d], child.pid[%d]", ret,
                            child.pid);
            }
            orvik::msleep(kPollIntervalMs);
            timeout_msec -= kPollIntervalMs;
            if (timeout_msec < 0) {
                throw TimedOutException();
            }
        }
    }

    // True when the child ended (or is no longer ours) within the limit.
    bool endsWithin(int timeout_msec)
    {
        try {
            waitFor(timeout_msec, WNOHANG);
            return true;
        } catch (const TimedOutException&) {
            return false;
        } catch (const orvik::exception::NotFound&) {
            child.pid = -1;
            child.status = kEndedWithoutStatus;
            return true;
        }
    }
};

SubProcess::SubProcess() : _impl(std::make_unique<Impl>()) {}

SubProcess::SubProcess(const std::vector<std::string>& cmd_args) : _impl(std::make_unique<Impl>(cmd_args)) {}

SubProcess::SubProcess(const orvik::Path& cmd, const std::vector<std::string>& args)
    : _impl(std::make_unique<Impl>(std::vector<std::string>{cmd.str()}))
{
    addArg(args);
}

SubProcess::SubProcess(SubProcess&& rhs) noexcept = default;

SubProcess& SubProcess::operator=(SubProcess&& rhs) noexcept = default;

SubProcess::~SubProcess()
{
    if (!_impl || _impl->child.pid < 0) {
        return;
    }
    try {
        killChild();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("SubProcess dtor error, %s", e.what());
    }
}

void SubProcess::addArg(const std::string& arg)
{
    _impl->cmd_args.push_back(arg);
}

void SubProcess::addArg(const std::vector<std::string>& args)
{
    _impl->cmd_args.insert(_impl->cmd_args.end(), args.begin(), args.end());
}

void SubProcess::setEnv(const std::string& key, const std::string& value)
{
    _impl->environ[key] = value;
}

void SubProcess::setEnv(const std::map<std::string, std::string>& envs)
{
    for (const auto& [key, value] : envs) {
        _impl->environ[key] = value;
    }
}

void SubProcess::keepEnv(bool isKeepEnv)
{
    _impl->do_clean_env = !isKeepEnv;
}

void SubProcess::addFdPreserved(int fd)
{
    _impl->fd_reserved.insert(fd);
}

void SubProcess::setStdInput(const orvik::Path& path)
{
    _impl->std_input = toFile(_impl->std_input, path, 0);
}

void SubProcess::setStdInput(int fd)
{
    _impl->std_input = toDescriptor(_impl->std_input, fd);
}

void SubProcess::setStdOutput(const orvik::Path& path, int create_mode)
{
    _impl->std_output = toFile(_impl->std_output, path, create_mode);
}

void SubProcess::setStdOutput(int fd)
{
    _impl->std_output = toDescriptor(_impl->std_output, fd);
}

void SubProcess::setStdError(const orvik::Path& path, int create_mode)
{
    _impl->std_error = toFile(_impl->std_error, path, create_mode);
}

void SubProcess::setStdError(int fd)
{
    _impl->std_error = toDescriptor(_impl->std_error, fd);
}

void SubProcess::setRunningUid(uid_t uid)
{
    ORVIK_LOG_INFO("setuid %lu", static_cast<unsigned long>(uid));
    _impl->runningUid = uid;
}

void SubProcess::setNewProcessGroup()
{
    _impl->placement.newProcessGroup = true;
}

void SubProcess::setWorkingDirectory(const orvik::Path& path)
{
    _impl->placement.workingDirectory = path.str();
}

void SubProcess::setNewSession()
{
    _impl->placement.newSession = true;
}

int SubProcess::getExecError() const
{
    return _impl->exec_error;
}

int SubProcess::getExitStatus() const
{
    return _impl->child.status;
}

std::string SubProcess::toString() const
{
    return orvik::fmt::join(_impl->cmd_args, " ");
}

std::vector<std::string> SubProcess::getCommandLine() const
{
    return _impl->cmd_args;
}

pid_t SubProcess::getChildPid() const
{
    return _impl->child.pid;
}

int SubProcess::call()
{
    forkBackground();
    return wait();
}

void SubProcess::check_call()
{
    if (call() != 0) {
        ORVIK_THROW(orvik::exception::Exception, "called process returns a non-zero return code. %s",
                    _impl->cmd_args[0].c_str());
    }
}

void SubProcess::forkBackground()
{
    Impl& impl = *_impl;
    impl.refuseToStart();
    detail::ChildLaunch launch(impl.cmd_args, impl.build_child_environ(), impl.streams(), impl.fd_reserved,
                               impl.runningUid, impl.placement);
    const pid_t pid = forkChild();
    if (pid == 0) {
        launch.execChild();
    }
    impl.child.pid = pid;
    impl.joinOwnGroup(pid);
    launch.logChildFailure();
    impl.exec_error = launch.execError();
}

std::pair<int, int> SubProcess::pipe(bool to_send, bool to_recv, bool join_stderr)
{
    Impl& impl = *_impl;
    impl.refuseToStart();
    const std::string& program = impl.cmd_args[0];
    if (::access(program.c_str(), F_OK) != 0 && errno == ENOENT) {
        ORVIK_THROW(orvik::exception::FileNotExist, "binary not exist [%s]", program.c_str());
    }

    detail::OwnedFd sendRead;
    detail::OwnedFd sendWrite;
    detail::OwnedFd recvRead;
    detail::OwnedFd recvWrite;
    if (to_send) {
        impl.std_input.type = IoType::DEV_NULL;
        if (!detail::makePipe(sendRead, sendWrite)) {
            ORVIK_THROW_ERRNO("send pipe failed");
        }
    } else if (impl.std_input.type == IoType::KEEP) {
        impl.std_input.type = IoType::DEV_NULL;
    }
    if (to_recv) {
        impl.std_output.type = IoType::DEV_NULL;
        if (!detail::makePipe(recvRead, recvWrite)) {
            ORVIK_THROW_ERRNO("recv pipe failed");
        }
    }

    detail::StdStreams streams = impl.streams();
    if (to_send) {
        streams[STDIN_FILENO] = toDescriptor(streams[STDIN_FILENO], sendRead.get());
    }
    if (to_recv) {
        streams[STDOUT_FILENO] = toDescriptor(streams[STDOUT_FILENO], recvWrite.get());
        if (join_stderr) {
            streams[STDERR_FILENO] = toDescriptor(streams[STDERR_FILENO], recvWrite.get());
        }
    }
    detail::ChildLaunch launch(impl.cmd_args, impl.build_child_environ(), streams, impl.fd_reserved, impl.runningUid,
                               impl.placement);
    const pid_t pid = forkChild();
    if (pid == 0) {
        launch.execChild();
    }
    impl.child.pid = pid;
    impl.joinOwnGroup(pid);
    // Our ends are close-on-exec from the start, so no later child inherits them.
    if (to_send) {
        closeEnd(impl.child.fd_pipe_send);
        impl.child.fd_pipe_send = sendWrite.release();
    }
    if (to_recv) {
        closeEnd(impl.child.fd_pipe_recv);
        impl.child.fd_pipe_recv = recvRead.release();
    }
    sendRead.reset();
    recvWrite.reset();
    launch.logChildFailure();
    impl.exec_error = launch.execError();
    return {impl.child.fd_pipe_send, impl.child.fd_pipe_recv};
}

pid_t SubProcess::forkDaemon(bool set_sid)
{
    Impl& impl = *_impl;
    impl.refuseToStart();
    for (IoInfo* io : {&impl.std_input, &impl.std_output, &impl.std_error}) {
        if (io->type == IoType::KEEP) {
            io->type = IoType::DEV_NULL;
        }
    }
    detail::ChildLaunch launch(impl.cmd_args, impl.build_child_environ(), impl.streams(), impl.fd_reserved,
                               impl.runningUid, impl.placement);
    const pid_t pid = forkChild();
    if (pid == 0) {
        launch.execDaemon(set_sid);
    }
    impl.child.pid = pid;
    const int status = wait();
    const pid_t daemon = status == 0 ? launch.readDaemonPid() : -1;
    launch.logChildFailure();
    if (status != 0) {
        throw std::logic_error("double fork with return != 0");
    }
    return daemon;
}

void SubProcess::exec()
{
    Impl& impl = *_impl;
    if (impl.cmd_args.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "empty command");
    }
    detail::ChildLaunch launch(impl.cmd_args, impl.build_child_environ(), impl.streams(), impl.fd_reserved,
                               impl.runningUid, impl.placement);
    launch.execInPlace();
}

int SubProcess::wait()
{
    if (_impl->child.pid < 0) {
        errno = ESRCH;
        return -1;
    }
    return _impl->waitFor(kWaitForever, 0);
}

int SubProcess::wait(unsigned int timeout_msec)
{
    if (_impl->child.pid < 0) {
        errno = ESRCH;
        return -1;
    }
    return _impl->waitFor(timeout_msec, WNOHANG);
}

pid_t SubProcess::waitNoHang()
{
    Impl& impl = *_impl;
    if (impl.child.pid < 0) {
        errno = ESRCH;
        return -1;
    }
    for (;;) {
        int status = 0;
        const pid_t ret = ::waitpid(impl.child.pid, &status, WNOHANG);
        if (ret >= 0) {
            if (ret > 0) {
                impl.child.pid = -1;
                impl.child.status = status;
            }
            return ret;
        }
        if (errno == EINTR) {
            orvik::msleep(1);
            continue;
        }
        if (errno == ECHILD) {
            impl.child.pid = -1;
            return -1;
        }
        ORVIK_THROW_ERRNO("failed to wait pid [%u]", static_cast<unsigned>(impl.child.pid));
    }
}

int SubProcess::close()
{
    _impl->closePipes();
    return wait();
}

int SubProcess::killChild(int termWaitMs)
{
    Impl& impl = *_impl;
    if (impl.child.pid < 0) {
        errno = ESRCH;
        return -1;
    }
    const pid_t pid = impl.child.pid;
    // A piped child usually ends by itself once its input closes.
    if (impl.closePipes() && impl.endsWithin(kPipeCloseWaitMs)) {
        return 0;
    }
    ::kill(pid, SIGTERM);
    if (impl.endsWithin(termWaitMs)) {
        return 0;
    }
    ::kill(pid, SIGKILL);
    // Reaped here so that no zombie is left; still recorded if even this did not end it.
    impl.endsWithin(kKillReapWaitMs);
    return 0;
}

pid_t SubProcess::preserve()
{
    Impl& impl = *_impl;
    if (impl.child.pid < 0 || impl.child.fd_pipe_send >= 0 || impl.child.fd_pipe_recv >= 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "no child.");
    }
    return std::exchange(impl.child.pid, -1);
}

} // namespace orvik::process
