#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/platform/unix/process.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/process/detail/child_launch.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

namespace agentbackuputils::process {

namespace ex = agentbackuputils::exception;
using orvik::process::detail::ChildLaunch;
using orvik::process::detail::IoInfo;
using orvik::process::detail::IoType;
using orvik::process::detail::OwnedFd;

namespace {

constexpr int kPollIntervalMs = 10;
constexpr unsigned kPipeCloseWaitMs = 2000;
constexpr unsigned kTermWaitMs = 5000;
constexpr int kEndedWithoutStatus = 255;

// The errno-mapped exception, with the source position and our pid in front.
#define AB_THROW_ERRNO(error, format, ...)                                                                             \
    ::agentbackuputils::exception::throwErrnoError((error), "%s:%d(%u) " format, __FILE__, __LINE__,                   \
                                                   static_cast<unsigned>(::getpid()) __VA_OPT__(, ) __VA_ARGS__)

void setFile(IoInfo& io, const std::string& path, int create_mode)
{
    io.type = IoType::FILE;
    io.path = orvik::Path(path);
    if (create_mode > 0) {
        io.create_mode = create_mode;
    }
}

void setDescriptor(IoInfo& io, int fd)
{
    io.type = IoType::FD;
    io.fd = fd;
}

void closeEnd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

pid_t forkChild(const char* what)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        AB_THROW_ERRNO(errno, "%s", what);
    }
    return pid;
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
    ~Impl() { closePipes(); }

    std::vector<std::string> cmd_args;
    bool do_clean_env = true;
    std::map<std::string, std::string> environ;
    std::set<int> fd_reserved;
    IoInfo std_input;
    IoInfo std_output;
    IoInfo std_error;
    ChildInfo child;

    void refuseToStart() const
    {
        if (child.pid >= 0) {
            throw ex::InvalidArgument("could not fork two child.");
        }
        if (cmd_args.empty()) {
            throw ex::InvalidArgument("no program to run");
        }
    }

    ChildLaunch launch(const orvik::process::detail::StdStreams& streams) const
    {
        return ChildLaunch(cmd_args, orvik::process::detail::childEnvironment(!do_clean_env, environ), streams,
                           fd_reserved, std::nullopt);
    }

    // After fork, in the parent: logs what the child reported before it gave up.
    void logSetupFailure(ChildLaunch& started) const
    {
        if (started.logChildFailure()) {
            AB_LOG_ERR("default_component", "exception when init subprocess, %s", cmd_args[0].c_str());
        }
    }

    bool closePipes()
    {
        const bool anyOpen = child.fd_pipe_send >= 0 || child.fd_pipe_recv >= 0;
        closeEnd(child.fd_pipe_send);
        closeEnd(child.fd_pipe_recv);
        return anyOpen;
    }

    // Blocking without WNOHANG; with it, polls until the time is used up.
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
                AB_THROW_ERRNO(error, "waitpid [%d] failed", pid);
            }
            if (ret == child.pid) {
                child.pid = -1;
                child.status = status;
                return status;
            }
            if (ret > 0) {
                throw ex::Exception("waitpid unkown bahavior ret[%d], child.pid[%d]", ret, child.pid);
            }
            agentbackuputils::sleep(kPollIntervalMs);
            timeout_msec -= kPollIntervalMs;
            if (timeout_msec < 0) {
                throw ex::Timeout("wait proces timeout");
            }
        }
    }

    // True when the child ended, or was reaped elsewhere, within the limit.
    bool endsWithin(unsigned timeout_msec)
    {
        try {
            waitFor(timeout_msec, WNOHANG);
            return true;
        } catch (const ex::Timeout&) {
            return false;
        } catch (const ex::NotFound&) {
            child.pid = -1;
            child.status = kEndedWithoutStatus;
            return true;
        }
    }
};

SubProcess::SubProcess() : _impl(std::make_unique<Impl>()) {}

SubProcess::SubProcess(const std::vector<std::string>& cmd_args) : _impl(std::make_unique<Impl>(cmd_args)) {}

SubProcess::SubProcess(SubProcess&& other) noexcept = default;

SubProcess& SubProcess::operator=(SubProcess&& other) noexcept = default;

SubProcess::~SubProcess()
{
    if (!_impl || _impl->child.pid < 0) {
        return;
    }
    try {
        killChild();
    } catch (const std::exception& e) {
        AB_LOG_ERR("default_component", "SubProcess dtor error, %s", e.what());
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

std::string SubProcess::toString() const
{
    std::string text;
    for (const std::string& arg : _impl->cmd_args) {
        text += text.empty() ? arg : " " + arg;
    }
    return text;
}

std::vector<std::string> SubProcess::getCommandLine() const
{
    return _impl->cmd_args;
}

void SubProcess::setEnv(const std::string& key, const std::string& value)
{
    _impl->environ[key] = value;
}

void SubProcess::keepEnv(bool isKeepEnv)
{
    _impl->do_clean_env = !isKeepEnv;
}

void SubProcess::addFdPreserved(int fd)
{
    _impl->fd_reserved.insert(fd);
}

void SubProcess::setStdInput(const std::string& path)
{
    setFile(_impl->std_input, path, 0);
}

void SubProcess::setStdInput(FileHandle fd)
{
    setDescriptor(_impl->std_input, fd);
}

void SubProcess::setStdOutput(const std::string& path, int create_mode)
{
    setFile(_impl->std_output, path, create_mode);
}

void SubProcess::setStdOutput(FileHandle fd)
{
    setDescriptor(_impl->std_output, fd);
}

void SubProcess::setStdError(const std::string& path, int create_mode)
{
    setFile(_impl->std_error, path, create_mode);
}

void SubProcess::setStdError(FileHandle fd)
{
    setDescriptor(_impl->std_error, fd);
}

std::pair<int, int> SubProcess::pipe(bool to_send, bool to_recv, bool ignore_stderr)
{
    Impl& impl = *_impl;
    impl.refuseToStart();
    const std::string& program = impl.cmd_args[0];
    if (::access(program.c_str(), F_OK) != 0 && errno == ENOENT) {
        throw ex::FileNotExist("binary not exist [%s]", program.c_str());
    }

    // Close-on-exec from the start, so that a child another thread starts meanwhile never inherits them.
    OwnedFd sendRead;
    OwnedFd sendWrite;
    OwnedFd recvRead;
    OwnedFd recvWrite;
    if (to_send) {
        impl.std_input.type = IoType::DEV_NULL;
        if (!orvik::process::detail::makePipe(sendRead, sendWrite)) {
            AB_THROW_ERRNO(errno, "send pipe failed");
        }
    } else if (impl.std_input.type == IoType::KEEP) {
        impl.std_input.type = IoType::DEV_NULL;
    }
    if (to_recv) {
        impl.std_output.type = IoType::DEV_NULL;
        if (!orvik::process::detail::makePipe(recvRead, recvWrite)) {
            AB_THROW_ERRNO(errno, "recv pipe failed");
        }
    }

    orvik::process::detail::StdStreams streams{impl.std_input, impl.std_output, impl.std_error};
    if (to_send) {
        setDescriptor(streams[STDIN_FILENO], sendRead.get());
    }
    if (to_recv) {
        setDescriptor(streams[STDOUT_FILENO], recvWrite.get());
        if (!ignore_stderr) {
            setDescriptor(streams[STDERR_FILENO], recvWrite.get());
        }
    }
    ChildLaunch started = impl.launch(streams);
    const pid_t pid = forkChild("fork failed");
    if (pid == 0) {
        started.execChild();
    }
    impl.child.pid = pid;
    if (to_send) {
        impl.child.fd_pipe_send = sendWrite.release();
    }
    if (to_recv) {
        impl.child.fd_pipe_recv = recvRead.release();
    }
    sendRead.reset();
    recvWrite.reset();
    impl.logSetupFailure(started);
    return {impl.child.fd_pipe_send, impl.child.fd_pipe_recv};
}

int SubProcess::call()
{
    forkBackground();
    return wait();
}

void SubProcess::check_call()
{
    const int status = call();
    if ((status & 0x7f) != 0 || (status & 0xff00) != 0) {
        throw ex::Exception("called process returns a non-zero return code. %s", _impl->cmd_args[0].c_str());
    }
}

void SubProcess::forkBackground()
{
    Impl& impl = *_impl;
    impl.refuseToStart();
    ChildLaunch started = impl.launch({impl.std_input, impl.std_output, impl.std_error});
    const pid_t pid = forkChild("fork failed");
    if (pid == 0) {
        started.execChild();
    }
    impl.child.pid = pid;
    impl.logSetupFailure(started);
}

void SubProcess::daemonize()
{
    Impl& impl = *_impl;
    impl.refuseToStart();
    ChildLaunch started = impl.launch({impl.std_input, impl.std_output, impl.std_error});
    const pid_t first = forkChild("first fork failed");
    if (first == 0) {
        started.execDaemon(true);
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0) {
        if (errno != EINTR) {
            AB_THROW_ERRNO(errno, "waitpid failed for first child");
        }
    }
    impl.logSetupFailure(started);
}

pid_t SubProcess::preserve()
{
    Impl& impl = *_impl;
    if (impl.child.pid < 0 || impl.child.fd_pipe_send >= 0 || impl.child.fd_pipe_recv >= 0) {
        throw ex::InvalidArgument("no child.");
    }
    return std::exchange(impl.child.pid, -1);
}

pid_t SubProcess::getChildPid() const
{
    return _impl->child.pid;
}

int SubProcess::wait()
{
    if (_impl->child.pid < 0) {
        errno = ESRCH;
        return -1;
    }
    return _impl->waitFor(0, 0);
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
            }
            return ret;
        }
        if (errno == EINTR) {
            agentbackuputils::sleep(1);
            continue;
        }
        if (errno == ECHILD) {
            impl.child.pid = -1;
            return -1;
        }
        AB_THROW_ERRNO(errno, "failed to wait pid [%u]", static_cast<unsigned>(impl.child.pid));
    }
}

int SubProcess::close()
{
    _impl->closePipes();
    return wait();
}

int SubProcess::killChild()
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
    if (impl.endsWithin(kTermWaitMs)) {
        return 0;
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be refused: reap it now so that no zombie stays behind.
    try {
        wait();
    } catch (const ex::NotFound&) {
        impl.child.pid = -1;
        impl.child.status = kEndedWithoutStatus;
    }
    return 0;
}

int killProcess(pid_t pid)
{
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid, SIGKILL);
}

} // namespace agentbackuputils::process
