/*
 * Runs SubProcess and its companion functions against real programs such as /bin/sh, /bin/cat and
 * /usr/bin/env. A typical test configures an object, starts the child with pipe(), call() or
 * forkBackground(), then collects it with close(), killChild() or waitpid. pipe() returns the end
 * that writes to the child first and the end that reads from it second, with -1 for a write end
 * that was not requested. Checks that replace the process image or sweep descriptors run in a
 * forked child, so the test runner keeps its own. call() yields a raw wait status, which needs the
 * W macros to give an exit code.
 */
#include <agent-backup-utils/platform/unix/process.h>
#include <agent-backup-utils/utils/exception.h>

#include <orvik/utility>
#include <palisor/testing/sleep_recorder.h>
#include <palisor/testing/temp_dir.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

using agentbackuputils::process::SubProcess;
namespace ex = agentbackuputils::exception;
// Child waits poll through the core library's sleep hook, in microseconds.
using SleepRecorder = palisor::testing::SleepRecorder<orvik::setSleepHook>;

namespace {

// Stops at end of file, which a pipe reports only once every copy of its write end is closed. A
// read error also ends the loop and returns what was gathered so far.
std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

// What a shell child prints, with its standard error joined or not.
std::string outputOf(SubProcess& process, bool ignoreStderr = false)
{
    const auto [toChild, fromChild] = process.pipe(false, true, ignoreStderr);
    EXPECT_EQ(toChild, -1);
    // Draining before close() lets the child finish writing, so its exit status of 0 is not
    // spoiled by a broken pipe.
    const std::string text = readAll(fromChild);
    EXPECT_EQ(process.close(), 0);
    return text;
}

SubProcess shell(const std::string& script)
{
    return SubProcess({"/bin/sh", "-c", script});
}

// A set ignores the order of lines and merges repeats, yet comparing whole sets still exposes an
// unexpected extra line.
std::set<std::string> linesOf(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(SubProcess, EnvironmentIsCleanUnlessKept)
{
    ::setenv("ABU_PARENT_ONLY", "parent", 1);
    ::setenv("ABU_OVERRIDDEN", "parent", 1);
    const char* path = ::getenv("PATH");
    // PATH is needed for the expected set below, and building a std::string from a null pointer
    // would be undefined.
    ASSERT_NE(path, nullptr);

    SubProcess clean({"/usr/bin/env"});
    clean.setEnv("ABU_OVERRIDDEN", "child");
    // Equality, not mere presence, shows that ABU_PARENT_ONLY was dropped while PATH kept the
    // parent's value without being set.
    EXPECT_EQ(linesOf(outputOf(clean)), (std::set<std::string>{std::string("PATH=") + path, "ABU_OVERRIDDEN=child"}));

    SubProcess kept({"/usr/bin/env"});
    kept.keepEnv(true);
    kept.setEnv("ABU_OVERRIDDEN", "child");
    const std::set<std::string> lines = linesOf(outputOf(kept));
    EXPECT_TRUE(lines.count("ABU_PARENT_ONLY=parent"));
    EXPECT_TRUE(lines.count("ABU_OVERRIDDEN=child"));
    // Were the name present twice in the child's environment, env would print both lines, so this
    // shows that the override replaced the inherited entry.
    EXPECT_FALSE(lines.count("ABU_OVERRIDDEN=parent"));
    ::unsetenv("ABU_PARENT_ONLY");
    ::unsetenv("ABU_OVERRIDDEN");
}

TEST(SubProcess, ChildKeepsOnlyTheStandardAndReservedDescriptors)
{
    // Neither is close-on-exec: only the sweep in the child keeps the second one out.
    const int reserved = ::open("/dev/null", O_RDONLY);
    const int stray = ::open("/dev/null", O_RDONLY);
    // Numbers from 3 up mean that 0, 1 and 2 are already taken, so the expected set below has four
    // distinct entries.
    ASSERT_GE(reserved, 3);
    ASSERT_GE(stray, 3);
    SubProcess lister = shell("ls /proc/$$/fd");
    lister.addFdPreserved(reserved);
    EXPECT_EQ(linesOf(outputOf(lister)), (std::set<std::string>{"0", "1", "2", std::to_string(reserved)}));
    ::close(reserved);
    ::close(stray);
}

TEST(SubProcess, StandardStreamsAreConnectedAsAsked)
{
    palisor::testing::TempDir dir;
    const std::string errors = dir / "errors.txt";

    SubProcess joined = shell("echo out; echo err >&2");
    EXPECT_EQ(outputOf(joined), "out\nerr\n");

    SubProcess separate = shell("echo out; echo err >&2");
    separate.setStdError(errors, 0);
    // Passing true keeps standard error out of the output pipe, so the file set by setStdError()
    // receives it.
    EXPECT_EQ(outputOf(separate, true), "out\n");
    EXPECT_EQ(fileText(errors), "err\n");
    struct stat info {};
    ASSERT_EQ(::stat(errors.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    SubProcess appending = shell("echo again >&2");
    appending.setStdError(errors, 0);
    EXPECT_EQ(appending.call(), 0);
    // The first child's text survives, so the file is opened for appending and not truncated.
    EXPECT_EQ(fileText(errors), "err\nagain\n");

    // Without an input pipe the child reads end of input, not ours.
    SubProcess reader = shell("cat; echo done");
    EXPECT_EQ(outputOf(reader), "done\n");

    SubProcess echo({"/bin/cat"});
    const auto [toChild, fromChild] = echo.pipe(true, true, false);
    // Four bytes fit a pipe's atomic write, and cat passes them on as it receives them, so one
    // read is expected to return all four.
    ASSERT_EQ(::write(toChild, "ping", 4), 4);
    char echoed[4] = {};
    ASSERT_EQ(::read(fromChild, echoed, sizeof echoed), 4);
    EXPECT_EQ(std::string(echoed, 4), "ping");
    EXPECT_EQ(echo.close(), 0) << "cat ends at the end of its input";
}

TEST(SubProcess, StartFailuresAreReportedWithoutASecondChild)
{
    // The same missing program is reported in two ways: pipe() throws, while call() returns a
    // status with exit code 127, the shell's value for a command not found.
    SubProcess missing({"/nonexistent/program"});
    try {
        missing.pipe(false, true, false);
        ADD_FAILURE() << "a missing program must not start";
    } catch (const ex::FileNotExist& e) {
        const std::string text = e.what();
        const std::string expected = "binary not exist [/nonexistent/program]";
        // Only the end of the message is compared, since other text may precede it. The min()
        // keeps the start position from wrapping below zero when the message is shorter than
        // expected.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), expected.size())), expected) << text;
    }
    EXPECT_EQ(missing.getChildPid(), -1);
    const int status = missing.call();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;

    SubProcess twice({"/bin/cat"});
    twice.pipe(true, false, false);
    EXPECT_THROW(twice.forkBackground(), ex::InvalidArgument);
    EXPECT_THROW(twice.preserve(), ex::InvalidArgument) << "a child with pipes is not detached";
    // The first killChild() stops and forgets the child, so the second has no pid to act on and
    // answers -1 with ESRCH.
    EXPECT_EQ(twice.killChild(), 0);
    EXPECT_EQ(twice.killChild(), -1);
    EXPECT_EQ(errno, ESRCH);

    // check_call() has to throw for a death by signal as well as for a non-zero exit code.
    EXPECT_THROW(shell("kill -9 $$").check_call(), ex::Exception);
    EXPECT_THROW(shell("exit 3").check_call(), ex::Exception);
    EXPECT_NO_THROW(shell("exit 0").check_call());
    EXPECT_THROW(SubProcess().call(), ex::InvalidArgument);
}

TEST(SubProcess, TimedWaitsPollEveryTenMillisecondsThroughTheSleepHook)
{
    SleepRecorder sleeps;
    SubProcess blocked({"/bin/cat"});
    blocked.pipe(true, false, false);
    const struct {
        unsigned limit;
        size_t sleeps;
    } cases[] = {{0, 1}, {25, 3}, {100, 11}};
    size_t before = 0;
    for (const auto& row : cases) {
        EXPECT_THROW(blocked.wait(row.limit), ex::Timeout) << row.limit;
        const std::vector<uint32_t> requested = sleeps.requested();
        EXPECT_EQ(requested.size() - before, row.sleeps) << row.limit;
        EXPECT_TRUE(std::all_of(requested.begin(), requested.end(), [](uint32_t us) { return us == 10000; }));
        // The recorder accumulates over all rows, so the total so far is subtracted from the next
        // one. The timeouts leave cat running, which lets one child serve every row.
        before = requested.size();
    }
    EXPECT_EQ(blocked.close(), 0) << "end of input ends cat";
}

TEST(SubProcess, AStubbornChildIsKilledAndReaped)
{
    SleepRecorder sleeps;
    // The shell ignores SIGTERM and never reads its input, so neither a closed pipe nor a polite
    // signal ends it.
    SubProcess stubborn = shell("trap '' TERM; echo ready; while :; do :; done");
    const auto [toChild, fromChild] = stubborn.pipe(true, true, false);
    char ready[6] = {};
    ASSERT_EQ(::read(fromChild, ready, sizeof ready), 6) << "the trap is set before the child says so";
    // The pid is copied because killChild() resets the stored one to -1.
    const pid_t pid = stubborn.getChildPid();
    ASSERT_GT(pid, 0);
    // A wait of 2000 ms in 10 ms steps takes 201 sleeps and one of 5000 ms takes 501, the same
    // limit / 10 + 1 as for wait().
    EXPECT_EQ(stubborn.killChild(), 0);
    EXPECT_EQ(stubborn.getChildPid(), -1);
    // Signal 0 only tests whether the pid exists, and a zombie still does, so ESRCH means the
    // child was reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "no zombie stays behind";
    EXPECT_EQ(errno, ESRCH);
    // 2 s after closing the pipes, then 5 s after SIGTERM, in 10 ms steps; then SIGKILL.
    EXPECT_GE(sleeps.requested().size(), 201u + 501u);

    SubProcess detached = shell("exit 0");
    detached.forkBackground();
    const pid_t detachedPid = detached.getChildPid();
    // preserve() hands the child over: it returns the pid and forgets it, which leaves the waitpid
    // below to the test.
    EXPECT_EQ(detached.preserve(), detachedPid);
    EXPECT_EQ(detached.getChildPid(), -1);
    int status = 0;
    EXPECT_EQ(::waitpid(detachedPid, &status, 0), detachedPid);
}

TEST(SubProcess, AChildReapedElsewhereCountsAsStopped)
{
    SubProcess gone = shell("exit 0");
    gone.forkBackground();
    int status = 0;
    ASSERT_EQ(::waitpid(gone.getChildPid(), &status, 0), gone.getChildPid());
    // The object still holds a pid here, though the child is already reaped; that counts as
    // success, unlike a call with no child held.
    EXPECT_EQ(gone.killChild(), 0);
    EXPECT_EQ(gone.getChildPid(), -1);
    // Passed on to kill(), 0 would signal the caller's whole process group and -1 every process it
    // may signal.
    EXPECT_EQ(agentbackuputils::process::killProcess(0), -1);
    EXPECT_EQ(agentbackuputils::process::killProcess(-1), -1);
}

namespace {

// Runs `inChild` in a forked child and returns its raw wait status.
template <typename Body> int statusOfForked(Body&& inChild)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The body is expected to leave by itself; 99 marks one that returned. Ending with _exit
        // skips the exit handlers and buffered output copied from the parent.
        inChild();
        ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(SubProcess, ExecReplacesTheCallerAfterTheChildSetUp)
{
    palisor::testing::TempDir dir;
    const std::string out = dir / "out";
    const int status = statusOfForked([&] {
        // Opened without close-on-exec, so its absence from the listing shows that exec() sweeps
        // descriptors too.
        const int stray = ::open("/dev/null", O_RDONLY);
        SubProcess replacement = shell("echo \"$ABU_EXEC\"; ls /proc/$$/fd; exit 7");
        replacement.setEnv("ABU_EXEC", "in place");
        replacement.setStdOutput(out, 0);
        // On success this does not return, and the status is the script's 7; 97 or 98 would mean
        // that it came back.
        replacement.exec();
        ::_exit(stray >= 0 ? 98 : 97);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the program ran in place of the child";
    EXPECT_EQ(fileText(out), "in place\n0\n1\n2\n");

    // A program that cannot start makes exec return, with the set-up's redirection still in effect.
    const std::string log = dir / "redirected";
    const int failed = statusOfForked([&] {
        SubProcess missing({"/nonexistent/program"});
        missing.setStdError(log, 0);
        // The write that follows goes to descriptor 2, now the log file; 42 reports that all nine
        // bytes were written.
        missing.exec();
        ::_exit(::write(STDERR_FILENO, "returned\n", 9) == 9 ? 42 : 43);
    });
    ASSERT_TRUE(WIFEXITED(failed));
    EXPECT_EQ(WEXITSTATUS(failed), 42);
    EXPECT_NE(fileText(log).find("returned\n"), std::string::npos);
}

TEST(SubProcess, DescriptorListingAndSweep)
{
    using agentbackuputils::process::close_other_fds;
    using agentbackuputils::process::is_std_fd;
    using agentbackuputils::process::list_fds;

    EXPECT_TRUE(is_std_fd(0) && is_std_fd(1) && is_std_fd(2));
    EXPECT_FALSE(is_std_fd(3) || is_std_fd(-1));

    const int open = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(open, 3);
    errno = EAGAIN;
    const std::vector<int> own = list_fds(::getpid());
    EXPECT_EQ(errno, EAGAIN) << "errno survives the listing";
    EXPECT_NE(std::find(own.begin(), own.end(), open), own.end());
    // Descriptor 0 must be listed exactly once, which rules out duplicates.
    EXPECT_EQ(std::count(own.begin(), own.end(), 0), 1);
    // open() takes the lowest free number, so this reuses the one the listing held while it ran.
    const int next = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(std::find(own.begin(), own.end(), next), own.end()) << "the listing's own descriptor is left out";
    ::close(next);
    EXPECT_TRUE(list_fds(-5).empty());

    // The sweep in a forked child, as a child set-up uses it.
    const int kept = ::open("/dev/null", O_RDONLY);
    const int status = statusOfForked([&] {
        close_other_fds({kept});
        // Four entries are 0, 1, 2 and `kept`, so the size check also catches leftovers that are
        // not named here.
        const bool right = isOpen(0) && isOpen(1) && isOpen(2) && isOpen(kept) && !isOpen(open);
        ::_exit(right && list_fds(::getpid()).size() == 4 ? 0 : 1);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(kept);

    char byte = 'x';
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(agentbackuputils::os::write(ends[1], &byte, 1), 1);
    // Clearing the byte means that the 'x' checked below can only have come through the pipe.
    byte = 0;
    EXPECT_EQ(agentbackuputils::os::read(ends[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(open);
}
