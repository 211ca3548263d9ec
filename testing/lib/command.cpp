/*
 * Runs a program to its end and hands back its exit status and everything it wrote. The child gets
 * an empty standard input and one pipe each for output and errors; the parent gives up its write
 * ends, drains both pipes and only then reaps the child. The checked variant turns a non-zero
 * status into an exception that carries the error text.
 */
#include "palisor/testing/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace palisor::testing {

namespace {

// Both ends of a pipe, closed when the object goes away unless taken over.
class Pipe {
public:
    Pipe()
    {
        // Close-on-exec keeps these descriptors out of started programs; the copies that dup2
        // places on the standard descriptors do not carry the flag.
        if (::pipe2(_ends, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int readEnd() const { return _ends[0]; }
    int writeEnd() const { return _ends[1]; }
    void closeRead() { closeEnd(_ends[0]); }
    void closeWrite() { closeEnd(_ends[1]); }

private:
    static void closeEnd(int& fd)
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    int _ends[2] = {-1, -1};
};

// Reads both pipes until each reaches its end, so that neither fills up and stalls the child.
void drain(Pipe& out, Pipe& err, CommandOutput& result)
{
    pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup without data also sets revents, and the read below then returns 0, which is
            // how the end of a pipe is noticed.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors and reports 0 events for them, so a finished
                // pipe no longer wakes the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

} // namespace

CommandOutput runCommand(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        throw std::invalid_argument("runCommand: no program");
    }
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted here.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    }
    // While the parent holds a write end, the pipe never reaches its end and drain would wait
    // forever.
    out.closeWrite();
    err.closeWrite();
    CommandOutput result;
    drain(out, err, result);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal is reported as a shell does: signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string runChecked(const std::vector<std::string>& argv)
{
    const CommandOutput result = runCommand(argv);
    if (result.status != 0) {
        throw std::runtime_error(argv[0] + " failed (" + std::to_string(result.status) + "): " + result.err);
    }
    return result.out;
}

CommandOutput runOwnTestsAlone(const std::string& filter)
{
    // The link is resolved in the child before it execs, when it still names this test binary. The
    // explicit shuffle and repeat flags override any set through the environment.
    return runCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_shuffle=0", "--gtest_repeat=1",
                       "--gtest_filter=" + filter});
}

} // namespace palisor::testing
