#include "palisor/testing/unprivileged_loop.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "palisor/testing/isolation.h"

namespace palisor::testing {

namespace {

bool writeWhole(int fd, const void* data, size_t size)
{
    return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

bool readWhole(int fd, void* data, size_t size)
{
    ssize_t count = -1;
    do {
        count = ::read(fd, data, size);
    } while (count < 0 && errno == EINTR);
    return count == static_cast<ssize_t>(size);
}

[[noreturn]] void runLoop(const std::function<bool()>& step, int stop, int result)
{
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) {
        ::_exit(2);
    }
    uint64_t took = 0;
    bool first = true;
    for (;;) {
        took += step() ? 1 : 0;
        if (first && !writeWhole(result, "r", 1)) {
            ::_exit(3);
        }
        first = false;
        pollfd stopped{stop, POLLIN, 0};
        if (::poll(&stopped, 1, 0) != 0) {
            break;
        }
    }
    ::_exit(writeWhole(result, &took, sizeof took) ? 0 : 3);
}

} // namespace

UnprivilegedLoop::UnprivilegedLoop(const std::function<bool()>& step)
{
    if (::geteuid() != 0) {
        ADD_FAILURE() << "another user's loop needs root";
        return;
    }
    int stop[2] = {-1, -1};
    int result[2] = {-1, -1};
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    _pid = ::fork();
    if (_pid == 0) {
        runLoop(step, stop[0], result[1]);
    }
    ::close(stop[0]);
    ::close(result[1]);
    _stop = stop[1];
    _result = result[0];
    char ready = 0;
    if (_pid < 0 || !readWhole(_result, &ready, 1)) {
        ADD_FAILURE() << "another user's loop did not start";
    }
}

UnprivilegedLoop::~UnprivilegedLoop()
{
    stop();
}

uint64_t UnprivilegedLoop::stop()
{
    if (_pid <= 0) {
        return _took;
    }
    EXPECT_TRUE(writeWhole(_stop, "s", 1));
    const bool reported = readWhole(_result, &_took, sizeof _took);
    int status = 0;
    while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
    ::close(_stop);
    ::close(_result);
    EXPECT_TRUE(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user's loop failed";
    return _took;
}

} // namespace palisor::testing
