#include <kst-utils/tasks.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// A task that runs until told to stop, so that a test can see whether the decorator waited for it.
struct StoppableTask {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};

    void operator()()
    {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ended = true;
    }
};

} // namespace

TEST(KstAbortDecorator, FlagSetBeforeStillStartsTheTaskAndWaitsForIt)
{
    KSTUtils::abort_t flag = 1;
    StoppableTask task;
    int aborts = 0;
    KSTUtils::abortDecorator(
        flag, [&task] { task(); },
        [&](std::future<void>&) {
            ++aborts;
            task.stop = true;
        });
    EXPECT_EQ(aborts, 1);
    EXPECT_TRUE(task.ended.load());
}

TEST(KstAbortDecorator, TaskResultAndExceptionReachTheCaller)
{
    KSTUtils::abort_t flag = 0;
    bool ran = false;
    KSTUtils::abortDecorator(
        flag, [&ran] { ran = true; }, [](std::future<void>&) { FAIL() << "not aborted"; });
    EXPECT_TRUE(ran);
    EXPECT_THROW(KSTUtils::abortDecorator(
                     flag, [] { throw std::runtime_error("ORA-01013"); }, [](std::future<void>&) {}),
                 std::runtime_error);
}

TEST(KstAbortDecorator, AbortDuringTheTaskReachesOnAbortAndAThrowingOnAbortStillJoins)
{
    std::atomic<int> aborted{0};
    StoppableTask task;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        aborted = 1;
    });
    EXPECT_THROW(KSTUtils::abortDecorator([&] { return aborted.load(); }, [&task] { task(); },
                                          [&](std::future<void>&) {
                                              task.stop = true;
                                              throw std::logic_error("break failed");
                                          }),
                 std::logic_error);
    setter.join();
    EXPECT_TRUE(task.ended.load());
}

TEST(KstCatchException, StandardExceptionsStopHereOthersPass)
{
    EXPECT_NO_THROW(KSTUtils::CatchException([] { throw std::runtime_error("x"); }));
    EXPECT_THROW(KSTUtils::CatchException([] { throw 7; }), int);
}
