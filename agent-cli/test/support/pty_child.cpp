/*
 * Starts a program on a new pseudo-terminal and keeps the master side, through which the test
 * types and reads. Standard error goes through a separate pipe, so the two streams are collected
 * apart. The waiting methods poll in short steps and read whatever arrives meanwhile, which also
 * keeps the program from blocking on a full buffer. The exit status is -1 until wait() has reaped
 * the process, and the destructor relies on that.
 */
#include "pty_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cli_test {

namespace {

constexpr std::chrono::seconds kPatience{20};

// Appends what `fd` has now; false when nothing came.
bool drain(int fd, std::string& into)
{
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    into.append(buffer, static_cast<size_t>(got));
    return true;
}

} // namespace

PtyChild::PtyChild(const std::vector<std::string>& argv)
{
    _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return;
    }
    // ptsname returns a static buffer, so the name is copied, and before the fork, leaving the
    // child little to do ahead of exec.
    const std::string slave = ::ptsname(_master);
    int errors[2];
    // Close-on-exec keeps both pipe ends out of the new program; dup2 clears the flag on the copy
    // that becomes descriptor 2.
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<char*> args;
    for (const std::string& word : argv) {
        args.push_back(const_cast<char*>(word.c_str()));
    }
    args.push_back(nullptr);
    _pid = ::fork();
    if (_pid == 0) {
        ::setsid();
        // After setsid the child has no controlling terminal, which TIOCSCTTY requires before it
        // can make this one its own.
        const int terminal = ::open(slave.c_str(), O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0 || ::dup2(terminal, 0) < 0 ||
            ::dup2(terminal, 1) < 0 || ::dup2(errors[1], 2) < 0) {
            // _exit skips the exit handlers and stream buffers inherited from the test process.
            _exit(126);
        }
        ::execv(args[0], args.data());
        _exit(127);
    }
    ::close(errors[1]);
    _errorPipe = errors[0];
    ::fcntl(_master, F_SETFL, O_NONBLOCK);
    ::fcntl(_errorPipe, F_SETFL, O_NONBLOCK);
}

PtyChild::~PtyChild()
{
    // Once wait() has stored a status the process is reaped and its number may belong to another
    // one, so no signal is sent then.
    if (_pid > 0 && _status < 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    ::close(_master);
    ::close(_errorPipe);
}

void PtyChild::readAvailable(std::chrono::milliseconds wait)
{
    pollfd fds[2] = {{_master, POLLIN, 0}, {_errorPipe, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) {
        return;
    }
    // POLLHUP counts too, since output may still be left to read after the other side has closed.
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
        drain(_master, _output);
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        drain(_errorPipe, _errors);
    }
}

bool PtyChild::waitFor(const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The search covers everything shown since the start, so text that appeared earlier matches at
    // once.
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the terminal never showed '" << text << "', only:\n" << output();
            return false;
        }
        readAvailable(std::chrono::milliseconds(100));
    }
    return true;
}

bool PtyChild::waitEchoOff()
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        termios attributes{};
        // On Linux, the master reports the settings that the program made on its side of the
        // terminal.
        if (::tcgetattr(_master, &attributes) == 0 && (attributes.c_lflag & ECHO) == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the echo stayed on";
            return false;
        }
        readAvailable(std::chrono::milliseconds(10));
    }
}

void PtyChild::type(const std::string& text)
{
    EXPECT_EQ(::write(_master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

int PtyChild::wait()
{
    // A second call returns the stored status; without a started process the result is -1.
    if (_status >= 0 || _pid <= 0) {
        return _status;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (::waitpid(_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the program did not end; it showed:\n" << output();
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
            break;
        }
        readAvailable(std::chrono::milliseconds(20));
    }
    // The program may have written more just before it ended; both descriptors are non-blocking,
    // so these loops stop when nothing is left.
    while (drain(_master, _output)) {
    }
    while (drain(_errorPipe, _errors)) {
    }
    // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return _status;
}

std::string PtyChild::output() const
{
    std::string text;
    for (const char c : _output) {
        // The terminal turns "\n" into "\r\n" on output, so carriage returns are dropped before
        // any comparison.
        if (c != '\r') {
            text.push_back(c);
        }
    }
    return text;
}

} // namespace cli_test
