// Starts threads: the loopback server's and a second borrower.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvik/data_channel/data_channel_read_agent_pool.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/utility"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/data_channel_log.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

using core_test::conversation;
using orvik::AuthInfo;
using orvik::DataChannelReadAgent;
using orvik::DataChannelReadAgentPool;
using AgentPtr = std::unique_ptr<DataChannelReadAgent>;
using Lines = std::vector<std::string>;
namespace DataChannel = orvik::Grpc::DataChannel;

class ReadAgentPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int i = 0; i < 12; ++i) {
            channel.putFile(name(i), "file " + std::to_string(i));
        }
    }
    static std::string name(int i) { return "f" + std::to_string(10 + i); }

    palisor::testing::LoopbackBackupServer server;
    palisor::testing::LoopbackDataChannel& channel = server.dataChannel();
    std::shared_ptr<DataChannelReadAgentPool> pool =
        std::make_shared<DataChannelReadAgentPool>(core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port()));
};

class ReadAgentPoolRetryTest : public ReadAgentPoolTest {
protected:
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
};

TEST_F(ReadAgentPoolTest, AParkedAgentIsHandedOutAgainWithoutARequest)
{
    AgentPtr agent = pool->getAgent(name(0), DataChannel::Bucket);
    DataChannelReadAgent* const first = agent.get();
    EXPECT_EQ(agent->read(0, 6), "file 0");
    pool->releaseAgent(agent);
    EXPECT_EQ(agent, nullptr);

    AgentPtr again = pool->getAgent(name(0), DataChannel::Bucket);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(conversation(channel), (Lines{"s1 META_REQUEST 1 f10", "s1 READ_REQUEST 0+6"}));
    pool->releaseAgent(again);
}

TEST_F(ReadAgentPoolTest, ABorrowedTargetWaitsForItsUser)
{
    AgentPtr agent = pool->getAgent(name(0), DataChannel::Bucket);
    DataChannelReadAgent* const first = agent.get();
    auto second = std::async(std::launch::async, [&] { return pool->getAgent(name(0), DataChannel::Bucket); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    pool->releaseAgent(agent);
    AgentPtr borrowed = second.get();
    EXPECT_EQ(borrowed.get(), first);
    EXPECT_EQ(channel.requests().size(), 1u);
    pool->releaseAgent(borrowed);
}

TEST_F(ReadAgentPoolRetryTest, AFullPoolRefusesAnEleventhTargetAfterItsRetries)
{
    std::vector<AgentPtr> borrowed;
    for (int i = 0; i < 10; ++i) {
        borrowed.push_back(pool->getAgent(name(i), DataChannel::Composition));
    }
    EXPECT_EQ(core_test::reasonOf<orvik::exception::ResourceBusy>(
                  [&] { pool->getAgent(name(10), DataChannel::Composition); }),
              "Agent pool is full, get agent fail for path f20 type 2");
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(100, 200000));
    for (AgentPtr& agent : borrowed) {
        pool->releaseAgent(agent);
    }
}

TEST_F(ReadAgentPoolTest, AFullPoolLendsTheStreamOfTheSmallestParkedTarget)
{
    std::vector<AgentPtr> borrowed;
    for (int i = 0; i < 10; ++i) {
        // f13 and f15 are Buckets, which sort before every Composition.
        const auto type = (i == 3 || i == 5) ? DataChannel::Bucket : DataChannel::Composition;
        borrowed.push_back(pool->getAgent(name(i), type));
    }
    pool->releaseAgent(borrowed[5]);
    pool->releaseAgent(borrowed[3]);
    pool->releaseAgent(borrowed[0]);
    const size_t before = channel.requests().size();

    AgentPtr stolen = pool->getAgent(name(10), DataChannel::Composition);
    EXPECT_EQ(stolen->read(0, 7), "file 10");
    const Lines lines = conversation(channel);
    EXPECT_EQ(Lines(lines.begin() + before, lines.end()),
              (Lines{"s4 CLOSE_FILE_REQUEST", "s4 META_REQUEST 2 f20", "s4 READ_REQUEST 0+7"}));
    EXPECT_EQ(channel.streams().size(), 10u) << "no new connection";

    // The old target left the pool: borrowing it again needs an agent of its own.
    AgentPtr old = pool->getAgent(name(3), DataChannel::Bucket);
    EXPECT_EQ(conversation(channel).back(), "s6 META_REQUEST 1 f13") << "the stream of f15 came next";
    pool->releaseAgent(stolen);
    pool->releaseAgent(old);
    for (AgentPtr& agent : borrowed) {
        pool->releaseAgent(agent);
    }
}

TEST_F(ReadAgentPoolTest, ABrokenAgentIsReopenedAndAFailedReopenForgetsTheTarget)
{
    AgentPtr agent = pool->getAgent(name(0), DataChannel::Bucket);
    palisor::testing::LoopbackDataChannel::ReadResponse wrong;
    wrong.set_offset(3);
    wrong.set_length(6);
    wrong.set_data("file 0");
    channel.scriptReadAnswer({wrong});
    EXPECT_THROW(agent->read(0, 6), orvik::exception::DataCorrupt);
    pool->releaseAgent(agent);

    AgentPtr reopened = pool->getAgent(name(0), DataChannel::Bucket);
    EXPECT_EQ(reopened->read(0, 6), "file 0");
    EXPECT_EQ(channel.streams().size(), 2u);
    EXPECT_EQ(conversation(channel).at(2), "s2 META_REQUEST 1 f10");
    pool->releaseAgent(reopened);

    EXPECT_THROW(pool->getAgent("missing", DataChannel::Bucket), orvik::exception::server::GrpcNotFound);
    channel.putFile("missing", "now here");
    AgentPtr found = pool->getAgent("missing", DataChannel::Bucket);
    EXPECT_EQ(found->read(0, 8), "now here");
    pool->releaseAgent(found);
}

TEST_F(ReadAgentPoolTest, OnlyOpenAgentsOfThisPoolComeBack)
{
    AgentPtr none;
    EXPECT_NO_THROW(pool->releaseAgent(none));

    const AuthInfo auth = core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port());
    AgentPtr unopened = std::make_unique<DataChannelReadAgent>(auth, nullptr, nullptr);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { pool->releaseAgent(unopened); }),
              "Releasing not opened agent");
    EXPECT_EQ(unopened, nullptr);

    AgentPtr foreign = std::make_unique<DataChannelReadAgent>(auth, nullptr, nullptr);
    foreign->open({name(1), DataChannel::Bucket});
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { pool->releaseAgent(foreign); }),
              "Releasing agent not belong to this agent pool, path [f11]");
    EXPECT_EQ(foreign, nullptr);
    EXPECT_EQ(conversation(channel).back(), "s1 DISCONNECT") << "closed and ended";

    AgentPtr own = pool->getAgent(name(2), DataChannel::Bucket);
    AgentPtr twin = std::make_unique<DataChannelReadAgent>(auth, nullptr, nullptr);
    twin->open({name(2), DataChannel::Bucket});
    pool->releaseAgent(own);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { pool->releaseAgent(twin); }),
              "Releasing duplicate agent, path [f12]");
}

} // namespace
