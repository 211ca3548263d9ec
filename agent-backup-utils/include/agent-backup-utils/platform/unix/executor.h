// Runs shell commands with a time-out, an abort flag and retries, collecting their output.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace agentbackuputils {

struct CmdResult {
    // Exit code of the command, 128 + signal for one ended by a signal, 127 when the program
    // could not be started; -1 when none was collected (aborted, timed out, start-up failure).
    int32_t return_code = -1;
    std::string output;
    std::string error_output;
};

// Runs one command at a time in a process group of its own, collecting both outputs, with an
// optional time-out, an abort flag owned by the caller and retries of failed tries.
class Executor {
public:
    struct StreamCloser {
        void operator()(FILE* stream) const;
    };
    using Stream = std::unique_ptr<FILE, StreamCloser>;

    Executor() = default;

    // The flag must outlive every call; without one no command runs. Another thread may raise it.
    void setAbortflag(const std::atomic<bool>* abort);
    // True when the flag reads true, or when no flag was set.
    bool isAbort() const;

    // Runs `cmd` under "/bin/sh" "-c". `cmd_timeout` is in seconds, 0 or less for none.
    // `concat_output` only changes how the output is logged.
    CmdResult executeCmd(const std::string& cmd, int max_try, int cmd_timeout, bool log_output, bool concat_output);
    // Runs argv[0] (looked up on PATH when it holds no "/") with these arguments, without a shell.
    CmdResult executeArgv(const std::vector<std::string>& argv, int max_try, int cmd_timeout, bool log_output,
                          bool concat_output);

    // Starts `command` under the shell in a new process group. Type "r": (stdout, stderr) of the
    // child for reading; any other type: (a stream writing to the child's stdin, none).
    std::pair<Stream, Stream> popen2(const std::string& command, const std::string& type, pid_t& pid);
    // SIGTERM to the process group, then SIGKILL when the leader has not ended; reaps the leader.
    void terminateProccess(pid_t pid);
    // Waits for the child and returns its exit code (128 + signal when killed), -1 when it
    // cannot be waited for.
    int getProcessResult(pid_t pid);

private:
    CmdResult run(const std::vector<std::string>& argv, const std::string& shown, int max_try, int cmd_timeout,
                  bool log_output, bool concat_output);

    const std::atomic<bool>* m_abort = nullptr;
};

} // namespace agentbackuputils
