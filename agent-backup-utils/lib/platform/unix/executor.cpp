#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/platform/unix/executor.h>
#include <agent-backup-utils/utils/log.h>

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
constexpr int kTerminatePolls = 5;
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
bool makePipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i] <= STDERR_FILENO) {
            const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) {
                ::close(fds[0]);
                ::close(fds[1]);
                return false;
            }
            ::close(fds[i]);
            fds[i] = moved;
        }
    }
    return true;
}

void closeAll(std::initializer_list<int> fds)
{
    for (const int fd : fds) {
        ::close(fd);
    }
}

std::pair<Executor::Stream, Executor::Stream> spawn(const Launch& launch, bool reading, pid_t& pid)
{
    int out[2];
    int err[2];
    if (!makePipe(out)) {
        AB_LOG_ERR(kComponent, "failed to create pipe(%d)", errno);
        return {};
    }
    if (!makePipe(err)) {
        AB_LOG_ERR(kComponent, "failed to create pipe(%d)", errno);
        closeAll({out[0], out[1]});
        return {};
    }

    const pid_t child = ::fork();
    if (child < 0) {
        AB_LOG_ERR(kComponent, "failed to fork(%d)", errno);
        closeAll({out[0], out[1], err[0], err[1]});
        return {};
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

    pid = child;
    if (reading) {
        closeAll({out[1], err[1]});
        Executor::Stream output(::fdopen(out[0], "r"));
        if (!output) {
            ::close(out[0]);
        }
        Executor::Stream error(::fdopen(err[0], "r"));
        if (!error) {
            ::close(err[0]);
        }
        return {std::move(output), std::move(error)};
    }
    closeAll({out[0], err[0], err[1]});
    Executor::Stream input(::fdopen(out[1], "w"));
    if (!input) {
        ::close(out[1]);
    }
    return {std::move(input), nullptr};
}

bool setNonBlocking(FILE* stream)
{
    const int fd = ::fileno(stream);
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

enum class ReadState { DATA, WOULD_BLOCK, END, FAILED };

// Reads one chunk; the bytes up to the first zero byte among them are appended.
ReadState readChunk(FILE* stream, std::string& into)
{
    char buffer[kReadChunk + 1];
    const ssize_t got = ::read(::fileno(stream), buffer, kReadChunk);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadState::WOULD_BLOCK : ReadState::FAILED;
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

} // namespace

void Executor::StreamCloser::operator()(FILE* stream) const
{
    std::fclose(stream);
}

void Executor::setAbortflag(bool* abort)
{
    m_abort = abort;
}

bool Executor::isAbort() const
{
    if (!m_abort) {
        AB_LOG_WARNING(kComponent, "abort flag is not set, terminate the process");
        return true;
    }
    return std::atomic_ref<bool>(*m_abort).load();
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
    return spawn(Launch(kShell, {kShell, "-c", command}), type == "r", pid);
}

CmdResult Executor::run(const std::vector<std::string>& argv, const std::string& shown, int max_try, int cmd_timeout,
                        bool log_output, bool concat_output)
{
    const Launch launch(argv.empty() ? std::string() : findProgram(argv.front()), argv);
    const char* line = shown.c_str();
    if (log_output) {
        AB_LOG_INFO(kComponent, ".-run command '%s'", line);
    }

    CmdResult result;
    bool stop = false;
    for (int attempt = 0; attempt < max_try && !stop; ++attempt) {
        result = CmdResult{};
        if (isAbort()) {
            AB_LOG_INFO(kComponent, "cmd '%s' is abort, stop it", line);
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = -1;
        auto [output, error] = spawn(launch, true, pid);
        if (!output || !error) {
            AB_LOG_ERR(kComponent, "failed to execute cmd");
            if (pid > 0) {
                terminateProccess(pid);
            }
            break;
        }
        if (!setNonBlocking(output.get()) || !setNonBlocking(error.get())) {
            AB_LOG_ERR(kComponent, "Cannot set file fd to nonblocking");
            terminateProccess(pid);
            break;
        }

        bool output_ended = false;
        bool error_ended = false;
        for (;;) {
            if (output_ended && error_ended) {
                output.reset();
                error.reset();
                result.return_code = getProcessResult(pid);
                if (result.return_code != 0) {
                    AB_LOG_INFO(kComponent, "'%s' failed return %d in '%d' try, output '%s', error_output '%s'", line,
                                result.return_code, attempt, result.output.c_str(), result.error_output.c_str());
                    sleep(kRetryPauseMs);
                } else {
                    if (log_output) {
                        const std::string shown_output =
                            concat_output ? withoutLineBreaks(result.output) : result.output;
                        AB_LOG_INFO(kComponent, "output '%s', error_output '%s'", shown_output.c_str(),
                                    result.error_output.c_str());
                    }
                    stop = true;
                }
                break;
            }

            const auto elapsed = std::chrono::steady_clock::now() - start;
            const bool timed_out =
                cmd_timeout > 0 && std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > cmd_timeout;
            if (isAbort() || timed_out) {
                AB_LOG_INFO(kComponent, "terminate command '%s', timeout %d, output '%s', error_output '%s'", line,
                            timed_out ? 1 : 0, result.output.c_str(), result.error_output.c_str());
                terminateProccess(pid);
                stop = true;
                break;
            }

            fd_set readable;
            FD_ZERO(&readable);
            int highest = -1;
            for (const auto& [stream, ended] : {std::pair{output.get(), output_ended}, {error.get(), error_ended}}) {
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
                terminateProccess(pid);
                stop = true;
                break;
            }

            bool failed = false;
            bool blocked = false;
            for (auto [stream, ended, into] : {std::tuple{output.get(), &output_ended, &result.output},
                                               std::tuple{error.get(), &error_ended, &result.error_output}}) {
                if (blocked || failed || *ended || !FD_ISSET(::fileno(stream), &readable)) {
                    continue;
                }
                switch (readChunk(stream, *into)) {
                case ReadState::WOULD_BLOCK:
                    blocked = true;
                    break;
                case ReadState::FAILED:
                    AB_LOG_ERR(kComponent, "read with error number %d", errno);
                    failed = true;
                    break;
                case ReadState::END:
                    *ended = true;
                    break;
                case ReadState::DATA:
                    break;
                }
            }
            if (failed) {
                result.return_code = -1;
                terminateProccess(pid);
                stop = true;
                break;
            }
        }
    }
    AB_LOG_DEBUG(kComponent, "'%s' return %d ", line, result.return_code);
    return result;
}

void Executor::terminateProccess(pid_t pid)
{
    AB_LOG_INFO(kComponent, "terminateProccess of process group %ld", static_cast<long>(pid));
    if (::kill(-pid, SIGTERM) != 0) {
        AB_LOG_ERR(kComponent, "failed to kill SIGTERM [%d], err[%d]", static_cast<int>(pid), errno);
        return;
    }
    for (int poll = 0; poll < kTerminatePolls; ++poll) {
        if (::waitpid(-pid, nullptr, WNOHANG) != 0) {
            return;
        }
    }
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
