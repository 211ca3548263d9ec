#include <agent-backup-utils/platform/process-util.h>
#include <agent-backup-utils/platform/unix/executor.h>

#include "support/captured_log.h"
#include "support/sleep_recorder.h"

#include <palisor/testing/file_io.h>
#include <palisor/testing/isolation.h>
#include <palisor/testing/temp_dir.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using agentbackuputils::CmdResult;
using agentbackuputils::Executor;

namespace {

class ExecutorTest : public testing::Test {
protected:
    ExecutorTest() { executor.setAbortflag(&abort); }

    CmdResult run(const std::string& cmd, int max_try = 1, int timeout = 0)
    {
        return executor.executeCmd(cmd, max_try, timeout, true, false);
    }

    abu_test::CapturedLog log;
    abu_test::SleepRecorder sleeps;
    std::atomic<bool> abort{false};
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

TEST_F(ExecutorTest, RetriesAFailedCommandWithAPauseBetweenTries)
{
    const std::string counter = dir / "tries";
    const CmdResult result = run("echo try >> " + counter + "; echo once$(wc -l < " + counter + "); exit 3", 3);
    EXPECT_EQ(result.return_code, 3);
    EXPECT_EQ(result.output, "once3\n");
    EXPECT_EQ(palisor::testing::readFile(counter), "try\ntry\ntry\n");
    EXPECT_EQ(sleeps.requested(), (std::vector<int>{500, 500}));
    EXPECT_TRUE(log.contains("failed return 3 in '2' try, output 'once3\n', error_output ''")) << log.text();
}

TEST_F(ExecutorTest, SuccessEndsTheTries)
{
    EXPECT_EQ(run("exit 0", 3).return_code, 0);
    EXPECT_TRUE(sleeps.requested().empty());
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

// Stands in for the executor's waits while a group is being terminated: records each wait and
// whether the group leader still ran at that moment; really sleeps only when asked to.
class TerminationWatch {
public:
    TerminationWatch(pid_t leader, bool really_sleep)
    {
        state() = State{leader, really_sleep, {}, {}};
        _previous = agentbackuputils::setSleepHook(&record);
    }
    ~TerminationWatch() { agentbackuputils::setSleepHook(_previous); }

    static int waitedMs()
    {
        int total = 0;
        for (const int ms : state().waits) {
            total += ms;
        }
        return total;
    }
    static bool leaderRanAtEveryWait()
    {
        return std::all_of(state().leader_ran.begin(), state().leader_ran.end(), [](bool ran) { return ran; });
    }

private:
    struct State {
        pid_t leader;
        bool really_sleep;
        std::vector<int> waits;
        std::vector<bool> leader_ran;
    };
    static State& state()
    {
        static State current;
        return current;
    }
    static void record(int milliseconds)
    {
        state().waits.push_back(milliseconds);
        state().leader_ran.push_back(isRunning(state().leader));
        if (state().really_sleep) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        }
    }
    agentbackuputils::SleepHook _previous = nullptr;
};

struct TerminationCase {
    std::string label;
    std::string script; // prints the pid of a member of its group that is not the leader
    bool ignores_term;
};

class ExecutorTermination : public ExecutorTest, public testing::WithParamInterface<TerminationCase> {};

TEST_P(ExecutorTermination, EndsTheWholeGroupKillingOnlyWhatOutlivesTheGrace)
{
    const TerminationCase& c = GetParam();
    pid_t leader = -1;
    auto [output, error] = executor.popen2(c.script, "r", leader);
    ASSERT_TRUE(output);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), output.get()), nullptr);
    const pid_t member = std::stoi(line);
    ASSERT_TRUE(isRunning(member));

    {
        // A group that ignores SIGTERM would make real waits take the whole grace period.
        TerminationWatch watch(leader, !c.ignores_term);
        executor.terminateProccess(leader);

        if (c.ignores_term) {
            EXPECT_EQ(TerminationWatch::waitedMs(), 5000);
            EXPECT_TRUE(TerminationWatch::leaderRanAtEveryWait());
            EXPECT_TRUE(log.contains("still runs 5000 ms after SIGTERM, send SIGKILL")) << log.text();
        } else {
            EXPECT_LT(TerminationWatch::waitedMs(), 5000);
            EXPECT_FALSE(log.contains("SIGKILL")) << log.text();
        }
    }
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1); // reaped by the executor
    for (int i = 0; i < 100 && isRunning(member); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(isRunning(member));
}

INSTANTIATE_TEST_SUITE_P(Groups, ExecutorTermination,
                         testing::Values(TerminationCase{"EndsOnTerm", "sleep 30 & echo $!; wait", false},
                                         TerminationCase{"IgnoresTerm", "trap '' TERM; sleep 30 & echo $!; wait",
                                                         true}),
                         [](const testing::TestParamInfo<TerminationCase>& info) { return info.param.label; });

TEST_F(ExecutorTest, AbortFromAnotherThreadStopsTheCommand)
{
    std::thread aborter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        abort.store(true);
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
        abu_test::SleepRecorder sleeps;
        const std::atomic<bool> abort{false};
        Executor executor;
        executor.setAbortflag(&abort);
        const CmdResult result = executor.executeCmd("true", 1, 0, false, false);
        EXPECT_EQ(result.return_code, 127);
        EXPECT_EQ(result.error_output, "/bin/sh: cannot be started\n");
    });
}

} // namespace
