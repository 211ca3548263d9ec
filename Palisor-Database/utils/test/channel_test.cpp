#include <kst-utils/channel.h>

#include <palisor/testing/eventually.h>
#include <palisor/testing/thread_state.h>

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

using KSTUtils::Channel;
using KSTUtils::Communicator;

namespace {

// Runs `body` on a new thread and returns once that thread waits inside it.
template <typename Body> auto startAndLetWait(Body body)
{
    // Shared: the new thread may still be inside set_value when this one goes on.
    const auto started = std::make_shared<std::promise<pid_t>>();
    std::future<pid_t> startedId = started->get_future();
    auto result = std::async(std::launch::async, [started, body] {
        started->set_value(palisor::testing::currentThreadId());
        return body();
    });
    const pid_t tid = startedId.get();
    EXPECT_TRUE(palisor::testing::eventually([tid] { return palisor::testing::isBlocked(tid); }))
        << "the thread never reached its wait";
    return result;
}

} // namespace

TEST(KstChannel, AWriterThatTimesOutWithdrawsItsValue)
{
    Channel<bool> channel;
    EXPECT_THROW(channel.write(true, 0), std::runtime_error);
    EXPECT_THROW(channel.read(0), std::runtime_error) << "the withdrawn value is never delivered";

    Communicator& communicator = Communicator::getInstance();
    EXPECT_FALSE(communicator.blockNotify(0));
    EXPECT_FALSE(communicator.wait(0));
}

TEST(KstChannel, ReaderFirstOrWriterFirstBothMeet)
{
    Communicator& communicator = Communicator::getInstance();
    auto reader = startAndLetWait([&] { return communicator.wait(5); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(communicator.blockNotify(5));
    EXPECT_TRUE(reader.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    Channel<bool> channel;
    auto writer = startAndLetWait([&] { channel.write(true, 5); });
    EXPECT_TRUE(channel.read(5));
    writer.get();
}

TEST(KstChannel, WritersAreServedOneAtATimeInTurn)
{
    Channel<bool> channel;
    auto first = startAndLetWait([&] { channel.write(true, 5); });
    auto second = startAndLetWait([&] { channel.write(false, 5); });
    EXPECT_TRUE(channel.read(5));
    first.get();
    EXPECT_FALSE(channel.read(5));
    second.get();
}

TEST(KstChannel, CleanCountsTheWaitingValueAsTaken)
{
    Channel<bool> channel;
    auto writer = startAndLetWait([&] { channel.write(true, 1); });
    channel.clean();
    EXPECT_THROW(channel.read(0), std::runtime_error);
    // clean wakes nobody; at its limit the writer finds its value gone and counts it as delivered.
    EXPECT_NO_THROW(writer.get());
}
