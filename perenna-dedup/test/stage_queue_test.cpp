/*
 * Checks a stage queue's capacity, its order and the notifications it sends to producer and
 * consumer. Capacity is a mark and not a limit: a push beyond it is kept and merely reported as
 * full. Jobs fill the queue by their share, and the queue reports room once when a pop takes it
 * from full to below full, unless the memory-full mark holds it. Notifications are posted to an
 * io_context, so the fixture's counters for room and arrivals move only when a test calls runLoop;
 * the full callback and the length reports come during the push or pop itself.
 */
#include "parallel/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/parallel/notify.h"

namespace {

using namespace DedupAgent;
using namespace DedupAgent::Parallel;
using orvik::exception::InvalidArgument;
using palisor::testing::expectError;

struct NumberedJob : Job {
    explicit NumberedJob(int n, uint32_t share = WholeQueueShare) : n(n), share(share) {}
    bool isEOF() const override { return false; }
    uint32_t queueShare() const override { return share; }
    int n;
    uint32_t share;
};

// A queue whose notifications and counts the test reads back after running the loop.
class StageQueueTest : public ::testing::Test {
protected:
    // Each test calls this first. Both notifications are bound to `io`, and the length callback
    // records the queue's length after each change, so `counts` is a trace of pushes and pops.
    void makeQueue(size_t maxLen)
    {
        queue = std::make_unique<Queue>(maxLen, [this](uint64_t n) { counts.push_back(n); });
        auto room = std::make_shared<Notify>();
        room->init(&io, [this] { ++roomSent; });
        auto arrival = std::make_shared<Notify>();
        arrival->init(&io, [this] { ++arrivalSent; });
        queue->init(room, arrival);
    }
    bool push(int n, uint32_t share = Job::WholeQueueShare)
    {
        bool isFull = false;
        queue->push(std::make_unique<NumberedJob>(n, share), isFull, [this] { ++fullCalls; });
        return isFull;
    }
    // Returns the job's number, or -1 when the queue is empty. The cast holds because push() puts
    // in nothing but NumberedJob.
    int pop()
    {
        auto [job, left] = queue->pop();
        return job ? static_cast<NumberedJob&>(*job).n : -1;
    }
    void runLoop()
    {
        // run() returns once no handler is left and leaves the context stopped; without the
        // restart a second runLoop would deliver nothing.
        io.restart();
        io.run();
    }

    // Declared before the queue and so destroyed after it: the notifications the queue holds point
    // at this context.
    boost::asio::io_context io;
    std::unique_ptr<Queue> queue;
    std::vector<uint64_t> counts;
    int roomSent = 0;
    int arrivalSent = 0;
    int fullCalls = 0;
};

TEST_F(StageQueueTest, CapacityOneReportsFullOnTheFirstPush)
{
    makeQueue(1);
    EXPECT_TRUE(push(1));
    EXPECT_EQ(fullCalls, 1);
    runLoop();
    EXPECT_EQ(arrivalSent, 1);
    EXPECT_EQ(counts, std::vector<uint64_t>{1});
}

TEST_F(StageQueueTest, PushesBeyondCapacityAreKeptAndRoomIsReportedAtCapacityOnly)
{
    makeQueue(2);
    EXPECT_FALSE(push(1));
    EXPECT_TRUE(push(2));
    EXPECT_TRUE(push(3));
    EXPECT_EQ(queue->info().first, 3u);
    EXPECT_EQ(fullCalls, 2);

    EXPECT_EQ(pop(), 1); // from capacity + 1: no room report
    runLoop();
    EXPECT_EQ(roomSent, 0);
    EXPECT_EQ(pop(), 2); // from exactly the capacity
    runLoop();
    EXPECT_EQ(roomSent, 1);
    EXPECT_EQ(pop(), 3);
    EXPECT_EQ(pop(), -1);
    runLoop();
    EXPECT_EQ(roomSent, 1);
    EXPECT_EQ(arrivalSent, 1) << "only a push into an empty queue wakes the consumer";
    // Three pushes and three pops give six reports; the pop from the empty queue adds none.
    EXPECT_EQ(counts, (std::vector<uint64_t>{1, 2, 3, 2, 1, 0}));
}

TEST_F(StageQueueTest, SmallJobsFillTheRoomOfAWholeJobByTheirSharesAndRoomReturnsWhenTheyFallBelowIt)
{
    // A whole job weighs sixteen, so capacity 2 is 32. The first job brings 8 and jobs 2 to 24
    // bring 23 more, which makes 31 and is not yet full.
    makeQueue(2);
    EXPECT_FALSE(push(1, 8));
    for (int n = 2; n <= 24; ++n) {
        EXPECT_FALSE(push(n, 1)) << n;
    }
    EXPECT_TRUE(push(25, 1)) << "8 + 24 sixteenths fill two whole jobs";
    EXPECT_TRUE(push(26, Job::WholeQueueShare));
    EXPECT_EQ(queue->info().first, 26u);

    EXPECT_EQ(pop(), 1); // 48 to 40 sixteenths
    for (int n = 2; n <= 9; ++n) {
        EXPECT_EQ(pop(), n); // down to 32: still full
    }
    runLoop();
    EXPECT_EQ(roomSent, 0);
    EXPECT_EQ(pop(), 10); // 32 to 31
    runLoop();
    EXPECT_EQ(roomSent, 1);
    EXPECT_TRUE(push(27, 1)) << "one sixteenth fills it again";
    // Pushes 25, 26 and 27 each left the queue full, at 32, 48 and 32 sixteenths.
    EXPECT_EQ(fullCalls, 3);
}

TEST_F(StageQueueTest, TheMemoryFullMarkHoldsTheQueueFull)
{
    palisor::testing::CapturedLog<Logger> log(Logger::DEFAULT_FLAG);
    ASSERT_TRUE(log.ready());
    // The message looked for below is captured only with debug logging on; the last line of the
    // test sets the level back for the tests that follow.
    Logger::SetCompLevel(Logger::DEFAULT_FLAG, Logger::DEFAULT_COMPONENT, Logger::L_DEBUG);
    makeQueue(2);
    queue->setModuleMemFull(true);
    EXPECT_TRUE(push(1));
    EXPECT_TRUE(push(2));
    EXPECT_EQ(queue->info(), std::make_pair(size_t{2}, true));
    // The pop goes from exactly the capacity to below it, which would normally report room, but
    // the mark suppresses that. Arrivals are still reported.
    EXPECT_EQ(pop(), 1);
    runLoop();
    EXPECT_EQ(roomSent, 0);
    EXPECT_EQ(arrivalSent, 1);

    // The mark is a flag and not a count: set twice, it is released by one call. Clearing it when
    // it is already clear reports nothing.
    queue->setModuleMemFull(true);
    queue->setModuleMemFull(false);
    runLoop();
    EXPECT_EQ(roomSent, 1);
    EXPECT_TRUE(log.contains("Queue pseudo available: send notify"));
    queue->setModuleMemFull(false);
    runLoop();
    EXPECT_EQ(roomSent, 1);

    // Released at capacity: nothing to report.
    push(2);
    queue->setModuleMemFull(true);
    queue->setModuleMemFull(false);
    runLoop();
    EXPECT_EQ(roomSent, 1);
    Logger::SetCompLevel(Logger::DEFAULT_FLAG, Logger::DEFAULT_COMPONENT, Logger::L_INFO);
}

TEST_F(StageQueueTest, RefusalsAndRewiring)
{
    expectError<InvalidArgument>([] { Queue(0, [](uint64_t) {}); }, "bad parameter: [0], min:[1]");
    makeQueue(4);
    bool isFull = true;
    expectError<InvalidArgument>([&] { queue->push(nullptr, isFull, {}); }, "bad parameter");
    EXPECT_EQ(queue->info().first, 0u);

    int secondArrivals = 0;
    auto arrival = std::make_shared<Notify>();
    arrival->init(&io, [&] { ++secondArrivals; });
    // A second init replaces both notifications, so the first arrival counter stays at zero. The
    // new room Notify is not bound to a loop, which does no harm as this test does not pop from
    // the queue.
    queue->init(std::make_shared<Notify>(), arrival);
    push(1);
    runLoop();
    EXPECT_EQ(secondArrivals, 1);
    EXPECT_EQ(arrivalSent, 0);

    // The throw does not mean the job was refused: it has already been moved into the queue, so a
    // caller that catches the error must not count it as lost.
    Queue unwired(1, [](uint64_t) {});
    expectError<InvalidArgument>(
        [&] {
            bool full = false;
            unwired.push(std::make_unique<NumberedJob>(1), full, {});
        },
        "Notify is not init!");
    EXPECT_EQ(unwired.info().first, 1u) << "the job is stored before the notification fails";
}

} // namespace
