#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/platform/unix/executor.h>
#include <agent-backup-utils/utils/log.h>

#include "utils/result.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kShell = "/bin/sh";
constexpr int kRetryPauseMs = 500;
// A command gets this long to end on SIGTERM before its group is killed.
constexpr int kTerminateGraceMs = 5000;
constexpr int kTerminatePollMs = 100;
constexpr int kExecFailedStatus = 127;
constexpr size_t kReadChunk = 1023;

// Everything the child needs, made before fork: between fork and exec only async-signal-safe calls.
class Launch {
public:
    Launch(std::string program, std::vector<std::string> args) : _program(std::move(program)), _args(std::move(args))
    {
        for (std::string& arg : _args) {
            _argv.push_back(arg.data());
        }
        _argv.push_back(nullptr);
        _failure = (_args.empty() ? std::string() : _args.front()) + ": cannot be started\n";
    }
    // _argv points into _args.
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    [[noreturn]] void execInChild() const
    {
        if (!_program.empty()) {
            ::execve(_program.c_str(), _argv.data(), environ);
        }
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, _failure.data(), _failure.size());
        ::_exit(kExecFailedStatus);
    }

private:
    std::string _program;
    std::vector<std::string> _args;
    std::vector<char*> _argv;
    std::string _failure;
};

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as given when it holds a "/", else the first executable of that name in an absolute
// PATH directory; empty when there is none.
std::string findProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/' && !name.empty() && isExecutableFile(dir + "/" + name)) {
            return dir + "/" + name;
        }
        start = end + 1;
    }
    return {};
}

// A close-on-exec pipe whose ends stay clear of the standard descriptors the child rewires.
Result<> makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return Failure{"create pipe", errno};
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= STDERR_FILENO) {
            const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) {
                const int error = errno;
                ::close(fds[0]);
                ::close(fds[1]);
                return Failure{"create pipe", error};
            }
            ::close(fds[i]);
            fds[i] = moved;
        }
    }
    return {};
}

void closeAll(std::initializer_list<int> fds)
{
    for (const int fd : fds) {
        ::close(fd);
    }
}

Result<Executor::Stream> openStream(int fd, const char* mode)
{
    Executor::Stream stream(::fdopen(fd, mode));
    if (!stream) {
        const int error = errno;
        ::close(fd);
        return Failure{"open stream", error};
    }
    return stream;
}

using StreamPair = std::pair<Executor::Stream, Executor::Stream>;

// Starts the child in a process group of its own. Reading: (its stdout, its stderr); writing: (its
// stdin, none). On a failure no child is left behind and `pid` is unchanged.
Result<StreamPair> spawn(const Launch& launch, bool reading, pid_t& pid)
{
    int out[2];
    int err[2];
    if (Result<> made = makePipe(out); !made) {
        return made.failure();
    }
    if (Result<> made = makePipe(err); !made) {
        closeAll({out[0], out[1]});
        return made.failure();
    }

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        closeAll({out[0], out[1], err[0], err[1]});
        return Failure{"fork", error};
    }
    if (child == 0) {
        if (reading) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
        } else {
            ::dup2(out[0], STDIN_FILENO);
        }
        // Nothing of the parent's leaks into the command: no descriptor, no blocked signal.
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpgid(0, 0);
        launch.execInChild();
    }

    Result<StreamPair> streams = StreamPair{};
    if (reading) {
        closeAll({out[1], err[1]});
        Result<Executor::Stream> output = openStream(out[0], "r");
        Result<Executor::Stream> error = openStream(err[0], "r");
        if (output && error) {
            streams = StreamPair{std::move(*output), std::move(*error)};
        } else {
            streams = output ? error.failure() : output.failure();
        }
    } else {
        closeAll({out[0], err[0], err[1]});
        Result<Executor::Stream> input = openStream(out[1], "w");
        streams = input ? Result<StreamPair>(StreamPair{std::move(*input), nullptr}) : input.failure();
    }
    if (!streams) {
        // The command has not been handed anything yet: end it at once.
        ::kill(-child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return streams;
    }
    pid = child;
    return streams;
}

Result<> setNonBlocking(FILE* stream)
{
    const int fd = ::fileno(stream);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return Failure{"fcntl", errno};
    }
    return {};
}

enum class ReadState { DATA, WOULD_BLOCK, END };

// Reads one chunk; the bytes up to the first zero byte among them are appended.
Result<ReadState> readChunk(FILE* stream, std::string& into)
{
    char buffer[kReadChunk + 1];
    const ssize_t got = ::read(::fileno(stream), buffer, kReadChunk);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return ReadState::WOULD_BLOCK;
        }
        return Failure{"read", errno};
    }
    if (got == 0) {
        return ReadState::END;
    }
    into.append(buffer, ::strnlen(buffer, static_cast<size_t>(got)));
    return ReadState::DATA;
}

std::string withoutLineBreaks(const std::string& text)
{
    std::string result;
    for (const char c : text) {
        if (c != '\n' && c != '\t') {
            result += c;
        }
    }
    return result;
}

std::string joined(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& arg : argv) {
        line += (line.empty() ? "" : " ") + arg;
    }
    return line;
}

// One command as every try of it runs.
struct Command {
    const Launch& launch;
    const char* line;
    int timeout_seconds;
    bool log_output;
    bool concat_output;
};

enum class ReadEnd { BOTH_ENDED, STOPPED, FAILED };

// Gathers both outputs of a running child until both streams end (BOTH_ENDED), the abort flag rises or
// the try times out (STOPPED), or waiting or reading fails (FAILED). The child is the caller's to end.
ReadEnd readOutputs(const Executor& executor, const Command& command, FILE* output, FILE* error, CmdResult& result)
{
    const auto start = std::chrono::steady_clock::now();
    bool output_ended = false;
    bool error_ended = false;
    while (!output_ended || !error_ended) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const bool timed_out =
            command.timeout_seconds > 0 &&
            std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > command.timeout_seconds;
        if (executor.isAbort() || timed_out) {
            AB_LOG_INFO(kComponent, "terminate command '%s', timeout %d, output '%s', error_output '%s'", command.line,
                        timed_out ? 1 : 0, result.output.c_str(), result.error_output.c_str());
            return ReadEnd::STOPPED;
        }

        fd_set readable;
        FD_ZERO(&readable);
        int highest = -1;
        for (const auto& [stream, ended] : {std::pair{output, output_ended}, {error, error_ended}}) {
            if (!ended) {
                FD_SET(::fileno(stream), &readable);
                highest = std::max(highest, ::fileno(stream));
            }
        }
        timeval wait{1, 0};
        if (::select(highest + 1, &readable, nullptr, nullptr, &wait) < 0) {
            if (errno == EINTR) {
                continue;
            }
            AB_LOG_ERR(kComponent, "select error while execute command, errno '%d'", errno);
            return ReadEnd::FAILED;
        }

        for (auto [stream, ended, into] :
             {std::tuple{output, &output_ended, &result.output}, {error, &error_ended, &result.error_output}}) {
            if (*ended || !FD_ISSET(::fileno(stream), &readable)) {
                continue;
            }
            const Result<ReadState> state = readChunk(stream, *into);
            if (!state) {
                AB_LOG_ERR(kComponent, "read with error number %d", state.failure().error);
                return ReadEnd::FAILED;
            }
            if (*state == ReadState::WOULD_BLOCK) {
                break;
            }
            *ended = *state == ReadState::END;
        }
    }
    return ReadEnd::BOTH_ENDED;
}

enum class TryEnd { SUCCEEDED, FAILED, STOPPED };

// Runs the command once: SUCCEEDED on exit code 0, FAILED on another code (worth another try), STOPPED
// when it could not start, was aborted or timed out, or its output could not be read.
TryEnd runOnce(Executor& executor, const Command& command, int attempt, CmdResult& result)
{
    pid_t pid = -1;
    Result<StreamPair> streams = spawn(command.launch, true, pid);
    if (!streams) {
        AB_LOG_ERR(kComponent, "failed to execute cmd: %s(%d)", streams.failure().call, streams.failure().error);
        return TryEnd::STOPPED;
    }
    auto& [output, error] = *streams;
    for (FILE* stream : {output.get(), error.get()}) {
        if (const Result<> set = setNonBlocking(stream); !set) {
            AB_LOG_ERR(kComponent, "Cannot set file fd to nonblocking(%d)", set.failure().error);
            executor.terminateProccess(pid);
            return TryEnd::STOPPED;
        }
    }

    switch (readOutputs(executor, command, output.get(), error.get(), result)) {
    case ReadEnd::FAILED:
        result.return_code = -1;
        executor.terminateProccess(pid);
        return TryEnd::STOPPED;
    case ReadEnd::STOPPED:
        executor.terminateProccess(pid);
        return TryEnd::STOPPED;
    case ReadEnd::BOTH_ENDED:
        break;
    }

    output.reset();
    error.reset();
    result.return_code = executor.getProcessResult(pid);
    if (result.return_code != 0) {
        AB_LOG_INFO(kComponent, "'%s' failed return %d in '%d' try, output '%s', error_output '%s'", command.line,
                    result.return_code, attempt, result.output.c_str(), result.error_output.c_str());
        return TryEnd::FAILED;
    }
    if (command.log_output) {
        const std::string shown = command.concat_output ? withoutLineBreaks(result.output) : result.output;
        AB_LOG_INFO(kComponent, "output '%s', error_output '%s'", shown.c_str(), result.error_output.c_str());
    }
    return TryEnd::SUCCEEDED;
}

// Polls for the end of the group leader, pausing between polls, for up to `grace_ms`; true once it
// has been reaped or is no child of ours any more.
bool leaderEndsWithin(pid_t pid, int grace_ms)
{
    for (int waited = 0;; waited += kTerminatePollMs) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) {
            return true;
        }
        if (waited >= grace_ms) {
            return false;
        }
        sleep(kTerminatePollMs);
    }
}

} // namespace

void Executor::StreamCloser::operator()(FILE* stream) const
{
    std::fclose(stream);
}

void Executor::setAbortflag(const std::atomic<bool>* abort)
{
    m_abort = abort;
}

bool Executor::isAbort() const
{
    if (!m_abort) {
        AB_LOG_WARNING(kComponent, "abort flag is not set, terminate the process");
        return true;
    }
    return m_abort->load();
}

CmdResult Executor::executeCmd(const std::string& cmd, int max_try, int cmd_timeout, bool log_output,
                               bool concat_output)
{
    const std::string line = cmd + " 1>&1";
    return run({kShell, "-c", line}, line, max_try, cmd_timeout, log_output, concat_output);
}

CmdResult Executor::executeArgv(const std::vector<std::string>& argv, int max_try, int cmd_timeout, bool log_output,
                                bool concat_output)
{
    return run(argv, joined(argv), max_try, cmd_timeout, log_output, concat_output);
}

std::pair<Executor::Stream, Executor::Stream> Executor::popen2(const std::string& command, const std::string& type,
                                                               pid_t& pid)
{
    Result<StreamPair> streams = spawn(Launch(kShell, {kShell, "-c", command}), type == "r", pid);
    if (!streams) {
        AB_LOG_ERR(kComponent, "failed to %s(%d)", streams.failure().call, streams.failure().error);
        return {};
    }
    return std::move(*streams);
}

CmdResult Executor::run(const std::vector<std::string>& argv, const std::string& shown, int max_try, int cmd_timeout,
                        bool log_output, bool concat_output)
{
    const Launch launch(argv.empty() ? std::string() : findProgram(argv.front()), argv);
    const Command command{launch, shown.c_str(), cmd_timeout, log_output, concat_output};
    if (log_output) {
        AB_LOG_INFO(kComponent, ".-run command '%s'", command.line);
    }

    CmdResult result;
    for (int attempt = 0; attempt < max_try; ++attempt) {
        if (attempt > 0) {
            sleep(kRetryPauseMs);
        }
        result = CmdResult{};
        if (isAbort()) {
            AB_LOG_INFO(kComponent, "cmd '%s' is abort, stop it", command.line);
            break;
        }
        if (runOnce(*this, command, attempt, result) != TryEnd::FAILED) {
            break;
        }
    }
    AB_LOG_DEBUG(kComponent, "'%s' return %d ", command.line, result.return_code);
    return result;
}

void Executor::terminateProccess(pid_t pid)
{
    AB_LOG_INFO(kComponent, "terminateProccess of process group %ld", static_cast<long>(pid));
    if (::kill(-pid, SIGTERM) != 0) {
        AB_LOG_ERR(kComponent, "failed to kill SIGTERM [%d], err[%d]", static_cast<int>(pid), errno);
        return;
    }
    if (leaderEndsWithin(pid, kTerminateGraceMs)) {
        return;
    }
    AB_LOG_WARNING(kComponent, "process group %ld still runs %d ms after SIGTERM, send SIGKILL", static_cast<long>(pid),
                   kTerminateGraceMs);
    ::kill(-pid, SIGKILL);
    // Reap the leader so that no zombie stays behind.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int Executor::getProcessResult(pid_t pid)
{
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        return -1;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        AB_LOG_ERR(kComponent, "Exit status of the child was %d", WEXITSTATUS(status));
        return WEXITSTATUS(status);
    }
    return 0;
}

} // namespace agentbackuputils
