#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/process/process.h"
#include "orvik/process/process_util.h"
#include "orvik/process/subprocess.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "process/process_cleaner.h"

namespace {

namespace proc = orvik::process;
using orvik::process::SubProcess;
using palisor::testing::messageOf;

// A program reachable under a name no other process has: a link to /bin/sleep.
class NamedSleeper {
public:
    NamedSleeper() : _name("palisor-inspect-" + std::to_string(::getpid())), _path(_dir / _name)
    {
        EXPECT_EQ(::symlink("/bin/sleep", _path.c_str()), 0) << std::strerror(errno);
    }

    const std::string& name() const { return _name; }

    // Returns once the child's arguments are in place: for a moment after its exec, /proc shows none.
    std::unique_ptr<SubProcess> start() const
    {
        auto child = std::make_unique<SubProcess>(std::vector<std::string>{_path, "30"});
        child->forkBackground();
        const std::string arguments = "/proc/" + std::to_string(child->getChildPid()) + "/cmdline";
        EXPECT_TRUE(palisor::testing::eventually([&] { return !palisor::testing::readFile(arguments).empty(); }));
        return child;
    }

private:
    palisor::testing::TempDir _dir;
    std::string _name;
    std::string _path;
};

// Waits, without reaping, until the child has ended: it stays a zombie.
void waitUntilZombie(pid_t pid)
{
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0) << std::strerror(errno);
}

TEST(ProcessInspectionTest, IsNumberAcceptsOnlyAsciiDigits)
{
    const std::vector<std::pair<std::string, bool>> cases{
        {"0", true}, {"123456", true}, {"", false}, {"12a", false}, {"-1", false}, {" 1", false}, {"1.0", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(proc::is_number(text), expected) << '"' << text << '"';
    }
}

TEST(ProcessInspectionTest, CommandNameIsTheLastComponentOfTheFirstArgument)
{
    const NamedSleeper sleeper;
    const std::unique_ptr<SubProcess> first = sleeper.start();
    const pid_t pid = first->getChildPid();
    EXPECT_EQ(proc::getProcCmd(pid), sleeper.name());
    EXPECT_TRUE(proc::isAliveWithName(pid, sleeper.name()));
    EXPECT_FALSE(proc::isAliveWithName(pid, "sleep"));
    EXPECT_EQ(proc::getProcessId(sleeper.name()), pid);
    EXPECT_EQ(proc::getProcessCount(sleeper.name()), 1);

    const std::unique_ptr<SubProcess> second = sleeper.start();
    EXPECT_EQ(proc::getProcessCount(sleeper.name()), 2);

    first->killChild();
    second->killChild();
    EXPECT_FALSE(proc::isAliveWithName(pid, sleeper.name()));
    EXPECT_EQ(proc::getProcessCount(sleeper.name()), 0);
    EXPECT_THROW(proc::getProcessId(sleeper.name()), orvik::exception::NotFound);
    EXPECT_NE(
        messageOf([&] { proc::getProcessId(sleeper.name()); }).find("failed to found process [" + sleeper.name() + "]"),
        std::string::npos);
}

TEST(ProcessInspectionTest, ProcessWithoutCommandLineHasAnEmptyNameAndIsNotAliveWithOne)
{
    SubProcess child(std::vector<std::string>{"/bin/true"});
    child.forkBackground();
    const pid_t pid = child.getChildPid();
    waitUntilZombie(pid);

    EXPECT_TRUE(proc::isAlive(pid));
    EXPECT_EQ(proc::getProcCmd(pid), "");
    EXPECT_FALSE(proc::isAliveWithName(pid, "true"));
    EXPECT_TRUE(proc::waitPid(pid));
    EXPECT_FALSE(proc::isAlive(pid));
    EXPECT_THROW(proc::getProcCmd(pid), orvik::exception::NotFound);
    EXPECT_FALSE(proc::isAliveWithName(pid, "true"));
}

TEST(ProcessInspectionTest, BadArgumentsAreRefused)
{
    EXPECT_THROW(proc::getProcCmd(0), orvik::exception::InvalidArgument);
    EXPECT_NE(messageOf([] { proc::getProcCmd(-3); }).find("bad param: pid[-3]"), std::string::npos);
    EXPECT_THROW(proc::read_proc_status(-1, "Tgid"), orvik::exception::InvalidArgument);

    const std::vector<std::pair<pid_t, std::string>> badPairs{{0, "x"}, {-1, "x"}, {::getpid(), ""}};
    for (const auto& [pid, command] : badPairs) {
        const std::string expected = "bad param:[" + std::to_string(pid) + "], cmd[" + command + "]";
        EXPECT_NE(messageOf([&] { proc::check_pid_and_command(pid, command); }).find(expected), std::string::npos)
            << expected;
        EXPECT_THROW(proc::isAliveWithName(pid, command), orvik::exception::InvalidArgument);
        EXPECT_THROW(proc::isCurrentProcessMatch(pid, command), orvik::exception::InvalidArgument);
    }
}

TEST(ProcessInspectionTest, CurrentProcessMatchesOnlyItsOwnPidAndName)
{
    const std::string self = proc::getProcCmd(::getpid());
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(proc::isCurrentProcessMatch(::getpid(), self));
    EXPECT_FALSE(proc::isCurrentProcessMatch(::getpid(), self + "x"));

    const pid_t twin = ::fork(); // the same program under another pid
    if (twin == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(twin, 0);
    EXPECT_FALSE(proc::isCurrentProcessMatch(twin, self));
    EXPECT_TRUE(proc::isAliveWithName(twin, self));
    ::kill(twin, SIGKILL);
    ::waitpid(twin, nullptr, 0);
}

TEST(ProcessInspectionTest, StatusFieldsAreReadByWholeKey)
{
    std::promise<pid_t> threadId;
    std::promise<void> done;
    std::thread worker([&] {
        threadId.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        done.get_future().wait();
    });
    const pid_t tid = threadId.get_future().get();
    EXPECT_NE(tid, ::getpid());
    EXPECT_EQ(proc::read_proc_status(tid, "Tgid"), std::to_string(::getpid()));
    EXPECT_EQ(proc::getProcTgid(tid), ::getpid());
    done.set_value();
    worker.join();

    EXPECT_EQ(proc::read_proc_status(::getpid(), "Name").empty(), false);
    for (const std::string key : {"VmRS", "vmrss", "NoSuchKey", "%s%s%n"}) {
        try {
            proc::read_proc_status(::getpid(), key);
            FAIL() << key << " names no field";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_EQ(e.getExceptionName(), "orvik::exception::Exception");
            EXPECT_NE(std::string(e.what()).find("key [" + key + "] is not found"), std::string::npos) << e.what();
        }
    }
}

TEST(ProcessInspectionTest, StatusOfAProcessThatIsGoneIsNotFound)
{
    SubProcess reaped(std::vector<std::string>{"/bin/true"});
    reaped.forkBackground();
    const pid_t pid = reaped.getChildPid();
    reaped.wait();
    try {
        proc::read_proc_status(pid, "Tgid");
        FAIL() << "pid " << pid << " is gone";
    } catch (const orvik::exception::NotFound& e) {
        EXPECT_NE(std::string(e.what()).find("pid [" + std::to_string(pid) + "] is not found"), std::string::npos);
    }
}

TEST(ProcessInspectionTest, MemoryUsageFollowsTheResidentSetInBytes)
{
    const uint64_t before = proc::getCurrentMemoryUsage(::getpid());
    EXPECT_EQ(before % 1024, 0u);
    constexpr size_t kTouched = 64 << 20;
    std::vector<char> block(kTouched, 1);
    const uint64_t after = proc::getCurrentMemoryUsage(::getpid());
    EXPECT_GE(after, before + kTouched * 9 / 10);
    EXPECT_EQ(block[kTouched - 1], 1);
}

TEST(ProcessInspectionTest, DescriptorCountFollowsOpenDescriptors)
{
    const uint32_t before = proc::getProcessFdCount(::getpid());
    std::vector<int> opened;
    for (int i = 0; i < 3; ++i) {
        opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    EXPECT_EQ(proc::getProcessFdCount(::getpid()), before + 3);
    for (const int fd : opened) {
        ::close(fd);
    }
    EXPECT_EQ(proc::getProcessFdCount(::getpid()), before);
    EXPECT_THROW(proc::getProcessFdCount(0), orvik::exception::FileNotExist);
}

TEST(ProcessInspectionTest, LivenessReapingAndKilling)
{
    errno = 1234;
    EXPECT_TRUE(proc::isAlive(::getpid()));
    EXPECT_TRUE(proc::isAlive(1));
    EXPECT_EQ(errno, 1234);
    palisor::testing::runAsUnprivileged(
        [] { EXPECT_TRUE(proc::isAlive(1)) << "a process we may not signal still counts as alive"; });

    EXPECT_TRUE(proc::waitPid(::getppid())) << "not our child";

    const NamedSleeper sleeper;
    std::unique_ptr<SubProcess> child = sleeper.start();
    const pid_t pid = child->preserve();
    EXPECT_FALSE(proc::waitPid(pid));
    proc::killProcess(pid);
    waitUntilZombie(pid);
    EXPECT_TRUE(proc::waitPid(pid));
    errno = 1234;
    EXPECT_FALSE(proc::isAlive(pid));
    EXPECT_EQ(errno, 1234);
    EXPECT_FALSE(proc::IsPrivilegedProcess());
}

TEST(ProcessCleanerTest, EndedChildrenAreCleanedUpOnceAndRunningOnesKept)
{
    proc::Cleaner cleaner;
    int endedCalls = 0;
    int runningCalls = 0;

    auto ended = std::make_unique<SubProcess>(std::vector<std::string>{"/bin/true"});
    ended->forkBackground();
    const pid_t endedPid = ended->getChildPid();
    waitUntilZombie(endedPid);
    auto running = std::make_unique<SubProcess>(std::vector<std::string>{"/bin/sleep", "30"});
    running->forkBackground();
    const pid_t runningPid = running->getChildPid();

    cleaner.registerProcess(std::move(ended), [&] { ++endedCalls; });
    cleaner.registerProcess(std::move(running), [&] { ++runningCalls; });
    ASSERT_EQ(cleaner.getAllItems().size(), 2u);

    cleaner.doCleanup();
    cleaner.doCleanup();
    EXPECT_EQ(endedCalls, 1);
    EXPECT_EQ(runningCalls, 0);
    ASSERT_EQ(cleaner.getAllItems().size(), 1u);
    EXPECT_EQ(cleaner.getAllItems().begin()->first, runningPid);
    EXPECT_FALSE(proc::isAlive(endedPid));
}

TEST(ProcessCleanerTest, RegistrationNeedsAStartedChild)
{
    proc::Cleaner cleaner;
    const std::string expected = "register empty SubProcess";
    EXPECT_NE(messageOf([&] { cleaner.registerProcess(std::make_unique<SubProcess>(), {}); }).find(expected),
              std::string::npos);
    EXPECT_NE(messageOf([&] { cleaner.registerProcess(nullptr, {}); }).find(expected), std::string::npos);
    EXPECT_TRUE(cleaner.getAllItems().empty());
}

TEST(ProcessCleanerTest, FailingCleanupIsNotRepeatedByTheNextRound)
{
    proc::Cleaner cleaner;
    int calls = 0;
    auto child = std::make_unique<SubProcess>(std::vector<std::string>{"/bin/true"});
    child->forkBackground();
    waitUntilZombie(child->getChildPid());
    cleaner.registerProcess(std::move(child), [&] {
        ++calls;
        throw std::runtime_error("cleanup failed");
    });

    EXPECT_THROW(cleaner.doCleanup(), std::runtime_error);
    EXPECT_EQ(cleaner.getAllItems().size(), 1u);
    cleaner.doCleanup();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(cleaner.getAllItems().empty());
}

} // namespace
