#include <kst-utils/channel.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

using KSTUtils::Channel;
using KSTUtils::Communicator;

namespace {

// Lets the thread just started reach its wait.
void letOthersRun()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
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
    auto reader = std::async(std::launch::async, [&] { return communicator.wait(5); });
    letOthersRun();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(communicator.blockNotify(5));
    EXPECT_TRUE(reader.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    Channel<bool> channel;
    auto writer = std::async(std::launch::async, [&] { channel.write(true, 5); });
    letOthersRun();
    EXPECT_TRUE(channel.read(5));
    writer.get();
}

TEST(KstChannel, WritersAreServedOneAtATimeInTurn)
{
    Channel<bool> channel;
    auto first = std::async(std::launch::async, [&] { channel.write(true, 5); });
    letOthersRun();
    auto second = std::async(std::launch::async, [&] { channel.write(false, 5); });
    letOthersRun();
    EXPECT_TRUE(channel.read(5));
    first.get();
    EXPECT_FALSE(channel.read(5));
    second.get();
}

TEST(KstChannel, CleanCountsTheWaitingValueAsTaken)
{
    Channel<bool> channel;
    auto writer = std::async(std::launch::async, [&] { channel.write(true, 1); });
    letOthersRun();
    channel.clean();
    EXPECT_THROW(channel.read(0), std::runtime_error);
    // clean wakes nobody; at its limit the writer finds its value gone and counts it as delivered.
    EXPECT_NO_THROW(writer.get());
}
