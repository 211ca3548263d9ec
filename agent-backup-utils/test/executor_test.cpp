#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/platform/unix/executor.h>

#include "support/captured_log.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using agentbackuputils::CmdResult;
using agentbackuputils::Executor;

namespace {

// Records the waits of the executor instead of sleeping.
class SleepLog {
public:
    SleepLog() { _previous = agentbackuputils::setSleepHook(&record); }
    ~SleepLog()
    {
        agentbackuputils::setSleepHook(_previous);
        waits().clear();
    }
    static std::vector<int>& waits()
    {
        static std::vector<int> recorded;
        return recorded;
    }

private:
    static void record(int milliseconds) { waits().push_back(milliseconds); }
    agentbackuputils::SleepHook _previous = nullptr;
};

class ExecutorTest : public testing::Test {
protected:
    ExecutorTest() { executor.setAbortflag(&abort); }

    CmdResult run(const std::string& cmd, int max_try = 1, int timeout = 0)
    {
        return executor.executeCmd(cmd, max_try, timeout, true, false);
    }

    abu_test::CapturedLog log;
    SleepLog sleeps;
    bool abort = false;
    Executor executor;
    palisor::testing::TempDir dir;
};

struct CommandCase {
    std::string label;
    std::string cmd;
    int code;
    std::string output;
    std::string error_output;
};

class ExecutorCommand : public ExecutorTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(ExecutorCommand, GivesExitCodeAndBothOutputs)
{
    const CommandCase& c = GetParam();
    const CmdResult result = run(c.cmd);
    EXPECT_EQ(result.return_code, c.code);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error_output, c.error_output);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ExecutorCommand,
    testing::Values(CommandCase{"Silent", "true", 0, "", ""}, CommandCase{"EmptyLine", "", 0, "", ""},
                    CommandCase{"BothStreams", "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
                    CommandCase{"TabAndNewlineKept", "printf 'a\\tb\\n'", 0, "a\tb\n", ""},
                    CommandCase{"LongerThanOneRead", "head -c 5000 /dev/zero | tr '\\0' x", 0, std::string(5000, 'x'),
                                ""},
                    CommandCase{"KilledBySignal", "echo partial; kill -TERM $$", 128 + SIGTERM, "partial\n", ""},
                    CommandCase{"KilledHard", "kill -KILL $$", 128 + SIGKILL, "", ""},
                    CommandCase{"MissingCommand", "no-such-command-q1 2>/dev/null", 127, "", ""}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.label; });

TEST_F(ExecutorTest, LogsTheLineAndConcatenatedOutput)
{
    const CmdResult result = executor.executeCmd("printf 'a\\tb\\n'", 1, 0, true, true);
    EXPECT_EQ(result.output, "a\tb\n");
    EXPECT_TRUE(log.contains(".-run command 'printf 'a\\tb\\n' 1>&1'")) << log.text();
    EXPECT_TRUE(log.contains("output 'ab', error_output ''")) << log.text();
}

TEST_F(ExecutorTest, RetriesAFailedCommandWithAPauseAfterEachTry)
{
    const std::string counter = dir / "tries";
    const CmdResult result = run("echo try >> " + counter + "; echo once$(wc -l < " + counter + "); exit 3", 2);
    EXPECT_EQ(result.return_code, 3);
    EXPECT_EQ(result.output, "once2\n");
    EXPECT_EQ(palisor::testing::readFile(counter), "try\ntry\n");
    EXPECT_EQ(SleepLog::waits(), (std::vector<int>{500, 500}));
    EXPECT_TRUE(log.contains("failed return 3 in '1' try, output 'once2\n', error_output ''")) << log.text();
}

TEST_F(ExecutorTest, SuccessEndsTheTries)
{
    EXPECT_EQ(run("exit 0", 3).return_code, 0);
    EXPECT_TRUE(SleepLog::waits().empty());
}

TEST_F(ExecutorTest, NothingRunsWithoutTriesOrWhenAborted)
{
    const std::string marker = dir / "ran";
    EXPECT_EQ(run("touch " + marker, 0).return_code, -1);
    abort = true;
    EXPECT_EQ(run("touch " + marker).return_code, -1);
    EXPECT_FALSE(std::ifstream(marker).good());
    EXPECT_TRUE(log.contains("cmd 'touch " + marker + " 1>&1' is abort, stop it")) << log.text();

    Executor without_flag;
    EXPECT_EQ(without_flag.executeCmd("touch " + marker, 1, 0, false, false).return_code, -1);
    EXPECT_FALSE(std::ifstream(marker).good());
    EXPECT_TRUE(log.contains("abort flag is not set, terminate the process")) << log.text();
}

bool isRunning(pid_t pid)
{
    if (::kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    stat >> pid_field >> name >> state;
    return state != "Z";
}

TEST_F(ExecutorTest, TimeOutTerminatesTheWholeProcessGroup)
{
    const std::string pid_file = dir / "pid";
    const auto start = std::chrono::steady_clock::now();
    const CmdResult result = run("echo started; sleep 30 & echo $! > " + pid_file + "; wait", 1, 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.return_code, -1);
    EXPECT_EQ(result.output, "started\n");
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    const pid_t background = std::stoi(palisor::testing::readFile(pid_file));
    for (int i = 0; i < 100 && isRunning(background); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(isRunning(background));
    EXPECT_TRUE(log.contains("timeout 1, output 'started\n'")) << log.text();
}

TEST_F(ExecutorTest, AbortFromAnotherThreadStopsTheCommand)
{
    std::thread aborter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic_ref<bool>(abort).store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const CmdResult result = run("sleep 30");
    aborter.join();
    EXPECT_EQ(result.return_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(log.contains("terminate command 'sleep 30 1>&1', timeout 0")) << log.text();
}

TEST_F(ExecutorTest, ChildInheritsNoDescriptorOfTheParent)
{
    const int fd = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo open || echo closed";
    const CmdResult result = run(probe);
    ::close(fd);
    EXPECT_EQ(result.output, "closed\n");
}

TEST_F(ExecutorTest, ArgumentVectorRunsWithoutAShell)
{
    CmdResult result = executor.executeArgv({"printf", "%s|", "a b", "$HOME", "c"}, 1, 0, false, false);
    EXPECT_EQ(result.return_code, 0);
    EXPECT_EQ(result.output, "a b|$HOME|c|");

    result = executor.executeArgv({"sh", "-c", "exit 4"}, 1, 0, false, false);
    EXPECT_EQ(result.return_code, 4);

    result = executor.executeArgv({"no-such-program-q1"}, 1, 0, false, false);
    EXPECT_EQ(result.return_code, 127);
    EXPECT_EQ(result.error_output, "no-such-program-q1: cannot be started\n");
}

TEST_F(ExecutorTest, WriteStreamFeedsTheChildsInput)
{
    const std::string target = dir / "fed";
    pid_t pid = -1;
    auto [input, none] = executor.popen2("cat > " + target, "w", pid);
    ASSERT_TRUE(input);
    EXPECT_FALSE(none);
    std::fputs("hello", input.get());
    input.reset();
    EXPECT_EQ(executor.getProcessResult(pid), 0);
    EXPECT_EQ(palisor::testing::readFile(target), "hello");
    EXPECT_EQ(::getpgid(pid), -1); // reaped
}

TEST(ExecutorWithoutShell, ShellThatCannotStartGives127)
{
    palisor::testing::runInPrivateMounts({"/usr/bin"}, [] {
        SleepLog sleeps;
        bool abort = false;
        Executor executor;
        executor.setAbortflag(&abort);
        const CmdResult result = executor.executeCmd("true", 1, 0, false, false);
        EXPECT_EQ(result.return_code, 127);
        EXPECT_EQ(result.error_output, "/bin/sh: cannot be started\n");
    });
}

} // namespace
