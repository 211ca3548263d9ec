// Start-up of a child process: everything is prepared in the parent, so that between fork and
// execve the child only makes async-signal-safe calls. A set-up failure travels back to the parent
// through a close-on-exec pipe and is logged there; the child then exits with 127.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik/path.h"
#include "owned_fd.h"

namespace orvik::process::detail {

// Both ends close-on-exec and above 2, so that redirecting a child's standard streams never
// overwrites one. False with errno set when the pipe cannot be made.
bool makePipe(OwnedFd& readEnd, OwnedFd& writeEnd);

enum class IoType : int {
    KEEP = 0,     // inherit the parent's descriptor
    FILE = 1,     // open `path`
    FD = 2,       // duplicate `fd`
    DEV_NULL = 3, // open "/dev/null"
};

struct IoInfo {
    IoType type = IoType::KEEP;
    int fd = -1;
    int create_mode = 0600;
    orvik::Path path;
};

// Standard input, output and error, in descriptor order.
using StdStreams = std::array<IoInfo, 3>;

struct ChildPlacement {
    // The child leads a process group of its own, so that a signal to the group reaches its descendants too.
    bool newProcessGroup = false;
    // The child starts a session of its own (and so leads a new process group), detached from the terminal.
    bool newSession = false;
    // Entered after the redirections; empty: the parent's.
    std::string workingDirectory;
};

class ChildLaunch {
public:
    ChildLaunch(const std::vector<std::string>& args, std::vector<std::string> environment, const StdStreams& streams,
                const std::set<int>& preservedFds, std::optional<uid_t> uid, ChildPlacement placement = {});
    ChildLaunch(const ChildLaunch&) = delete;
    ChildLaunch& operator=(const ChildLaunch&) = delete;

    // Forked child: redirections, descriptor sweep, user switch, execve.
    [[noreturn]] void execChild() const noexcept;
    // The same set-up in the calling process, without fork; returns only when it failed, after logging the
    // failure. The set-up's redirections and closed descriptors then stay in effect.
    void execInPlace() noexcept;
    // First child of a double fork: exits once the grandchild is forked; the grandchild reports its
    // pid, starts a new session when asked, moves to "/" and goes on as execChild.
    [[noreturn]] void execDaemon(bool setSid) const noexcept;
    // Parent of a double fork whose first child exited 0: the grandchild's pid, -1 when none came.
    pid_t readDaemonPid();

    // Parent, after fork: blocks until the child has run execve or given up, and logs the set-up
    // failure it reported. True when there was one.
    bool logChildFailure();
    // After logChildFailure: the errno of the child's failed execve, 0 when the program started or the set-up
    // failed before execve.
    int execError() const { return _execError; }

private:
    enum class Step : int { Redirect, Dup2, SetGroups, SetGid, SetUid, Chdir, DoubleFork, Execve, SetPgid, SetSid };

    // What the child writes to the report pipe; small enough to arrive in one piece.
    struct Failure {
        Step step;
        int error;
        int first;
        int second;
        pid_t pid;
    };

    struct Redirection {
        IoType type;
        int fd;
        std::string path;
        int openFlags;
        mode_t mode;
    };

    static Failure failureAt(Step step, int error, int first = 0, int second = 0) noexcept;
    [[noreturn]] void fail(const Failure& failure) const noexcept;
    [[noreturn]] void fail(Step step, int error, int first = 0, int second = 0) const noexcept;
    void writeReport(const char* bytes, size_t left) const noexcept;
    // Runs the set-up and execve; returns only with the step that failed.
    Failure setUpAndExec() const noexcept;
    bool redirect(int target, Failure& failure) const noexcept;
    void closeInheritedFds() const noexcept;
    void closeRange(unsigned first, unsigned last) const noexcept;
    void logFailure(const Failure& failure) const;

    std::vector<std::string> _args;
    std::vector<std::string> _environment;
    std::vector<char*> _argv;
    std::vector<char*> _envp;
    std::array<Redirection, 3> _redirections;
    std::vector<int> _keptFds; // ascending, all above 2
    std::optional<std::pair<uid_t, gid_t>> _user;
    ChildPlacement _placement;
    unsigned _fdLimit = 0;
    OwnedFd _reportRead;
    OwnedFd _reportWrite;
    int _execError = 0;
};

} // namespace orvik::process::detail
