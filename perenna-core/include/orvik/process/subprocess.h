// Runs a program as a child process, with its arguments, environment and streams.
#pragma once

#include <sys/types.h>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvik/path.h"

namespace orvik::process {

// Thrown by the waits with a time limit when the child has not ended in time.
class TimedOutException : public std::exception {};

// One program run as a child of the calling process; owns at most one running child at a time.
// Element 0 of the argument vector is both the program path (no PATH search) and argv[0].
// By default the child gets a fresh environment (PATH plus the variables set here), inherits the
// three standard streams and no other descriptor.
class SubProcess {
public:
    struct Impl;

    SubProcess();
    explicit SubProcess(const std::vector<std::string>& cmd_args);
    SubProcess(const orvik::Path& cmd, const std::vector<std::string>& args);
    SubProcess(SubProcess&& rhs) noexcept;
    // The previous child of this object keeps running, unrecorded.
    SubProcess& operator=(SubProcess&& rhs) noexcept;
    SubProcess(const SubProcess&) = delete;
    SubProcess& operator=(const SubProcess&) = delete;
    // Stops a recorded child (killChild).
    virtual ~SubProcess();

    void addArg(const std::string& arg);
    void addArg(const std::vector<std::string>& args);
    void setEnv(const std::string& key, const std::string& value);
    void setEnv(const std::map<std::string, std::string>& envs);
    // true: the child inherits this process's environment, the setEnv variables overriding it.
    void keepEnv(bool isKeepEnv);
    // A descriptor above 2 that the child keeps (unless it is close-on-exec).
    void addFdPreserved(int fd);
    void setStdInput(const orvik::Path& path);
    void setStdInput(int fd);
    // Appends to the file, creating it with create_mode (0600 unless a positive mode is given).
    void setStdOutput(const orvik::Path& path, int create_mode);
    void setStdOutput(int fd);
    void setStdError(const orvik::Path& path, int create_mode);
    void setStdError(int fd);
    // The child drops its groups and runs as this user (with the account's primary group).
    void setRunningUid(uid_t uid);
    // The child leads a new process group (its pid), so that a signal to the group reaches its descendants.
    void setNewProcessGroup();
    // The child runs in this directory; a failure to enter it ends the child before the program runs.
    void setWorkingDirectory(const orvik::Path& path);
    // The child starts a session of its own (setsid), so that it outlives the end of this process's session.
    void setNewSession();

    std::string toString() const;
    std::vector<std::string> getCommandLine() const;
    virtual pid_t getChildPid() const;
    // The errno of the last started child's failed execve (reported back before the start returned); 0 when the
    // program ran or the set-up failed before execve.
    int getExecError() const;

    // Runs the child to its end; returns the raw wait status. A child whose set-up failed exits
    // with 127, and the failure is logged.
    int call();
    // call(), throwing unless the child exited with 0.
    void check_call();
    void forkBackground();
    // Starts the child with a pipe to its standard input and/or from its standard output (with
    // `join_stderr`, its standard error goes into the same pipe); returns this process's ends (send,
    // recv), -1 for an end not asked for.
    std::pair<int, int> pipe(bool to_send, bool to_recv, bool join_stderr = false);
    // Double fork: the grandchild runs the program (in a new session when set_sid) from "/",
    // with /dev/null for every stream not redirected; it is never recorded. Answers its pid, which
    // is not this process's child and may already be gone.
    pid_t forkDaemon(bool set_sid);
    // Replaces the calling process with the program after the same set-up a child gets. Returns only when that
    // failed (logged); the redirections and closed descriptors of the set-up then remain in this process.
    void exec();

    // Raw wait status; -1 with errno ESRCH when no child is recorded.
    int wait();
    // Polls every 10 ms; TimedOutException when the child has not ended in time.
    int wait(unsigned int timeout_msec);
    // The pid once reaped, 0 while it runs, -1 when there is no child (errno ESRCH) or it is gone.
    virtual pid_t waitNoHang();
    // Raw wait status of the child reaped last.
    int getExitStatus() const;
    // Closes the pipe ends, then wait().
    int close();
    static constexpr int DefaultTermWaitMs = 5000;
    // Closes the pipes and waits 2 s for the child to end; then SIGTERM and `termWaitMs`; then SIGKILL
    // and a bounded wait to reap it. 0, or -1 with errno ESRCH when no child is recorded.
    int killChild(int termWaitMs = DefaultTermWaitMs);
    // Forgets the child so that it outlives this object; returns its pid.
    pid_t preserve();

private:
    std::unique_ptr<Impl> _impl;
};

} // namespace orvik::process
