#include "palisor/testing/forked_child.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "palisor/testing/file_io.h"

namespace palisor::testing {

namespace {

// Child-to-parent records: type, line, file length, file, message length, message.
void writeAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ::_exit(3); // the parent sees the abnormal exit
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

void writeString(int fd, const std::string& text)
{
    const uint32_t size = static_cast<uint32_t>(text.size());
    writeAll(fd, &size, sizeof size);
    writeAll(fd, text.data(), text.size());
}

void sendResults(int fd, const ::testing::TestPartResultArray& results)
{
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        if (result.type() == ::testing::TestPartResult::kSuccess) {
            continue;
        }
        const int32_t header[2] = {static_cast<int32_t>(result.type()), result.line_number()};
        writeAll(fd, header, sizeof header);
        writeString(fd, result.file_name() ? result.file_name() : "");
        writeString(fd, result.message());
    }
}

class RecordReader {
public:
    explicit RecordReader(const std::string& data) : _data(data) {}

    bool take(void* out, size_t size)
    {
        if (_data.size() - _offset < size) {
            return false;
        }
        std::memcpy(out, _data.data() + _offset, size);
        _offset += size;
        return true;
    }

    bool takeString(std::string& out)
    {
        uint32_t size = 0;
        if (!take(&size, sizeof size) || _data.size() - _offset < size) {
            return false;
        }
        out.assign(_data, _offset, size);
        _offset += size;
        return true;
    }

    bool atEnd() const { return _offset == _data.size(); }

private:
    const std::string& _data;
    size_t _offset = 0;
};

void replayResults(const std::string& data)
{
    RecordReader reader(data);
    while (!reader.atEnd()) {
        int32_t header[2];
        std::string file;
        std::string message;
        if (!reader.take(header, sizeof header) || !reader.takeString(file) || !reader.takeString(message)) {
            ADD_FAILURE() << "truncated result record from the test child";
            return;
        }
        const auto type = static_cast<::testing::TestPartResult::Type>(header[0]);
        GTEST_MESSAGE_AT_(file.empty() ? nullptr : file.c_str(), header[1], message.c_str(), type);
    }
}

void runGuarded(const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "uncaught exception in the test child: " << e.what();
    } catch (...) {
        ADD_FAILURE() << "uncaught non-standard exception in the test child";
    }
}

bool stopsBody(const ::testing::TestPartResultArray& results)
{
    for (int i = 0; i < results.size(); ++i) {
        if (results.GetTestPartResult(i).type() != ::testing::TestPartResult::kSuccess) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void runChild(int resultFd, const std::function<void()>& prepare, const std::function<void()>& body)
{
    ::testing::TestPartResultArray results;
    {
        // The calling thread may already have a reporter of its own (EXPECT_FATAL_FAILURE around
        // the call), which would win over an all-threads one: take over both.
        using Reporter = ::testing::ScopedFakeTestPartResultReporter;
        Reporter allThreads(Reporter::INTERCEPT_ALL_THREADS, &results);
        Reporter thisThread(Reporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        runGuarded(prepare);
        if (!stopsBody(results)) {
            runGuarded(body);
        }
    }
    sendResults(resultFd, results);
    std::fflush(nullptr);
    ::_exit(0);
}

// The child ends with the thread that forks it, also when a signal ends this process: nothing a test started outlives
// the test program. A parent gone before the child asked is seen by the pid it had (a child in a PID namespace of its
// own sees none, its parent being outside).
void endWithTheParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent != 0 && ::getppid() != parent) {
        ::_exit(3);
    }
}

// Forks the child into the PID namespace `ownPids` makes; this process's later children are in its own again.
pid_t forkChild(bool ownPids)
{
    if (!ownPids) {
        return ::fork();
    }
    const int mine = ::open("/proc/self/ns/pid_for_children", O_RDONLY | O_CLOEXEC);
    if (mine < 0 || ::unshare(CLONE_NEWPID) != 0) {
        const int err = errno;
        if (mine >= 0) {
            ::close(mine);
        }
        errno = err;
        return -1;
    }
    const pid_t pid = ::fork();
    const int err = errno;
    const bool restored = pid == 0 || ::setns(mine, CLONE_NEWPID) == 0;
    if (pid != 0) {
        ::close(mine);
    }
    if (!restored) {
        std::fprintf(stderr, "cannot return to the process's PID namespace: %s\n", std::strerror(errno));
        std::abort();
    }
    errno = err;
    return pid;
}

void runForked(bool ownPids, const std::function<void()>& prepare, const std::function<void()>& body)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    std::fflush(nullptr); // no buffered output written twice
    const pid_t parent = ::getpid();
    const pid_t pid = forkChild(ownPids);
    if (pid < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        FAIL() << "fork failed: " << std::strerror(err);
    }
    if (pid == 0) {
        endWithTheParent(ownPids ? 0 : parent);
        ::close(fds[0]);
        runChild(fds[1], prepare, body);
    }
    ::close(fds[1]);
    const std::string data = readAll(fds[0]);
    ::close(fds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    replayResults(data);
    if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "test child killed by signal " << WTERMSIG(status) << " (" << ::strsignal(WTERMSIG(status))
                      << ")";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "test child exited with status " << WEXITSTATUS(status);
    }
}

} // namespace

void runInForkedChild(const std::function<void()>& prepare, const std::function<void()>& body)
{
    runForked(false, prepare, body);
}

void runInForkedChildWithOwnPids(const std::function<void()>& prepare, const std::function<void()>& body)
{
    runForked(true, prepare, body);
}

} // namespace palisor::testing
