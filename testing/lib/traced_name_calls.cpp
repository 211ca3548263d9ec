#include "palisor/testing/traced_name_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/limits.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>

namespace palisor::testing {

namespace {

struct CallShape {
    NameCall::Kind kind;
    uint64_t pathAddress;
};

// What the stopped call does to a name, and where its path lies, when it is one of those traced.
std::optional<CallShape> nameCallOf(const __ptrace_syscall_info& call)
{
    const auto& args = call.entry.args;
    switch (call.entry.nr) {
#ifdef SYS_mkdir
    case SYS_mkdir:
        return CallShape{NameCall::Make, args[0]};
#endif
    case SYS_mkdirat:
        return CallShape{NameCall::Make, args[1]};
#ifdef SYS_rename
    case SYS_rename:
        return CallShape{NameCall::Rename, args[0]};
#endif
#ifdef SYS_renameat
    case SYS_renameat:
        return CallShape{NameCall::Rename, args[1]};
#endif
    case SYS_renameat2:
        return CallShape{NameCall::Rename, args[1]};
#ifdef SYS_unlink
    case SYS_unlink:
        return CallShape{NameCall::Remove, args[0]};
#endif
#ifdef SYS_rmdir
    case SYS_rmdir:
        return CallShape{NameCall::Remove, args[0]};
#endif
    case SYS_unlinkat:
        return CallShape{NameCall::Remove, args[1]};
    default:
        return std::nullopt;
    }
}

std::string stringAt(pid_t pid, uint64_t address)
{
    const std::string memory = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(memory.c_str(), O_RDONLY | O_CLOEXEC);
    char text[PATH_MAX] = {};
    const ssize_t count = fd >= 0 ? ::pread(fd, text, sizeof text, static_cast<off_t>(address)) : -1;
    EXPECT_GT(count, 0) << "reading the traced child's memory: " << std::strerror(errno);
    if (fd >= 0) {
        ::close(fd);
    }
    return count > 0 ? std::string(text, ::strnlen(text, static_cast<size_t>(count))) : std::string();
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return -1;
        }
    }
    return status;
}

} // namespace

int traceNameCalls(const std::function<int()>& body, const std::function<void(const NameCall& call)>& beforeCall)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) {
            ::_exit(127);
        }
        ::_exit(body());
    }
    int status = waitFor(pid);
    if (status == -1 || !WIFSTOPPED(status) ||
        ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ADD_FAILURE() << "the child could not be traced: " << std::strerror(errno);
        ::kill(pid, SIGKILL);
        waitFor(pid);
        return -1;
    }
    int signal = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) {
            ADD_FAILURE() << "ptrace: " << std::strerror(errno);
            ::kill(pid, SIGKILL);
        }
        status = waitFor(pid);
        if (status == -1 || WIFEXITED(status) || WIFSIGNALED(status)) {
            break;
        }
        signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status); // the child's own signal, passed on
            continue;
        }
        __ptrace_syscall_info call{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call) <= 0) {
            ADD_FAILURE() << "PTRACE_GET_SYSCALL_INFO: " << std::strerror(errno);
            continue;
        }
        if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
            if (const std::optional<CallShape> shape = nameCallOf(call)) {
                beforeCall(NameCall{shape->kind, stringAt(pid, shape->pathAddress)});
            }
        }
    }
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace palisor::testing
