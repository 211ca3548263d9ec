// Jobs of the backup server's queue waited on through the loopback server, with the process's
// sleeps recorded instead of slept.
#include "zelmdedup-agent/backup/backup_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/last_request.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/stop_in_pause.h"
#include "support/agent_destination.h"
#include "task.pb.h"

namespace {

using namespace DedupAgent::Backup;
using palisor::testing::expectError;
using palisor::testing::Outcome;
namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;
namespace Task = DedupEngine::Grpc::Backup::Task;
namespace Stream = DedupEngine::Grpc::Backup::Stream;

// The loopback server files scripted replies and recorded calls under this full gRPC method path.
const std::string WaitMethod = "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil";

// Builds one reply of the server. A token or reason that is not given stays unset in the message,
// and the tests rely on that: a running job without a token is an error, and a waiting job without
// a reason is reported as UnknownReason.
Outcome jobIn(JobQueue::JobStatus status, std::optional<std::string> token = std::nullopt,
              std::optional<JobQueue::WaitingReason> reason = std::nullopt)
{
    JobQueue::WaitJobUntil::Response response;
    response.mutable_progress()->set_status(status);
    response.set_action("backup");
    if (token) {
        response.set_token(*token);
    }
    if (reason) {
        response.mutable_progress()->set_waiting_reason(*reason);
    }
    return Outcome::reply(response);
}

// Integer division keeps whole seconds only: 9000000 becomes 9, and 1500000 would become 1.
std::vector<uint32_t> sleptSeconds(const std::vector<uint32_t>& microseconds)
{
    std::vector<uint32_t> seconds;
    for (const uint32_t us : microseconds) {
        seconds.push_back(us / 1000000);
    }
    return seconds;
}

// Members are built in the order of declaration, so the server exists before its port goes into
// the destination. The sleep hook is in place for the whole test, which lets waits of many seconds
// finish without delay.
class BackupTaskTest : public ::testing::Test {
protected:
    palisor::testing::LoopbackBackupServer _server;
    orvik::AuthInfo _auth = agent_test::krtDestination(_server.port());
    palisor::testing::SleepRecorder<orvik::setSleepHook> _sleeps;
};

TEST_F(BackupTaskTest, AWaitingJobIsAskedAgainAfterGrowingPausesUntilTheLimit)
{
    // A standing reply answers each ask, unlike a script, whose replies are used up one by one, so
    // the job stays waiting until the task gives up.
    _server.setStanding(WaitMethod, jobIn(JobQueue::Waiting, std::nullopt, JobQueue::MaxConcurrent));
    const TokenJobTask task(_auth, orvik::TargetInfo{"vm", "42"}, 7);
    const auto [reason, token] = task.wait(30);
    EXPECT_EQ(reason, std::optional(JobQueue::MaxConcurrent));
    EXPECT_FALSE(token);
    // The pauses add up to the limit passed to wait: 1 + 2 + 3 + 5 + 9 + 10 = 30. Six pauses lie
    // between seven asks, so the task asks once more after the last pause before it gives up.
    EXPECT_EQ(sleptSeconds(_sleeps.requested()), (std::vector<uint32_t>{1, 2, 3, 5, 9, 10}));
    const auto calls = _server.callsOf(WaitMethod);
    ASSERT_EQ(calls.size(), 7u);
    JobQueue::WaitJobUntil::Request first;
    ASSERT_TRUE(calls.front().parseRequest(first));
    EXPECT_EQ(first.job_id(), 7u);
    EXPECT_EQ(first.state(), JobQueue::RunningState);
    // An ask carries a timeout of its own for the server: 10 seconds here under a limit of 30, but
    // 2 in the next test, where the limit is 0.
    EXPECT_EQ(first.custom_timeout(), 10u);
}

TEST_F(BackupTaskTest, ARunningJobHandsOutItsToken)
{
    _server.script(WaitMethod, {jobIn(JobQueue::Waiting), jobIn(JobQueue::Running, "stream-token")});
    const TokenJobTask task(_auth, orvik::TargetInfo{}, 7);
    // The smallest int64_t stands for no limit from the caller and is accepted, while -5 is
    // refused in a later test. The first reply is still waiting, so the token comes from the
    // second ask, and a running job has no waiting reason.
    EXPECT_EQ(task.wait(std::numeric_limits<int64_t>::min()),
              std::make_pair(std::optional<TokenJobTask::WaitingReason>(), std::optional<std::string>("stream-token")));

    _server.script(WaitMethod, {jobIn(JobQueue::Running)});
    // A limit of 0 still asks once. Running without a token throws instead of returning an empty
    // token, so an empty token tells the caller that the job was still waiting.
    expectError<orvik::exception::Exception>([&] { task.wait(0); }, "no token in response for job id [7]");
    _server.setStanding(WaitMethod, jobIn(JobQueue::Waiting));
    // The reply gives no waiting reason, yet the result holds UnknownReason: an empty reason is
    // kept for a job that runs.
    EXPECT_EQ(task.wait(0).first, std::optional(JobQueue::UnknownReason));
    JobQueue::WaitJobUntil::Request last;
    ASSERT_TRUE(_server.callsOf(WaitMethod).back().parseRequest(last));
    EXPECT_EQ(last.custom_timeout(), 2u);
}

TEST_F(BackupTaskTest, WaitLimitsAreChecked)
{
    const TokenJobTask task(_auth, orvik::TargetInfo{}, 7);
    expectError<orvik::exception::InvalidArgument>([&] { task.waitUntil(JobQueue::RunningState, 1, std::nullopt); },
                                                   "timeout must be greater than 2 seconds, got 1");
    expectError<orvik::exception::InvalidArgument>([&] { task.wait(-5); }, "invalid maxWaitSeconds[-5]");
    EXPECT_TRUE(_server.callsOf(WaitMethod).empty());
    palisor::testing::ScopedEnv limit("UNITTEST_PERENNIAL_WAIT_SECONDS", "5");
    _server.setStanding(WaitMethod, jobIn(JobQueue::Waiting));
    task.wait(std::numeric_limits<int64_t>::min());
    // Added up in microseconds, so that no fraction is lost. With the pauses of the first test, 1
    // + 2 + 3 would be 6 seconds; a sum of exactly 5 means that the last pause is cut to what is
    // left of the limit.
    uint32_t slept = 0;
    for (const uint32_t us : _sleeps.requested()) {
        slept += us;
    }
    EXPECT_EQ(slept, 5'000'000u);
}

TEST_F(BackupTaskTest, AnEndedJobCompletesOrFails)
{
    JobQueue::WaitJobUntil::Response failed;
    failed.mutable_progress()->set_status(JobQueue::Ended);
    failed.mutable_progress()->set_ending_reason(JobQueue::Failed);
    failed.mutable_progress()->set_exit_code(1 << 8);
    failed.set_action("backup");
    // The copy keeps the Ended status and the action, so the two replies differ in ending reason
    // and exit code alone. With no reason given, an exit code of 0 counts as success.
    JobQueue::WaitJobUntil::Response exited = failed;
    exited.mutable_progress()->clear_ending_reason();
    exited.mutable_progress()->set_exit_code(0);
    // An ended job needs no second ask, so each call of waitComplete below takes one of the two
    // replies, in this order.
    _server.script(WaitMethod, {Outcome::reply(failed), Outcome::reply(exited)});
    const JobTask task(_auth, 9);
    expectError<orvik::exception::Exception>([&] { task.waitComplete(10); }, "backup_job failed for jobId[9]");
    EXPECT_TRUE(task.waitComplete(10));
}

TEST_F(BackupTaskTest, AResumeWaitsForTheServersPermissionAndReadsTheInterruptedFile)
{
    const palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    const std::string keepAlive = agent_test::streamMethod("KeepAlive");
    _server.setStanding(agent_test::streamMethod("CloseStream"), Outcome::reply(Stream::CloseStream::Response()));
    Json::Value needResume(Json::objectValue);
    needResume["name"] = "orvik::exception::server::NeedResume";
    needResume["error_code"] = 0;
    needResume["error_params"] = Json::Value(Json::objectValue);
    needResume["error_msg"] = "resume me";
    // An accepted keep-alive and an unreachable server both lead to another ask after a pause; the
    // NeedResume error is the permission that ends the waiting.
    _server.script(keepAlive, {Outcome::reply(Stream::KeepAlive::Response()),
                               Outcome::status(grpc::StatusCode::UNAVAILABLE, "down"),
                               Outcome::error(grpc::StatusCode::FAILED_PRECONDITION, needResume)});
    Task::ResumeTask::Response resumed;
    resumed.set_job_id(12);
    resumed.mutable_last_write_file()->set_file_path("vm/disk.img");
    resumed.mutable_last_write_file()->set_end_offset(8192);
    _server.script(agent_test::taskMethod("ResumeTask"), {Outcome::reply(resumed)});
    const auto task = resumeTask(_auth);
    EXPECT_EQ(task->getJobId(), 12u);
    ASSERT_TRUE(task->getInterruptedFile());
    EXPECT_EQ(task->getInterruptedFile()->path.str(), "vm/disk.img");
    EXPECT_FALSE(task->getInterruptedFile()->referencePath);
    EXPECT_EQ(task->getInterruptedFile()->offset, 8192u);
    EXPECT_FALSE(task->getInterruptedFile()->closed);
    // Three asks have two pauses between them. Unlike in the job waits, the pause stays at one
    // second and does not grow.
    EXPECT_EQ(_sleeps.requested(), (std::vector<uint32_t>{1000000, 1000000}));
    Stream::CloseStream::Request closed;
    ASSERT_TRUE(_server.callsOf(agent_test::streamMethod("CloseStream")).front().parseRequest(closed));
    EXPECT_TRUE(closed.is_suspended());

    // The script is used up by now, so this reply answers each keep-alive. NeedResume never comes,
    // and the resume has to give up by itself with CanNotResume.
    _server.setStanding(keepAlive, Outcome::reply(Stream::KeepAlive::Response()));
    // The token is a credential: the lines and the error carry its mask only.
    const std::string masked = orvik::Grpc::LogMsgProcessor::MaskValue(agent_test::StreamToken);
    expectError<orvik::exception::server::CanNotResume>([&] { resumeTask(_auth); },
                                                        "failed to resume stream: [" + masked + "]");
    EXPECT_TRUE(log.contains("start to resume stream [" + masked + "]"));
    EXPECT_TRUE(log.contains("failed to resume stream: [" + masked + "]"));
    EXPECT_FALSE(log.contains(agent_test::StreamToken));
}

// The process's stop, coming while a wait on the backup server pauses between two asks, ends the pause at once, and
// nothing is asked after it: the keep-alives of a resume and a job wait without a stop condition of its own. The stop
// lasts for the process's life, so each row runs in a child with a server of its own, on the real clock.
TEST(ServerWaitStop, TheStopEndsThePauseBetweenAsksAndNothingIsAskedAfterIt)
{
    // One wait under test: arrange makes the server answer so that the wait goes on asking, call
    // starts it, and method names the asks to count.
    struct Row {
        const char* name;
        std::string method;
        std::function<void(palisor::testing::LoopbackBackupServer&)> arrange;
        std::function<void(const orvik::AuthInfo&)> call;
    };
    const std::string keepAlive = agent_test::streamMethod("KeepAlive");
    const Row rows[] = {
        {"keep-alive of a resume", keepAlive,
         [&](palisor::testing::LoopbackBackupServer& server) {
             server.setStanding(agent_test::streamMethod("CloseStream"),
                                Outcome::reply(Stream::CloseStream::Response()));
             server.setStanding(keepAlive, Outcome::status(grpc::StatusCode::UNAVAILABLE, "down"));
         },
         [](const orvik::AuthInfo& auth) { resumeTask(auth); }},
        {"job wait", WaitMethod,
         [](palisor::testing::LoopbackBackupServer& server) {
             server.setStanding(WaitMethod, jobIn(JobQueue::Waiting));
         },
         [](const orvik::AuthInfo& auth) { JobTask(auth, 9).waitComplete(10); }},
    };
    // Both pause a second after the first ask.
    const std::chrono::milliseconds pause(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        palisor::testing::runInForkedChild(
            [] {},
            [&] {
                // Built after the fork: a fork copies only the calling thread, so a server started
                // in the parent would have none of its other threads here.
                palisor::testing::LoopbackBackupServer server;
                row.arrange(server);
                const orvik::AuthInfo auth = agent_test::krtDestination(server.port());
                const palisor::testing::StoppedPause stopped = palisor::testing::stopInPause(
                    [&] { row.call(auth); }, [&] { return server.callsOf(row.method).size(); },
                    &orvik::Grpc::enableAborted, pause);
                EXPECT_TRUE(stopped.error.ends_with("action is aborted")) << stopped.error;
                // Half the pause is 500 ms. A pause slept to its end would take about 1000 ms, so
                // the bound tells the two apart and leaves room for a slow machine.
                EXPECT_LT(stopped.tookAfterFirstTry, pause / 2) << "the pause went on after the stop";
                EXPECT_EQ(stopped.tries, 1u);
            });
    }
}

} // namespace
