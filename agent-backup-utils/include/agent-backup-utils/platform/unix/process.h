// Child processes started without a shell, with prepared environment and streams.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace agentbackuputils::process {

using FileHandle = int;

// One program run as a child process; at most one running child at a time. Element 0 of the argument vector is
// the program's path (no PATH search). By default the child starts from an empty environment that keeps PATH,
// inherits the three standard streams and no other descriptor. Everything the child needs is prepared before
// fork, so that starting is safe from a multi-threaded process.
class SubProcess {
public:
    struct Impl;

    SubProcess();
    explicit SubProcess(const std::vector<std::string>& cmd_args);
    SubProcess(SubProcess&& other) noexcept;
    SubProcess& operator=(SubProcess&& other) noexcept;
    SubProcess(const SubProcess&) = delete;
    SubProcess& operator=(const SubProcess&) = delete;
    // Stops a child that still runs (killChild); never throws.
    ~SubProcess();

    void addArg(const std::string& arg);
    void addArg(const std::vector<std::string>& args);
    std::string toString() const;
    std::vector<std::string> getCommandLine() const;

    void setEnv(const std::string& key, const std::string& value);
    // true: the child inherits this process's environment, the setEnv entries overriding it.
    void keepEnv(bool isKeepEnv);
    void addFdPreserved(int fd);
    void setStdInput(const std::string& path);
    void setStdInput(FileHandle fd);
    // Appends, creating the file with `create_mode` (0600 unless a positive mode is given).
    void setStdOutput(const std::string& path, int create_mode);
    void setStdOutput(FileHandle fd);
    void setStdError(const std::string& path, int create_mode);
    void setStdError(FileHandle fd);
    // The child drops its supplementary groups and runs as this user with the account's primary group
    // (setgroups, setgid, setuid, each checked); a failure ends the child before the program runs.
    void setRunningUid(uid_t uid);
    // The child leads a new process group (its pid), so that a signal to the group reaches its descendants.
    void setNewProcessGroup();
    // The child runs in this directory; a failure to enter it ends the child before the program runs.
    void setWorkingDirectory(const std::string& path);
    // The child starts a session of its own (setsid).
    void setNewSession();

    // Starts the child with a pipe to its standard input and/or from its standard output (standard error joins it
    // unless `ignore_stderr`); returns this process's ends (send, recv), -1 for one not asked for. Without an input
    // pipe the child reads /dev/null unless its input was set. Throws FileNotExist "binary not exist [%s]" before
    // forking when the program is missing.
    std::pair<int, int> pipe(bool to_send, bool to_recv, bool ignore_stderr);
    // Runs the child to its end and returns the raw wait status; a child whose set-up failed exits with 127.
    int call();
    // call(), throwing unless the child exited with 0.
    void check_call();
    void forkBackground();
    // Double fork: the grandchild runs the program in a new session from "/"; it is not recorded.
    void daemonize();
    // Runs the program in place of this process after the child set-up; returns only when that failed (the
    // failure is logged), with the set-up's redirections and closed descriptors left in effect.
    void exec();
    // Forgets a child without pipes so that it outlives this object; returns its pid.
    pid_t preserve();
    pid_t getChildPid() const;
    // The errno of the last started child's failed execve; 0 when the program ran or the set-up failed earlier.
    int getExecError() const;

    // Raw wait status; -1 with errno ESRCH when no child is recorded.
    int wait();
    // Polls every 10 ms through the sleep hook; Timeout "wait proces timeout" once `timeout_msec` is used up.
    int wait(unsigned int timeout_msec);
    // The pid once reaped, 0 while it runs, -1 when there is no child (errno ESRCH) or it is gone.
    pid_t waitNoHang();
    // Raw wait status of the child reaped last.
    int getExitStatus() const;
    // Closes the pipe ends, then wait().
    int close();
    // Closes the pipes and waits 2 s; then SIGTERM and 5 s; then SIGKILL and reaps the child.
    // 0, or -1 with errno ESRCH when no child is recorded.
    int killChild();

private:
    std::unique_ptr<Impl> _impl;
};

// SIGKILL to one process; refuses the group addresses 0 and -1 (and every pid below 1) with errno ESRCH.
int killProcess(pid_t pid);

bool is_std_fd(int fd);
// The open descriptors of process `pid` (from its "/proc/<pid>/fd"), without the one used to list them; empty when
// the directory cannot be read. errno is left as it was.
std::vector<int> list_fds(pid_t pid);
// Closes every descriptor of this process but 0, 1, 2 and `fd_reserved`. Allocates nothing and makes only
// async-signal-safe calls, so a forked child of a multi-threaded process may use it before exec.
void close_other_fds(const std::set<int>& fd_reserved);

} // namespace agentbackuputils::process

namespace agentbackuputils::os {

inline ssize_t write(int fd, const void* buf, size_t count)
{
    return ::write(fd, buf, count);
}

inline ssize_t read(int fd, void* buf, size_t count)
{
    return ::read(fd, buf, count);
}

} // namespace agentbackuputils::os
