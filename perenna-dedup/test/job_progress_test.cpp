/*
 * Tests JobProgress, the state of a queued job, as it is built from JSON, from a protobuf message
 * or from its parts. JSON written by getJson must give an equal object when parsed again, with
 * optional members left out when they have no value. The later tests cover the questions asked of
 * that state: whether the job is running, whether it has reached a requested state, and whether it
 * completed, where a failed job is reported by an exception and not by false.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/job/job_progress.h"

using palisor::testing::expectError;
using namespace DedupEngine::job;
namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;

namespace {

ProgressAttr attrOf(uint64_t first, uint64_t second)
{
    ProgressAttr attr;
    attr.set_uint64_attr1(first);
    attr.set_uint64_attr2(second);
    return attr;
}

// Fixes everything except the two values that decide the outcome of an ended job.
JobProgress ended(std::optional<EndingReason> endingReason, std::optional<int32_t> exitCode)
{
    return JobProgress(JobQueue::Ended, 0, 100.0f, ProgressAttr(), std::nullopt, endingReason, exitCode, std::nullopt);
}

} // namespace

TEST(JobProgressTest, JsonRoundTripKeepsEveryMember)
{
    // Between them the cases set each optional member at least once. The attribute
    // 18446744073709551615 is the largest uint64 and would lose digits if it passed through a
    // double, and the percentages are exact in binary, so equality is a fair test.
    const std::vector<JobProgress> cases = {
        JobProgress(JobQueue::Running, 2, 37.25f, attrOf(5, 18446744073709551615ull), std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt),
        JobProgress(JobQueue::Waiting, 0, 0.0f, ProgressAttr(),
                    JobWaitingReason(JobQueue::MaxConcurrent, "three jobs running"), std::nullopt, std::nullopt,
                    std::nullopt),
        JobProgress(JobQueue::Ended, 4, 100.0f, attrOf(1, 2), std::nullopt, JobQueue::Failed, -256, "disk failure"),
    };
    for (const JobProgress& progress : cases) {
        const JobProgress reread(orvik::fmt::to_json(orvik::fmt::to_string(progress.getJson())));
        EXPECT_EQ(reread, progress);
    }
}

TEST(JobProgressTest, JsonFormHoldsPresentMembersOnly)
{
    const JobProgress progress(JobQueue::Ended, 2, 50.5f, attrOf(5, 0), std::nullopt, JobQueue::Cancel, 512,
                               std::nullopt);
    EXPECT_EQ(orvik::fmt::to_string(progress.getJson()),
              R"({"attr":"{\"uint64_attr1\":\"5\",\"uint64_attr2\":\"0\"}","ending_reason":2,"exit_code":512,)"
              R"("percentage":50.5,"stage":2,"status":0})");
    const JobWaitingReason reason(JobQueue::StorageSpaceNotEnough, "full");
    EXPECT_EQ(orvik::fmt::to_string(reason.getJson()), R"({"wait_reason_enum":1,"wait_reason_str":"full"})");
}

TEST(JobProgressTest, JsonWithoutUsableWaitingReasonHasNone)
{
    const std::string base = R"("status":1,"stage":0,"percentage":0,"attr":"{}")";
    for (const std::string& extra :
         {std::string(), std::string(R"(,"waiting_reason":7)"), std::string(R"(,"waiting_reason":"busy")")}) {
        const JobProgress progress(orvik::fmt::to_json("{" + base + extra + "}"));
        EXPECT_FALSE(progress.getWaitingReason()) << extra;
        EXPECT_FALSE(progress.getEndingReason() || progress.getExitCode() || progress.getMessage()) << extra;
        EXPECT_EQ(progress.toString(), "_status:[Waiting], _stage:[0], _percentage:[0.000000], "
                                       R"(_attr:[{"uint64_attr1":"0","uint64_attr2":"0"}], _waitingReason:[nullopt], )"
                                       "_endingReason:[nullopt], _exitCode:[nullopt], _msg:[nullopt]")
            << extra;
    }
}

TEST(JobProgressTest, MalformedJsonIsRefused)
{
    struct Case {
        std::string json;
        std::string messageEnd;
    };
    const std::vector<Case> cases = {
        {R"({"status":1,"stage":0,"percentage":0})", "no member [attr]"},
        {R"({"status":1,"stage":0,"attr":"{}"})", "no member [percentage]"},
        {R"({"status":1,"stage":0,"percentage":0,"attr":"{\"other\":1}"})",
         R"(parse jsonStr({"other":1}) to message(DedupEngine.Grpc.Backup.JobQueue.ProgressAttr) failed)"},
        {R"({"status":1,"stage":0,"percentage":0,"attr":"{}","waiting_reason":{"wait_reason_enum":2}})",
         "no member [wait_reason_str]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        expectError<orvik::exception::InvalidArgument>([&] { JobProgress{orvik::fmt::to_json(c.json)}; }, c.messageEnd);
    }
}

TEST(JobProgressTest, FromJobQueueMessage)
{
    JobQueue::Progress message;
    message.set_status(JobQueue::Ended);
    message.set_stage(3);
    message.set_percentage(12.5f);
    *message.mutable_attr() = attrOf(7, 8);
    // The message carries the reason as an enum without text, so the expected JobWaitingReason has
    // an empty string. No ending reason is set, and it must come out as nullopt and not as the
    // enum's default value.
    message.set_waiting_reason(JobQueue::ExclusiveJobRunning);
    message.set_exit_code(256);
    message.set_exit_message("exit 1");
    const JobProgress progress(message);
    EXPECT_EQ(progress, JobProgress(JobQueue::Ended, 3, 12.5f, attrOf(7, 8),
                                    JobWaitingReason(JobQueue::ExclusiveJobRunning, ""), std::nullopt, 256, "exit 1"));
    EXPECT_EQ(progress.toString(),
              "_status:[Ended], _stage:[3], _percentage:[12.500000], "
              R"(_attr:[{"uint64_attr1":"7","uint64_attr2":"8"}], )"
              "_waitingReason:[_reason:[ExclusiveJobRunning], _reasonStr:[]], _endingReason:[nullopt], "
              "_exitCode:[256], _msg:[exit 1]");
    std::ostringstream printed;
    // PrintTo is the hook GoogleTest uses to print a value, so failed comparisons show the same
    // text as toString.
    PrintTo(progress, &printed);
    EXPECT_EQ(printed.str(), progress.toString());
}

TEST(JobProgressTest, CompletionFollowsEndingReasonThenExitStatus)
{
    struct Case {
        std::string name;
        JobProgress progress;
        bool completed;
    };
    // The code is a wait status whose exit status sits in the second byte: 256 >> 8 = 1 is a
    // failure, while 1 >> 8 = 0 counts as success. A Completed reason wins over a failing code,
    // and an exit status of 0 wins over a Failed reason.
    const std::vector<Case> cases = {
        {"completed whatever the exit code", ended(JobQueue::Completed, 256), true},
        {"exit code 0", ended(std::nullopt, 0), true},
        {"exit code 1 has exit status 0", ended(std::nullopt, 1), true},
        {"failed reason but exit status 0", ended(JobQueue::Failed, 0), true},
        {"still running",
         JobProgress(JobQueue::Running, 1, 10.0f, ProgressAttr(), std::nullopt, std::nullopt, 256, std::nullopt),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.progress.isJobCompleted(9, "unlink"), c.completed) << c.name;
    }
    // An ended job with neither a Completed reason nor an exit status of 0 throws. That includes
    // the last case, where both values are missing.
    for (const JobProgress& failed :
         {ended(std::nullopt, 256), ended(JobQueue::Cancel, std::nullopt), ended(std::nullopt, std::nullopt)}) {
        expectError<orvik::exception::Exception>([&] { failed.isJobCompleted(42, "unlink"); },
                                                 "unlink_job failed for jobId[42]");
    }
}

TEST(JobProgressTest, ExecuteStateAndRunning)
{
    struct Case {
        JobStatus status;
        bool running;
        bool runningStateAchieved;
        bool finishStateAchieved;
    };
    // Running and having achieved RunningState differ in two rows: an ended job has passed that
    // state without running now, and RunningWithoutProgress runs without having achieved it.
    const std::vector<Case> cases = {
        {JobQueue::Ended, false, true, true},
        {JobQueue::Waiting, false, false, false},
        {JobQueue::RunningWithoutProgress, true, false, false},
        {JobQueue::Running, true, true, false},
    };
    for (const Case& c : cases) {
        const JobProgress progress(c.status, 0, 0.0f, ProgressAttr(), std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt);
        SCOPED_TRACE(JobQueue::JobStatus_Name(c.status));
        EXPECT_EQ(progress.isRunning(), c.running);
        EXPECT_EQ(progress.isJobExecuteStateAchieved(JobQueue::RunningState), c.runningStateAchieved);
        EXPECT_EQ(progress.isJobExecuteStateAchieved(JobQueue::FinishState), c.finishStateAchieved);
    }
}
