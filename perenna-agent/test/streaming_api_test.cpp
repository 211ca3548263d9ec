// Starts threads: the loopback server's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "saas.pb.h"
#include "support/agent_destination.h"
#include "support/grpc_keeping_child.h"
#include "zelmdedup-agent/grpc/streaming_api.h"

namespace {

namespace Saas = DedupEngine::Grpc::Backup::Saas;
using DedupAgent::Grpc::StreamingApi;
using palisor::testing::Outcome;

const std::string SyncMethod = "/DedupEngine.Grpc.BackupService.V1.BackupStreamingRpc/SyncSaasTables";

// Yields `count` messages named after the generator; notes every call in a shared journal.
class RowGenerator : public DedupAgent::Grpc::GrpcRequestGenerator<Saas::SyncSaasTables::Request> {
public:
    RowGenerator(std::string name, int count, std::vector<std::string>& journal)
        : _name(std::move(name)), _count(count), _journal(journal)
    {}

    std::optional<Saas::SyncSaasTables::Request> next() override
    {
        _journal.push_back(_name + ".next");
        if (_produced == _count) {
            return std::nullopt;
        }
        Saas::SyncSaasTables::Request request;
        request.set_stream_uuid(_name);
        request.add_snapshot_info_records()->set_snapshot_id(static_cast<uint64_t>(_produced++));
        return request;
    }

    void reset() override
    {
        _journal.push_back(_name + ".reset");
        _produced = 0;
    }

private:
    std::string _name;
    int _count;
    int _produced = 0;
    std::vector<std::string>& _journal;
};

std::string describe(const std::vector<std::string>& messages)
{
    std::string text;
    for (const std::string& bytes : messages) {
        Saas::SyncSaasTables::Request request;
        text += request.ParseFromString(bytes)
                    ? request.stream_uuid() + std::to_string(request.snapshot_info_records(0).snapshot_id())
                    : "?";
        text += " ";
    }
    return text;
}

struct StreamingApiCalls {
    void anEmptyListOpensNoStream();
    void oneStreamCarriesEveryMessageOfEveryGeneratorInOrder();
    void generatorsWithoutMessagesStillMakeAnEmptyStream();
    void aRetriedAttemptReplaysEveryGeneratorFromItsStart();
    void aFailedStatusReachesTheCallerOnceRetriesEnd();

    StreamingApi::SyncSaasTablesGenerators generators(int firstCount, int secondCount)
    {
        StreamingApi::SyncSaasTablesGenerators list;
        list.push_back(std::make_unique<RowGenerator>("a", firstCount, journal));
        list.push_back(std::make_unique<RowGenerator>("b", secondCount, journal));
        return list;
    }

    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    palisor::testing::LoopbackBackupServer server;
    StreamingApi api{agent_test::krtDestination(server.port()), nullptr};
    std::vector<std::string> journal;
};

void StreamingApiCalls::anEmptyListOpensNoStream()
{
    StreamingApi::SyncSaasTablesGenerators none;
    api.syncSaasTables(none);
    EXPECT_TRUE(server.calls().empty());
}

TEST(StreamingApiTest, AnEmptyListOpensNoStream)
{
    agent_test::inAChildThatKeepsGrpc(&StreamingApiCalls::anEmptyListOpensNoStream);
}

void StreamingApiCalls::oneStreamCarriesEveryMessageOfEveryGeneratorInOrder()
{
    server.setStanding(SyncMethod, Outcome::reply(Saas::SyncSaasTables::Response()));
    auto list = generators(3, 3);
    api.syncSaasTables(list);

    const auto calls = server.callsOf(SyncMethod);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(describe(calls[0].streamMessages), "a0 a1 a2 b0 b1 b2 ");
    EXPECT_EQ(calls[0].metadataValue("account"), agent_test::Account);
    const std::vector<std::string> expected = {"a.reset", "a.next", "a.next", "a.next", "a.next",
                                               "b.reset", "b.next", "b.next", "b.next", "b.next"};
    EXPECT_EQ(journal, expected);
}

TEST(StreamingApiTest, OneStreamCarriesEveryMessageOfEveryGeneratorInOrder)
{
    agent_test::inAChildThatKeepsGrpc(&StreamingApiCalls::oneStreamCarriesEveryMessageOfEveryGeneratorInOrder);
}

void StreamingApiCalls::generatorsWithoutMessagesStillMakeAnEmptyStream()
{
    server.setStanding(SyncMethod, Outcome::reply(Saas::SyncSaasTables::Response()));
    auto list = generators(0, 0);
    api.syncSaasTables(list);

    const auto calls = server.callsOf(SyncMethod);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].streamMessages.empty());
}

TEST(StreamingApiTest, GeneratorsWithoutMessagesStillMakeAnEmptyStream)
{
    agent_test::inAChildThatKeepsGrpc(&StreamingApiCalls::generatorsWithoutMessagesStillMakeAnEmptyStream);
}

void StreamingApiCalls::aRetriedAttemptReplaysEveryGeneratorFromItsStart()
{
    server.script(SyncMethod, {Outcome::status(grpc::StatusCode::UNAVAILABLE, "pod restarting"),
                               Outcome::reply(Saas::SyncSaasTables::Response())});
    auto list = generators(2, 1);
    api.syncSaasTables(list);

    const auto calls = server.callsOf(SyncMethod);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(describe(calls[0].streamMessages), "a0 a1 b0 ");
    EXPECT_EQ(describe(calls[1].streamMessages), "a0 a1 b0 ");
    EXPECT_EQ(calls[0].metadataValue("perennial_retry_count"), "0");
    EXPECT_EQ(calls[1].metadataValue("perennial_retry_count"), "1");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "a.reset"), 2);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "b.reset"), 2);
    EXPECT_EQ(sleeps.requested().size(), 1u);
}

TEST(StreamingApiTest, ARetriedAttemptReplaysEveryGeneratorFromItsStart)
{
    agent_test::inAChildThatKeepsGrpc(&StreamingApiCalls::aRetriedAttemptReplaysEveryGeneratorFromItsStart);
}

void StreamingApiCalls::aFailedStatusReachesTheCallerOnceRetriesEnd()
{
    server.setStanding(SyncMethod, Outcome::status(grpc::StatusCode::NOT_FOUND, "no such stream"));
    StreamingApi once(agent_test::krtDestination(server.port()),
                      orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    auto list = generators(1, 0);
    EXPECT_THROW(once.syncSaasTables(list), orvik::exception::server::GrpcNotFound);
    EXPECT_EQ(server.callsOf(SyncMethod).size(), 1u);
}

TEST(StreamingApiTest, AFailedStatusReachesTheCallerOnceRetriesEnd)
{
    agent_test::inAChildThatKeepsGrpc(&StreamingApiCalls::aFailedStatusReachesTheCallerOnceRetriesEnd);
}

// The constructor initialises gRPC before it looks at the account.
TEST(StreamingApiConstruction, RefusesADestinationWithoutAccount)
{
    agent_test::inAChildThatKeepsGrpc([] {
        palisor::testing::expectError<orvik::exception::InvalidArgument>(
            [] { StreamingApi(agent_test::krtDestination(1, agent_test::StreamToken, ""), nullptr); },
            "accountId empty");
    });
}

} // namespace
