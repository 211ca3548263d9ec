#include "orvik/process/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/captured_core_log.h"

namespace {

using orvik::process::SubProcess;
using orvik::process::TimedOutException;
using palisor::testing::eventually;
using palisor::testing::readAll;
using palisor::testing::readFile;
using palisor::testing::splitLines;
using palisor::testing::writeFile;

constexpr int kSetupFailedStatus = 127 << 8;

SubProcess shell(const std::string& script)
{
    return SubProcess(std::vector<std::string>{"/bin/sh", "-c", script});
}

// Standard output of the child, which must exit with 0.
std::string outputOf(SubProcess& proc)
{
    const int recv = proc.pipe(false, true).second;
    const std::string output = readAll(recv);
    EXPECT_EQ(proc.close(), 0);
    return output;
}

bool isGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Every test logs into its own file, so that the parent's report of a child's failure can be read.
class SubProcessTest : public core_test::CoreLogTest {};

struct StatusCase {
    const char* name;
    std::function<SubProcess(const palisor::testing::TempDir&)> make;
    int expectedStatus;
    const char* expectedLog; // logged by the parent for a child that could not start
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubProcessStatusTest : public SubProcessTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SubProcessStatusTest, CallReturnsTheRawWaitStatusAndCheckCallThrowsUnlessZero)
{
    const StatusCase& c = GetParam();
    SubProcess proc = c.make(_dir);
    EXPECT_EQ(proc.call(), c.expectedStatus);
    EXPECT_EQ(proc.getChildPid(), -1);
    EXPECT_NE(_log.text().find(c.expectedLog), std::string::npos) << _log.text();

    SubProcess again = c.make(_dir);
    if (c.expectedStatus == 0) {
        EXPECT_NO_THROW(again.check_call());
        return;
    }
    try {
        again.check_call();
        FAIL() << "a non-zero status must throw";
    } catch (const orvik::exception::Exception& e) {
        const std::string expected = "called process returns a non-zero return code. " + again.getCommandLine().front();
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Children, SubProcessStatusTest,
    ::testing::Values(StatusCase{"ExitZero", [](const auto&) { return shell("exit 0"); }, 0, ""},
                      StatusCase{"ExitThree", [](const auto&) { return shell("exit 3"); }, 3 << 8, ""},
                      StatusCase{"KilledBySignal", [](const auto&) { return shell("kill -9 $$"); }, SIGKILL, ""},
                      StatusCase{"MissingProgram",
                                 [](const auto&) {
                                     return SubProcess(std::vector<std::string>{"/nonexistent/program", "-x"});
                                 },
                                 kSetupFailedStatus,
                                 "execve failed: /nonexistent/program -x, (2)No such file or directory"},
                      StatusCase{"MissingInputFile",
                                 [](const auto& dir) {
                                     SubProcess proc = shell("exit 0");
                                     proc.setStdInput(orvik::Path(dir / "missing-input"));
                                     return proc;
                                 },
                                 kSetupFailedStatus, "redirect to wrong fd"},
                      StatusCase{"OutputInMissingDirectory",
                                 [](const auto& dir) {
                                     SubProcess proc = shell("exit 0");
                                     proc.setStdOutput(orvik::Path(dir / "no-dir/out"), 0);
                                     return proc;
                                 },
                                 kSetupFailedStatus, "exception when init subprocess, ["}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(SubProcessTest, StartRefusedWhileAChildIsRecordedOrWithoutCommand)
{
    SubProcess proc(std::vector<std::string>{"/bin/sleep", "30"});
    proc.forkBackground();
    const pid_t pid = proc.getChildPid();
    EXPECT_GT(pid, 0);
    EXPECT_THROW(proc.forkBackground(), orvik::exception::InvalidArgument);
    EXPECT_THROW(proc.call(), orvik::exception::InvalidArgument);
    EXPECT_THROW(proc.pipe(true, true), orvik::exception::InvalidArgument);
    EXPECT_EQ(proc.getChildPid(), pid);
    EXPECT_EQ(proc.killChild(), 0);

    SubProcess empty;
    EXPECT_THROW(empty.call(), orvik::exception::InvalidArgument);
    EXPECT_THROW(empty.pipe(false, true), orvik::exception::InvalidArgument);
}

TEST_F(SubProcessTest, ChildEnvironmentIsFreshUnlessKept)
{
    const std::string parentPath = ::getenv("PATH");
    const char* kVariable = "PALISOR_SUBPROCESS_TEST";
    ASSERT_EQ(::setenv(kVariable, "parent", 1), 0);

    SubProcess fresh(std::vector<std::string>{"/usr/bin/env"});
    fresh.setEnv("B_VAR", "2");
    fresh.setEnv(std::map<std::string, std::string>{{"A_VAR", "1"}, {"B_VAR", "3"}});
    EXPECT_EQ(splitLines(outputOf(fresh)), (std::vector<std::string>{"PATH=" + parentPath, "A_VAR=1", "B_VAR=3"}));

    SubProcess ownPath(std::vector<std::string>{"/usr/bin/env"});
    ownPath.setEnv("PATH", "/only/this");
    EXPECT_EQ(splitLines(outputOf(ownPath)), (std::vector<std::string>{"PATH=/only/this"}));

    SubProcess kept(std::vector<std::string>{"/usr/bin/env"});
    kept.keepEnv(true);
    kept.setEnv(kVariable, "child");
    const std::vector<std::string> seen = splitLines(outputOf(kept));
    ::unsetenv(kVariable);
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(), [&](const std::string& line) { return line.rfind(kVariable, 0) == 0; }),
        1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::string(kVariable) + "=child");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "PATH=" + parentPath), seen.end());
}

TEST_F(SubProcessTest, PipesCarryInputAndOutputAndOurEndsAreCloseOnExec)
{
    SubProcess proc = shell("read line; echo \"got $line\"");
    const auto [send, recv] = proc.pipe(true, true);
    ASSERT_GE(send, 0);
    ASSERT_GE(recv, 0);
    EXPECT_EQ(::fcntl(send, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(recv, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(send, "hello\n", 6), 6);
    EXPECT_EQ(readAll(recv), "got hello\n");
    EXPECT_EQ(proc.close(), 0);
    EXPECT_EQ(::fcntl(send, F_GETFD), -1) << "close() must close our ends";

    SubProcess outputOnly = shell("echo out");
    const auto [noSend, output] = outputOnly.pipe(false, true);
    EXPECT_EQ(noSend, -1);
    EXPECT_EQ(readAll(output), "out\n");
    EXPECT_EQ(outputOnly.close(), 0);
}

TEST_F(SubProcessTest, PipeOfAMissingProgramThrowsBeforeForking)
{
    SubProcess proc(std::vector<std::string>{"/nonexistent/program"});
    EXPECT_THROW(proc.pipe(true, true), orvik::exception::FileNotExist);
    EXPECT_EQ(proc.getChildPid(), -1);
}

struct InheritCase {
    const char* name;
    bool preserved;
    int openFlags;
    bool openInChild;
};

void PrintTo(const InheritCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubProcessInheritTest : public SubProcessTest, public ::testing::WithParamInterface<InheritCase> {};

TEST_P(SubProcessInheritTest, OnlyPreservedDescriptorsReachTheChild)
{
    const InheritCase& c = GetParam();
    const int fd = ::open("/dev/null", O_RDONLY | c.openFlags);
    ASSERT_GT(fd, 2);
    SubProcess proc = shell("[ -e /proc/$$/fd/" + std::to_string(fd) + " ]");
    if (c.preserved) {
        proc.addFdPreserved(fd);
    }
    const int status = proc.call();
    ::close(fd);
    EXPECT_EQ(status == 0, c.openInChild) << "status " << status;
}

INSTANTIATE_TEST_SUITE_P(Descriptors, SubProcessInheritTest,
                         ::testing::Values(InheritCase{"Plain", false, 0, false},
                                           InheritCase{"Preserved", true, 0, true},
                                           InheritCase{"PreservedButCloseOnExec", true, O_CLOEXEC, false}),
                         [](const ::testing::TestParamInfo<InheritCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SubProcessTest, OutputFilesAreCreatedWithTheirModeAndAppendedTo)
{
    struct Case {
        int createMode;
        mode_t expectedMode;
    };
    for (const Case& c : {Case{0, 0600}, Case{0640, 0640}}) {
        const std::string out = _dir / ("out-" + std::to_string(c.createMode));
        const std::string err = _dir / ("err-" + std::to_string(c.createMode));
        for (int run = 0; run < 2; ++run) {
            SubProcess proc = shell("echo out; echo err >&2");
            proc.setStdOutput(orvik::Path(out), c.createMode);
            proc.setStdError(orvik::Path(err), c.createMode);
            EXPECT_EQ(proc.call(), 0);
        }
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expectedMode);
        EXPECT_EQ(readFile(out), "out\nout\n");
        EXPECT_EQ(readFile(err), "err\nerr\n");
    }

    const std::string input = _dir / "input";
    writeFile(input, "from file\n");
    const std::string viaFd = _dir / "via-fd";
    const int fd = ::open(viaFd.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    SubProcess proc(std::vector<std::string>{"/bin/cat"});
    proc.setStdInput(orvik::Path(input));
    proc.setStdOutput(fd);
    EXPECT_EQ(proc.call(), 0);
    ::close(fd);
    EXPECT_EQ(readFile(viaFd), "from file\n");
}

TEST_F(SubProcessTest, TimedWaitPollsEveryTenMillisecondsAndKeepsTheChildOnTimeout)
{
    SubProcess proc(std::vector<std::string>{"/bin/sleep", "30"});
    proc.forkBackground();
    const pid_t pid = proc.getChildPid();
    for (const unsigned timeout : {0u, 30u}) {
        palisor::testing::SleepRecorder<orvik::setSleepHook> recorder;
        EXPECT_THROW(proc.wait(timeout), TimedOutException);
        EXPECT_EQ(recorder.requested(), std::vector<uint32_t>(timeout / 10 + 1, 10000));
        EXPECT_EQ(proc.getChildPid(), pid);
    }
    EXPECT_EQ(proc.killChild(), 0);
    EXPECT_TRUE(isGone(pid));

    SubProcess ends = shell("exit 7");
    ends.forkBackground();
    EXPECT_EQ(ends.wait(10000), 7 << 8);
}

TEST_F(SubProcessTest, WaitingOperationsWithoutAChildReturnMinusOneWithEsrch)
{
    SubProcess proc(std::vector<std::string>{"/bin/true"});
    const std::vector<std::pair<const char*, std::function<int()>>> operations{
        {"wait", [&] { return proc.wait(); }},
        {"wait(ms)", [&] { return proc.wait(100); }},
        {"waitNoHang", [&] { return static_cast<int>(proc.waitNoHang()); }},
        {"close", [&] { return proc.close(); }},
        {"killChild", [&] { return proc.killChild(); }},
    };
    for (const auto& [name, operation] : operations) {
        errno = 0;
        EXPECT_EQ(operation(), -1) << name;
        EXPECT_EQ(errno, ESRCH) << name;
    }
    EXPECT_THROW(proc.preserve(), orvik::exception::InvalidArgument);
}

TEST_F(SubProcessTest, WaitNoHangReportsRunningThenReaped)
{
    SubProcess proc = shell("read line");
    proc.pipe(true, false);
    EXPECT_GT(proc.getChildPid(), 0);
    EXPECT_EQ(proc.waitNoHang(), 0);
    proc.close();
    EXPECT_EQ(proc.getChildPid(), -1);

    SubProcess quick(std::vector<std::string>{"/bin/true"});
    quick.forkBackground();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, quick.getChildPid(), &info, WEXITED | WNOWAIT), 0);
    const pid_t quickPid = quick.getChildPid();
    EXPECT_EQ(quick.waitNoHang(), quickPid);
    EXPECT_EQ(quick.getChildPid(), -1);
    EXPECT_TRUE(isGone(quickPid));
}

TEST_F(SubProcessTest, ChildLeadsItsOwnGroupInTheGivenDirectoryAndItsStatusIsKept)
{
    SubProcess proc = shell("set -- $(ps -o pgid= -p $$); echo \"$1 $(pwd)\"; exit 4");
    proc.setNewProcessGroup();
    proc.setWorkingDirectory(orvik::Path("/usr"));
    const int output = proc.pipe(false, true).second;
    const std::string text = readAll(output);
    const pid_t pid = proc.getChildPid();
    ASSERT_TRUE(eventually([&] { return proc.waitNoHang() == pid; }, std::chrono::seconds(10)));
    EXPECT_EQ(text, std::to_string(pid) + " /usr\n");
    EXPECT_TRUE(WIFEXITED(proc.getExitStatus()));
    EXPECT_EQ(WEXITSTATUS(proc.getExitStatus()), 4);

    SubProcess lost = shell("exit 0");
    lost.setWorkingDirectory(orvik::Path(_dir / "missing"));
    EXPECT_EQ(lost.call(), kSetupFailedStatus);
}

TEST_F(SubProcessTest, ChildLeadsItsOwnSessionAndAFailedExecveReportsItsErrno)
{
    SubProcess proc = shell("read -r stat < /proc/$$/stat; set -- $stat; echo \"$1 $5 $6\"");
    proc.setNewSession();
    const std::vector<std::string> ids = splitLines(outputOf(proc));
    ASSERT_EQ(ids.size(), 1u);
    const std::string pid = ids[0].substr(0, ids[0].find(' '));
    EXPECT_EQ(ids[0], pid + " " + pid + " " + pid) << "pid, process group and session";
    EXPECT_EQ(proc.getExecError(), 0);

    SubProcess missing(std::vector<std::string>{_dir / "missing"});
    EXPECT_EQ(missing.call(), kSetupFailedStatus);
    EXPECT_EQ(missing.getExecError(), ENOENT);
    const std::string script = _dir / "not-executable";
    writeFile(script, "#!/bin/sh\n");
    SubProcess refused(std::vector<std::string>{script});
    refused.setNewSession();
    EXPECT_EQ(refused.call(), kSetupFailedStatus);
    EXPECT_EQ(refused.getExecError(), EACCES);

    SubProcess lost = shell("exit 0");
    lost.setWorkingDirectory(orvik::Path(_dir / "missing"));
    EXPECT_EQ(lost.call(), kSetupFailedStatus);
    EXPECT_EQ(lost.getExecError(), 0) << "failed before execve";
}

// Sleeps a twentieth of each request for real and adds up what was asked for, so that escalation
// timings can be checked in a fraction of their real length.
class CompressedSleep {
public:
    CompressedSleep() : _previous(orvik::setSleepHook(&sleepShort)) { requested() = 0; }
    ~CompressedSleep() { orvik::setSleepHook(_previous); }
    CompressedSleep(const CompressedSleep&) = delete;
    CompressedSleep& operator=(const CompressedSleep&) = delete;

    static uint64_t requestedMs() { return requested() / 1000; }

private:
    static std::atomic<uint64_t>& requested()
    {
        static std::atomic<uint64_t> total{0};
        return total;
    }
    static void sleepShort(uint32_t microseconds)
    {
        requested() += microseconds;
        ::usleep(microseconds / 20);
    }

    orvik::SleepHook _previous;
};

// Children inherit an ignored SIGTERM across execve.
class IgnoredSigterm {
public:
    IgnoredSigterm()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGTERM, &ignore, &_saved);
    }
    ~IgnoredSigterm() { ::sigaction(SIGTERM, &_saved, nullptr); }
    IgnoredSigterm(const IgnoredSigterm&) = delete;
    IgnoredSigterm& operator=(const IgnoredSigterm&) = delete;

private:
    struct sigaction _saved {};
};

struct KillCase {
    const char* name;
    std::vector<std::string> command;
    bool ignoresTerm;
    bool piped;
    uint64_t minWaitedMs;
    uint64_t maxWaitedMs;
};

void PrintTo(const KillCase& c, std::ostream* os)
{
    *os << c.name;
}

class SubProcessKillTest : public SubProcessTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(SubProcessKillTest, KillChildEscalatesAndReapsTheChild)
{
    const KillCase& c = GetParam();
    SubProcess proc(c.command);
    {
        std::optional<IgnoredSigterm> ignored;
        if (c.ignoresTerm) {
            ignored.emplace();
        }
        if (c.piped) {
            proc.pipe(true, true);
        } else {
            proc.forkBackground();
        }
    }
    const pid_t pid = proc.getChildPid();
    CompressedSleep sleep;
    EXPECT_EQ(proc.killChild(), 0);
    EXPECT_EQ(proc.getChildPid(), -1);
    EXPECT_TRUE(isGone(pid)) << "killChild must leave no zombie";
    EXPECT_GE(CompressedSleep::requestedMs(), c.minWaitedMs);
    EXPECT_LE(CompressedSleep::requestedMs(), c.maxWaitedMs);
}

const std::vector<std::string> kCat{"/bin/cat"};
const std::vector<std::string> kSleep{"/bin/sleep", "30"};

INSTANTIATE_TEST_SUITE_P(Children, SubProcessKillTest,
                         ::testing::Values(KillCase{"PipedChildEndsWhenItsInputCloses", kCat, false, true, 0, 2000},
                                           KillCase{"TermEndsAChildWithoutPipes", kSleep, false, false, 0, 5000},
                                           KillCase{"IgnoredTermWithoutPipes", kSleep, true, false, 5010, 5010 + 2010},
                                           KillCase{"IgnoredTermWithPipes", kSleep, true, true, 2010 + 5010,
                                                    2010 + 5010 + 2010}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

TEST_F(SubProcessTest, ChildStartedAsAnotherUserHasNoSupplementaryGroups)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch users";
    }
    palisor::testing::runInForkedChild(
        [] {
            const gid_t extra[] = {4, 27, 100};
            ASSERT_EQ(::setgroups(3, extra), 0);
        },
        [] {
            SubProcess proc(std::vector<std::string>{"/bin/cat", "/proc/self/status"});
            proc.setRunningUid(palisor::testing::kUnprivilegedId);
            std::map<std::string, std::string> fields;
            for (const std::string& line : splitLines(outputOf(proc))) {
                const size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    fields[line.substr(0, colon)] = line.substr(colon + 1);
                }
            }
            const std::string id = std::to_string(palisor::testing::kUnprivilegedId);
            const std::string ids = "\t" + id + "\t" + id + "\t" + id + "\t" + id;
            EXPECT_EQ(fields["Uid"], ids);
            EXPECT_EQ(fields["Gid"], ids);
            EXPECT_EQ(fields["Groups"].find_first_not_of(" \t"), std::string::npos) << fields["Groups"];
        });
}

TEST_F(SubProcessTest, FailedUserSwitchNeverRunsTheProgram)
{
    palisor::testing::runAsUnprivileged([] {
        SubProcess proc = shell("exit 0");
        proc.setRunningUid(0);
        EXPECT_EQ(proc.call(), kSetupFailedStatus);
    });
}

struct DaemonFacts {
    long pid = 0;
    long session = 0;
    std::string cwd;
    std::vector<std::string> streams;
};

// Waits for the file a daemon writes last; the daemon is no child of ours to wait for.
DaemonFacts readDaemonFacts(const std::string& path)
{
    eventually([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::seconds(20));
    DaemonFacts facts;
    std::istringstream in(readFile(path));
    in >> facts.pid >> facts.session >> facts.cwd;
    for (std::string stream; in >> stream;) {
        facts.streams.push_back(stream);
    }
    return facts;
}

TEST_F(SubProcessTest, DaemonRunsFromRootWithNullStreamsAndOptionallyItsOwnSession)
{
    for (const bool newSession : {true, false}) {
        const std::string facts = _dir / ("facts-" + std::to_string(newSession));
        SubProcess proc = shell("read -r stat < /proc/$$/stat; set -- $stat; "
                                "echo \"$1 $6 $(pwd) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
                                "$(readlink /proc/$$/fd/2)\" > " +
                                facts + ".tmp && mv " + facts + ".tmp " + facts);
        const pid_t daemon = proc.forkDaemon(newSession);
        EXPECT_EQ(proc.getChildPid(), -1);

        const DaemonFacts seen = readDaemonFacts(facts);
        ASSERT_GT(seen.pid, 0) << newSession;
        EXPECT_EQ(daemon, seen.pid);
        EXPECT_EQ(seen.session == seen.pid, newSession);
        if (!newSession) {
            EXPECT_EQ(seen.session, ::getsid(0));
        }
        EXPECT_EQ(seen.cwd, "/");
        EXPECT_EQ(seen.streams, (std::vector<std::string>(3, "/dev/null")));
    }
}

TEST_F(SubProcessTest, DaemonThatCannotStartIsLoggedByTheParent)
{
    SubProcess proc(std::vector<std::string>{"/nonexistent/daemon"});
    EXPECT_NO_THROW(proc.forkDaemon(true));
    EXPECT_NE(_log.text().find("execve failed: /nonexistent/daemon, (2)"), std::string::npos) << _log.text();
}

TEST_F(SubProcessTest, PreserveHandsOverARunningChildOnly)
{
    SubProcess piped(std::vector<std::string>{"/bin/cat"});
    piped.pipe(true, true);
    EXPECT_THROW(piped.preserve(), orvik::exception::InvalidArgument);
    piped.close();
    EXPECT_THROW(piped.preserve(), orvik::exception::InvalidArgument);

    pid_t kept = -1;
    {
        SubProcess proc(std::vector<std::string>{"/bin/sleep", "30"});
        proc.forkBackground();
        const pid_t pid = proc.getChildPid();
        kept = proc.preserve();
        EXPECT_EQ(kept, pid);
        EXPECT_EQ(proc.getChildPid(), -1);
    }
    EXPECT_EQ(::kill(kept, 0), 0) << "a preserved child outlives its object";
    ::kill(kept, SIGKILL);
    EXPECT_EQ(::waitpid(kept, nullptr, 0), kept);
}

TEST_F(SubProcessTest, MoveAssignmentOverARunningChildLeavesItRunning)
{
    SubProcess proc(std::vector<std::string>{"/bin/sleep", "30"});
    proc.forkBackground();
    const pid_t orphan = proc.getChildPid();
    proc = SubProcess(std::vector<std::string>{"/bin/true"});
    EXPECT_EQ(proc.getChildPid(), -1);
    EXPECT_EQ(proc.toString(), "/bin/true");
    EXPECT_EQ(::kill(orphan, 0), 0);
    ::kill(orphan, SIGKILL);
    EXPECT_EQ(::waitpid(orphan, nullptr, 0), orphan);

    SubProcess moved(std::move(proc));
    EXPECT_EQ(moved.call(), 0);
}

TEST_F(SubProcessTest, CommandLineIsBuiltFromProgramAndArguments)
{
    SubProcess proc(orvik::Path("/bin/echo"), {"a b", "c"});
    proc.addArg("d");
    proc.addArg(std::vector<std::string>{"e", "f"});
    EXPECT_EQ(proc.getCommandLine(), (std::vector<std::string>{"/bin/echo", "a b", "c", "d", "e", "f"}));
    EXPECT_EQ(proc.toString(), "/bin/echo a b c d e f");
    EXPECT_EQ(outputOf(proc), "a b c d e f\n");
}

} // namespace
