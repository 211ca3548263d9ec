// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "jobqueue.pb.h"
#include "orvik/exception/exception"
#include "orvik/grpc/header.h"
#include "orvik/grpc/job_queue_api.h"
#include "palisor/testing/last_request.h"
#include "palisor/testing/loopback_backup_server.h"
#include "support/backup_methods.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;
using core_test::jobQueueMethod;
using DedupAgent::Grpc::JobQueueApi;
using orvik::AuthInfo;
using palisor::testing::Outcome;

// Each test gets its own loopback server and a client bound to it, so captured calls and scripted
// answers do not carry over between tests. A test calls `jobs`, then reads what reached `server`.
class JobQueueApiTest : public ::testing::Test {
protected:
    // One empty `RemoveJob` response answers seven different methods: a message with nothing set
    // serialises to no bytes, and no bytes parse as the default value of the other response types
    // too. A test that needs content in the answer scripts it itself.
    JobQueueApiTest()
    {
        for (const char* rpc : {"GetJob", "WaitJobUntil", "SearchJobs", "SetMaxConcurrent", "RemoveJob",
                                "TryRemoveBackupJobByJobParam", "RemoveBackupJobByToken"}) {
            server.setStanding(jobQueueMethod(rpc), Outcome::reply(JobQueue::RemoveJob::Response()));
        }
    }

    // The captured bytes do not name their message type, so `Request` has to be the request type
    // of `rpc`; the compiler cannot check that the two belong together.
    template <typename Request> Request lastRequest(const std::string& rpc)
    {
        return palisor::testing::lastRequest<Request>(server, jobQueueMethod(rpc));
    }

    // Declared before `jobs`, whose initialiser reads `server.port()`. Members are built in
    // declaration order and destroyed in reverse, so the server also outlives the client.
    palisor::testing::LoopbackBackupServer server;
    JobQueueApi jobs{core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port()), nullptr};
};

TEST(JobQueueApiTimeout, ServerWaitIsClampedToTwoToTenSeconds)
{
    // Pairs of the time left and the wait expected for it. Both edges and their neighbours are
    // there: 1 is raised to 2, 2 and 10 stay, 11 is lowered to 10, and the largest `uint32_t`
    // shows that the arithmetic does not wrap.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 2}, {1, 2}, {2, 2}, {7, 7}, {10, 10}, {11, 10}, {std::numeric_limits<uint32_t>::max(), 10}};
    for (const auto& [left, wait] : cases) {
        EXPECT_EQ(JobQueueApi::GetWaitJobUntilTimeout(left), wait) << left;
    }
}

// A job id or a token selects the job, and the request carries one of them. The timeout is
// optional in a stronger sense: a given 0 must still be marked as present, which the "token alone"
// case covers.
TEST_F(JobQueueApiTest, WaitJobUntilSendsOneQueryAndTheCustomTimeoutOnlyWhenGiven)
{
    struct Case {
        const char* name;
        std::optional<uint64_t> jobId;
        std::optional<std::string> token;
        std::optional<uint32_t> customTimeout;
        JobQueue::WaitJobUntil::Request::QueryTypeCase sentQuery;
    };
    const Case cases[] = {
        {"job id wins over token", 5, std::string("tok"), std::nullopt, JobQueue::WaitJobUntil::Request::kJobId},
        {"token alone", std::nullopt, std::string("tok"), 0u, JobQueue::WaitJobUntil::Request::kToken},
        {"empty token is still a token", std::nullopt, std::string(), 7u, JobQueue::WaitJobUntil::Request::kToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jobs.waitJobUntil(c.jobId, c.token, JobQueue::FinishState, c.customTimeout);
        const auto sent = lastRequest<JobQueue::WaitJobUntil::Request>("WaitJobUntil");
        EXPECT_EQ(sent.query_type_case(), c.sentQuery);
        // The branch follows the same precedence as the client: with job id 5 and token "tok" both
        // given, only the id is compared, since the token was not sent.
        if (c.jobId) {
            EXPECT_EQ(sent.job_id(), *c.jobId);
        } else {
            EXPECT_EQ(sent.token(), *c.token);
        }
        EXPECT_EQ(sent.state(), JobQueue::FinishState);
        EXPECT_EQ(sent.has_custom_timeout(), c.customTimeout.has_value());
        // The getter of an absent field returns 0, so this line alone cannot tell a missing
        // timeout from a given 0; the presence check before it does.
        EXPECT_EQ(sent.custom_timeout(), c.customTimeout.value_or(0));
    }

    // Taken before the refused call and compared after it: an equal count shows that the exception
    // is raised before anything is sent.
    const size_t before = server.calls().size();
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>(
                  [&] { jobs.waitJobUntil(std::nullopt, std::nullopt, JobQueue::RunningState, 3u); }),
              "jobId and token are both empty");
    EXPECT_EQ(server.calls().size(), before);
}

TEST_F(JobQueueApiTest, SearchAndQueueRequestsCarryTheirPresenceMarks)
{
    jobs.getJob(5);
    auto job = lastRequest<JobQueue::GetJob::Request>("GetJob");
    EXPECT_EQ(job.job_id(), 5u);
    EXPECT_TRUE(job.has_queue_type());
    EXPECT_EQ(job.queue_type(), JobQueue::GetJob::Default);
    // Uses the same `GetJob` method as `getJob`; only the queue type in the request tells the two
    // apart, so it has to be present in both.
    jobs.getOperationalJob(5);
    job = lastRequest<JobQueue::GetJob::Request>("GetJob");
    EXPECT_TRUE(job.has_queue_type());
    EXPECT_EQ(job.queue_type(), JobQueue::GetJob::Operational);

    // The absent second argument leaves `start_after` unset, while 100 becomes `start_before`.
    // Filters that the caller cannot pass here, the sub type and the keyword, must stay absent
    // too.
    jobs.getRunningJobs("backup", std::nullopt, 100);
    const auto search = lastRequest<JobQueue::SearchJobs::Request>("SearchJobs");
    EXPECT_TRUE(search.has_action());
    EXPECT_EQ(search.action(), "backup");
    EXPECT_TRUE(search.has_status());
    EXPECT_EQ(search.status(), JobQueue::Running);
    EXPECT_FALSE(search.has_start_after());
    EXPECT_TRUE(search.has_start_before());
    EXPECT_EQ(search.start_before(), 100u);
    EXPECT_FALSE(search.has_sub_type() || search.has_param_keyword());

    // Empty strings and 0 equal the fields' defaults, so only the presence marks show that the
    // client set them.
    jobs.setMaxConcurrent("", "", 0);
    const auto limit = lastRequest<JobQueue::SetMaxConcurrent::Request>("SetMaxConcurrent");
    EXPECT_TRUE(limit.has_action() && limit.has_sub_type() && limit.has_max_concurrent());

    jobs.removeBackupJobByToken({"b", "a"});
    const auto removed = lastRequest<JobQueue::RemoveBackupJobByToken::Request>("RemoveBackupJobByToken");
    // An assertion that stops the test, because the next line indexes the list. The tokens go out
    // in the caller's order, "b" first, not sorted.
    ASSERT_EQ(removed.token_list_size(), 2);
    EXPECT_EQ(removed.token_list(0), "b");
}

TEST_F(JobQueueApiTest, JobCountIsTheNumberOfItemsOfAnUnfilteredSearch)
{
    JobQueue::SearchJobs::Response three;
    for (int i = 0; i < 3; ++i) {
        three.add_items()->mutable_job_info()->set_id(i);
    }
    // Scripted answers are used up in order and come before the standing one from the constructor:
    // the first count sees no items, the second sees three.
    server.script(jobQueueMethod("SearchJobs"),
                  {Outcome::reply(JobQueue::SearchJobs::Response()), Outcome::reply(three)});
    EXPECT_EQ(jobs.getAllJobCount(), 0);
    EXPECT_EQ(jobs.getAllJobCount(), 3);
    // An empty request body means that no filter field was set, so the count covers the whole
    // queue.
    EXPECT_EQ(server.callsOf(jobQueueMethod("SearchJobs")).back().requestBytes, "");

    JobQueue::GetBlockUpgradeJobCount::Response blocking;
    blocking.set_count(4);
    server.script(jobQueueMethod("GetBlockUpgradeJobCount"), {Outcome::reply(blocking)});
    EXPECT_EQ(jobs.getBlockUpgradeJobCount(), 4u);
}

TEST_F(JobQueueApiTest, ACallTimeoutBoundsOnlyThatCallsAttempts)
{
    using std::chrono::seconds;
    // Measured when the lambda runs, after the call has returned, and cut to whole seconds. The
    // result is therefore a little below the timeout that was asked for, and the checks use
    // ranges.
    const auto secondsLeft = [](const palisor::testing::CapturedCall& call) {
        return std::chrono::duration_cast<seconds>(call.deadline - std::chrono::system_clock::now()).count();
    };

    jobs.tryRemoveBackupJobByJobParam("vm-1", "backup", 30);
    const auto removeByParam = server.callsOf(jobQueueMethod("TryRemoveBackupJobByJobParam")).back();
    EXPECT_GT(secondsLeft(removeByParam), 20);
    EXPECT_LE(secondsLeft(removeByParam), 30);
    const auto sent = lastRequest<JobQueue::TryRemoveBackupJobByJobParam::Request>("TryRemoveBackupJobByJobParam");
    EXPECT_EQ(sent.param_keyword(), "vm-1");
    EXPECT_EQ(sent.action(), "backup");

    // Beyond the header's int seconds: the longest deadline it can hold, not a wrapped one.
    jobs.tryRemoveBackupJobByJobParam("vm-1", "backup", (uint64_t{1} << 32) + 5);
    // Cut to 32 bits, 2^32 + 5 would become 5 seconds. A remainder above the default rules that
    // out.
    EXPECT_GT(secondsLeft(server.callsOf(jobQueueMethod("TryRemoveBackupJobByJobParam")).back()),
              orvik::Grpc::Header::DefaultTimeoutSeconds);

    // `removeJob` is given no timeout, so the header's default applies; the 60 seconds of slack
    // absorb the time that passes before the deadline is read.
    jobs.removeJob(9);
    EXPECT_GT(secondsLeft(server.callsOf(jobQueueMethod("RemoveJob")).back()),
              orvik::Grpc::Header::DefaultTimeoutSeconds - 60);
    EXPECT_EQ(lastRequest<JobQueue::RemoveJob::Request>("RemoveJob").job_id(), 9u);
}

} // namespace
