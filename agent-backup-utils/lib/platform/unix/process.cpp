/*
 * Runs child processes for the utilities by forwarding to orvik::process::SubProcess, held behind
 * a private Impl. Setters and getters pass straight through, while the calls that start, wait for,
 * close or kill a child go through translated, which turns the core's exceptions into the
 * utilities' own classes. Arguments, environment and redirections are set first, then comes a
 * start call, then a wait or close. Destroying an object whose child is still recorded kills that
 * child.
 */
#include <agent-backup-utils/platform/unix/process.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <orvik/exception/exception>
#include <orvik/process/subprocess.h>

#include <signal.h>

#include <cerrno>

namespace agentbackuputils::process {

namespace ex = agentbackuputils::exception;

namespace {

// The core's errors as the classes that callers of the utilities catch, with the same message.
[[noreturn]] void rethrowAsToolError()
{
    try {
        // The bare throw raises the exception being handled once more, so this may be called only
        // from inside a catch block; with none active it ends the program through std::terminate.
        throw;
    } catch (const orvik::process::TimedOutException&) {
        throw ex::Timeout("wait proces timeout");
    } catch (const orvik::exception::FileNotExist& e) {
        // The core's text goes in as an argument to "%s", so a percent sign in it is not read as a
        // format.
        throw ex::FileNotExist("%s", e.what());
    } catch (const orvik::exception::NotFound& e) {
        throw ex::NotFound("%s", e.what());
    } catch (const orvik::exception::NoSpace& e) {
        throw ex::NoSpace("%s", e.what());
    } catch (const orvik::exception::InvalidArgument& e) {
        throw ex::InvalidArgument("%s", e.what());
    } catch (const orvik::exception::Exception& e) {
        // The general class comes last: handlers are tried in order, and placed earlier it would
        // take the specific errors above and lose their type.
        throw ex::Exception("%s", e.what());
    }
}

// Hands back the result of call, or nothing for a void one; exceptions that are not the core's,
// such as std::bad_alloc, pass through unchanged.
template <typename Call> auto translated(Call&& call)
{
    try {
        return call();
    } catch (const orvik::process::TimedOutException&) {
        rethrowAsToolError();
    } catch (const orvik::exception::Exception&) {
        rethrowAsToolError();
    }
}

} // namespace

// The core's child process does the work: everything prepared before fork, only async-signal-safe calls
// between fork and exec, close-on-exec pipes.
struct SubProcess::Impl {
    orvik::process::SubProcess core;
};

SubProcess::SubProcess() : _impl(std::make_unique<Impl>()) {}

SubProcess::SubProcess(const std::vector<std::string>& cmd_args)
    : _impl(std::make_unique<Impl>(Impl{orvik::process::SubProcess(cmd_args)}))
{}

// Defaulted here because unique_ptr needs the complete Impl to delete it; the moved-from object is
// left with a null _impl.
SubProcess::SubProcess(SubProcess&& other) noexcept = default;

SubProcess& SubProcess::operator=(SubProcess&& other) noexcept = default;

SubProcess::~SubProcess()
{
    // _impl is null after a move, and a negative pid means no child is recorded, so there is
    // nothing to kill.
    if (!_impl || _impl->core.getChildPid() < 0) {
        return;
    }
    // Destructors are noexcept by default, so an exception leaving this one would call
    // std::terminate; it is logged instead.
    try {
        killChild();
    } catch (const std::exception& e) {
        AB_LOG_ERR("default_component", "SubProcess dtor error, %s", e.what());
    }
}

void SubProcess::addArg(const std::string& arg)
{
    _impl->core.addArg(arg);
}

void SubProcess::addArg(const std::vector<std::string>& args)
{
    _impl->core.addArg(args);
}

std::string SubProcess::toString() const
{
    return _impl->core.toString();
}

std::vector<std::string> SubProcess::getCommandLine() const
{
    return _impl->core.getCommandLine();
}

void SubProcess::setEnv(const std::string& key, const std::string& value)
{
    _impl->core.setEnv(key, value);
}

void SubProcess::keepEnv(bool isKeepEnv)
{
    _impl->core.keepEnv(isKeepEnv);
}

void SubProcess::addFdPreserved(int fd)
{
    _impl->core.addFdPreserved(fd);
}

void SubProcess::setStdInput(const std::string& path)
{
    _impl->core.setStdInput(orvik::Path(path));
}

void SubProcess::setStdInput(FileHandle fd)
{
    _impl->core.setStdInput(fd);
}

void SubProcess::setStdOutput(const std::string& path, int create_mode)
{
    _impl->core.setStdOutput(orvik::Path(path), create_mode);
}

void SubProcess::setStdOutput(FileHandle fd)
{
    _impl->core.setStdOutput(fd);
}

void SubProcess::setStdError(const std::string& path, int create_mode)
{
    _impl->core.setStdError(orvik::Path(path), create_mode);
}

void SubProcess::setStdError(FileHandle fd)
{
    _impl->core.setStdError(fd);
}

void SubProcess::setRunningUid(uid_t uid)
{
    _impl->core.setRunningUid(uid);
}

void SubProcess::setNewProcessGroup()
{
    _impl->core.setNewProcessGroup();
}

void SubProcess::setWorkingDirectory(const std::string& path)
{
    _impl->core.setWorkingDirectory(orvik::Path(path));
}

void SubProcess::setNewSession()
{
    _impl->core.setNewSession();
}

int SubProcess::getExecError() const
{
    return _impl->core.getExecError();
}

int SubProcess::getExitStatus() const
{
    return _impl->core.getExitStatus();
}

std::pair<int, int> SubProcess::pipe(bool to_send, bool to_recv, bool ignore_stderr)
{
    // The core's third flag has the opposite sense: ignore_stderr true is passed on as false.
    return translated([&] { return _impl->core.pipe(to_send, to_recv, !ignore_stderr); });
}

int SubProcess::call()
{
    return translated([&] { return _impl->core.call(); });
}

void SubProcess::check_call()
{
    translated([&] { _impl->core.check_call(); });
}

void SubProcess::forkBackground()
{
    translated([&] { _impl->core.forkBackground(); });
}

void SubProcess::daemonize()
{
    translated([&] { _impl->core.forkDaemon(true); });
}

void SubProcess::exec()
{
    translated([&] { _impl->core.exec(); });
}

pid_t SubProcess::preserve()
{
    return translated([&] { return _impl->core.preserve(); });
}

pid_t SubProcess::getChildPid() const
{
    return _impl->core.getChildPid();
}

int SubProcess::wait()
{
    return translated([&] { return _impl->core.wait(); });
}

int SubProcess::wait(unsigned int timeout_msec)
{
    return translated([&] { return _impl->core.wait(timeout_msec); });
}

pid_t SubProcess::waitNoHang()
{
    return translated([&] { return _impl->core.waitNoHang(); });
}

int SubProcess::close()
{
    return translated([&] { return _impl->core.close(); });
}

int SubProcess::killChild()
{
    const int result = translated([&] { return _impl->core.killChild(); });
    // SIGKILL cannot be refused; a child still recorded after the core's bounded wait is reaped here, so that
    // no zombie stays behind.
    if (result == 0 && _impl->core.getChildPid() >= 0) {
        translated([&] { return _impl->core.wait(); });
    }
    // The caller gets the result of the kill; the status from the extra wait is dropped.
    return result;
}

int killProcess(pid_t pid)
{
    // kill treats 0 as the caller's own process group, -1 as every process it may signal and lower
    // values as a group, so these are refused with ESRCH, as for a missing process.
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid, SIGKILL);
}

} // namespace agentbackuputils::process
