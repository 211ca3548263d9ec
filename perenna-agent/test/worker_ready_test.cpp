/*
 * Checks a bounded retry helper and the wait that polls a directory for a worker's status file.
 * Tests place a status document in a temporary directory, some of them only when a given sleep is
 * requested, then call the wait and look at the returned info or at the exception's class and
 * text. The recorder installed through the sleep hook has to exist before a wait begins, because
 * its list shows whether the wait ended at the first probe or went on polling.
 */
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/process/subprocess.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "support/worker_status_file.h"
#include "zelmdedup-agent/backup/stream.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using DedupAgent::Backup::retryDecorator;
using DedupAgent::Backup::wait_worker_ready;
using palisor::testing::expectError;
using palisor::testing::messageOf;
using palisor::testing::TempDir;
using Sleeps = palisor::testing::SleepRecorder<&orvik::setSleepHook>;

TEST(RetryDecorator, ProbesUntilTrueAtMostMaxWaitPlusTwoTimes)
{
    struct Case {
        const char* name;
        int trueAtCall; // 0: never
        int expectedCalls;
        const char* failure; // empty: no failure
    };
    // With a limit of 5 and a delay of 10, a probe may run 5 + 2 = 7 times. The failure text then
    // reads 6/5/10: the counter that passed the limit, the limit, and the delay.
    const Case cases[] = {
        {"true at once", 1, 1, ""},
        {"true at the third call", 3, 3, ""},
        {"true at the last call allowed", 7, 7, ""},
        {"never true", 0, 7, "exceed max retry: [6/5/10]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sleeps sleeps;
        int calls = 0;
        // The counter is raised before the comparison, so the probe first sees 1 and a trueAtCall
        // of 0 never matches.
        const auto run = [&] { retryDecorator([&] { return ++calls == c.trueAtCall; }, 5, 10); };
        if (*c.failure == '\0') {
            EXPECT_NO_THROW(run());
        } else {
            expectError<orvik::exception::Exception>(run, c.failure);
        }
        EXPECT_EQ(calls, c.expectedCalls);
        // Sleeps fall between probes and none follows the last, so 7 calls give 6 entries and a
        // single call gives none. The delay of 10 is recorded as 10000, a thousand times the
        // argument.
        EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(c.expectedCalls - 1, 10000));
    }
}

TEST(RetryDecorator, EmptyProbeIsABadCall)
{
    EXPECT_THROW(retryDecorator(std::function<bool()>(), 5, 10), std::bad_function_call);
}

// The worker's status file appears, whole, while the client waits; an empty file is a file still
// being written.
TEST(WaitWorkerReady, EndsWithTheWorkerOnceItsStatusIsPublished)
{
    for (const bool emptyFileFirst : {false, true}) {
        SCOPED_TRACE(emptyFileFirst ? "empty file first" : "no file first");
        const TempDir root;
        if (emptyFileFirst) {
            agent_test::publishStatusText(root.path(), "");
        }
        // Publishes the running status at the third requested sleep, so the first three probes
        // find nothing usable and the fourth one succeeds.
        const agent_test::StatusPublishedOnSleep published(root.path(), agent_test::RunningWorkerStatus, 3);

        const auto info = wait_worker_ready(root.path());
        EXPECT_EQ(info.pid, 4242);
        EXPECT_EQ(info.cmd, "PalisorProxy");
        EXPECT_EQ(info.ctrlSocket.str(), "/tmp/zelmdedup-engine/vyre_bkp_worker-control.sock");
        EXPECT_EQ(published.requested(), std::vector<uint32_t>(3, 400000));
    }
}

TEST(WaitWorkerReady, RaisesTheStartUpFailureTheWorkerRecorded)
{
    const Sleeps sleeps;
    const TempDir root;
    Json::Value document;
    // Storing the exception as JSON lets the wait raise it again with its own class and text.
    document["error"] = orvik::exception::DedupEngine::FailedConnect("engine could not listen").toJson();
    agent_test::publishStatusText(root.path(), orvik::fmt::to_string(document));

    expectError<orvik::exception::DedupEngine::FailedConnect>([&] { wait_worker_ready(root.path()); },
                                                              "engine could not listen");

    // A failure without a record of its own still ends the wait as a failure.
    document["error"] = "";
    agent_test::publishStatusText(root.path(), orvik::fmt::to_string(document));
    EXPECT_THROW(wait_worker_ready(root.path()), orvik::exception::Exception);
    // Covers both waits above: a recorded failure is final, so the first probe ends the wait
    // without a sleep.
    EXPECT_TRUE(sleeps.requested().empty());
}

TEST(WaitWorkerReady, GivesUpWhenNoStatusAppearsByTheLastProbe)
{
    const Sleeps sleeps;
    const TempDir root;
    expectError<orvik::exception::Exception>([&] { wait_worker_ready(root.path()); },
                                             "exceed max retry: [3001/3000/400]");
    // The limit of 3000 follows the same rule as the limit of 5 above: 3002 probes with 3001
    // sleeps between them.
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(3001, 400000));
}

TEST(WaitWorkerReady, OtherFailuresEndTheWaitAtOnce)
{
    const Sleeps sleeps;
    const TempDir dir;
    const std::string notADirectory = dir / "plain-file";
    palisor::testing::writeFile(notADirectory, "");
    // Looking up a name below a plain file fails with a not-a-directory error, unlike a missing
    // file, which the wait takes as not published yet.
    EXPECT_NE(messageOf<orvik::exception::NotDir>([&] { wait_worker_ready(notADirectory); }).find("failed to stat["),
              std::string::npos);

    const TempDir linked;
    palisor::testing::writeFile(linked / "elsewhere", agent_test::RunningWorkerStatus);
    // The link points at a valid running status, so the refusal comes from the file being a
    // symbolic link and not from its content.
    ASSERT_EQ(::symlink((linked / "elsewhere").c_str(), agent_test::statusFileOf(linked.path()).c_str()), 0);
    EXPECT_THROW(wait_worker_ready(linked.path()), orvik::exception::InvalidArgument);

    // A document that is no object names no worker.
    const TempDir notAnObject;
    agent_test::publishStatusText(notAnObject.path(), "[1,2]");
    EXPECT_EQ(wait_worker_ready(notAnObject.path()).pid, -1);

    EXPECT_TRUE(sleeps.requested().empty());
}

// A launched worker that dies before it publishes anything ends the wait at once with its status.
TEST(WaitWorkerReady, EndsWhenTheLaunchedWorkerExitsFirst)
{
    const TempDir root;
    orvik::process::SubProcess child(orvik::Path("/bin/sh"), {"-c", "exit 3"});
    child.forkBackground();
    const Sleeps sleeps;
    expectError<orvik::exception::Exception>([&] { wait_worker_ready(root.path(), child); },
                                             "worker exited before it was ready: exit status [3]");
    // How often the wait polls before the shell has exited depends on scheduling, so the test sets
    // only an upper bound, well under the 3001 sleeps of a full wait.
    EXPECT_LT(sleeps.requested().size(), 1000u);
}

// A daemon is no child: one that is gone before it publishes anything, reaped by its new parent
// or not, ends the wait at once too; one still starting is waited for.
TEST(WaitWorkerReady, EndsWhenTheLaunchedDaemonIsGone)
{
    const TempDir root;
    orvik::process::SubProcess ending(orvik::Path("/bin/sh"), {"-c", "exit 3"});
    const pid_t gone = ending.forkDaemon(false);
    ASSERT_GT(gone, 0);
    const Sleeps sleeps;
    expectError<orvik::exception::Exception>([&] { wait_worker_ready(root.path(), gone); },
                                             "worker exited before it was ready: daemon pid [" + std::to_string(gone) +
                                                 "]");
    EXPECT_LT(sleeps.requested().size(), 1000u);

    orvik::process::SubProcess starting(orvik::Path("/bin/sleep"), {"30"});
    const pid_t running = starting.forkDaemon(false);
    const agent_test::StatusPublishedOnSleep published(root.path(), agent_test::RunningWorkerStatus, 3);
    // The pid returned comes from the status document, not from the launched process.
    EXPECT_EQ(wait_worker_ready(root.path(), running).pid, 4242);
    EXPECT_EQ(published.requested(), std::vector<uint32_t>(3, 400000));
    ::kill(running, SIGKILL);
}

// A worker still starting is waited for as without a child.
TEST(WaitWorkerReady, ARunningChildDoesNotEndTheWait)
{
    const TempDir root;
    orvik::process::SubProcess child(orvik::Path("/bin/sleep"), {"30"});
    child.forkBackground();
    const agent_test::StatusPublishedOnSleep published(root.path(), agent_test::RunningWorkerStatus, 3);
    EXPECT_EQ(wait_worker_ready(root.path(), child).pid, 4242);
    EXPECT_EQ(published.requested(), std::vector<uint32_t>(3, 400000));
    ::kill(child.getChildPid(), SIGKILL);
    // The killed process is a direct child, so it stays a zombie until it is waited for.
    child.wait();
}

} // namespace
