/*
 * Exercises a periodic task runner and a reader-writer gate with real threads. The first task test
 * reads the interval from the pauses asked of the sleep hook, and a run counter tells the tests
 * when enough runs have been made. Where the gate needs contention, each contender is a thread of
 * its own, and the test waits until the kernel shows it asleep before the next move, which fixes
 * the order of arrival.
 */
#include "orvik/threads/periodic_task.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/process/process_util.h"
#include "orvik/threads/read_write_condition.h"
#include "orvik/utility"
#include "palisor/testing/eventually.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/captured_core_log.h"

namespace {

using orvik::threads::PeriodicTask;
using palisor::testing::eventually;
using SleepRecorder = palisor::testing::SleepRecorder<orvik::setSleepHook>;

constexpr auto kGiveUp = std::chrono::seconds(20);

// Counts the runs of a task and lets the test wait for a number of them.
class RunCounter {
public:
    void add()
    {
        std::lock_guard lock(_mutex);
        ++_runs;
        _changed.notify_all();
    }
    // Returns false if the count is not reached in time. Runs made before the call count too,
    // since the predicate is checked before sleeping.
    bool waitFor(int runs)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kGiveUp, [&] { return _runs >= runs; });
    }
    int runs()
    {
        std::lock_guard lock(_mutex);
        return _runs;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _runs = 0;
};

uint64_t sumOf(const std::vector<uint32_t>& values)
{
    return std::accumulate(values.begin(), values.end(), uint64_t{0});
}

TEST(PeriodicTaskTest, RunsAtStartAndThenOncePerInterval)
{
    SleepRecorder recorder;
    RunCounter counter;
    std::mutex seenMutex;
    std::vector<uint64_t> sleptBeforeRun; // microseconds of pause asked for before each run
    {
        // The block destroys the task before the results are read without seenMutex, so the check
        // relies on the destructor having ended the worker.
        PeriodicTask task(2);
        task.start([&] {
            {
                std::lock_guard lock(seenMutex);
                // The worker may start a fourth run before the block ends; storing only three
                // values keeps the comparison exact.
                if (sleptBeforeRun.size() < 3) {
                    sleptBeforeRun.push_back(sumOf(recorder.requested()));
                }
            }
            // Counted last, so a successful waitFor(3) means that three values are stored.
            counter.add();
        });
        ASSERT_TRUE(counter.waitFor(3));
    }
    // An interval of 2 is 2,000,000 microseconds. Nothing has been slept before the first run, one
    // interval before the second and two before the third.
    EXPECT_EQ(sleptBeforeRun, (std::vector<uint64_t>{0, 2000000, 4000000}));
    for (const uint32_t step : recorder.requested()) {
        EXPECT_LE(step, 100000u) << "a pause must notice a stop within a short step";
    }
}

TEST(PeriodicTaskTest, StopDuringALongPauseEndsTheTaskWithoutWaitingItOut)
{
    RunCounter counter;
    const auto begin = std::chrono::steady_clock::now();
    {
        PeriodicTask task(10);
        task.start([&] { counter.add(); });
        ASSERT_TRUE(counter.waitFor(1));
        task.stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(counter.runs(), 1);
}

TEST(PeriodicTaskTest, ImmediateStopRunsTheTaskAtMostOnce)
{
    RunCounter counter;
    {
        PeriodicTask task(10);
        task.start([&] { counter.add(); });
        // Stop races with the new thread here: it may come before the first run or after it has
        // begun, so both 0 and 1 are accepted.
        task.stop();
    }
    EXPECT_LE(counter.runs(), 1);
}

TEST(PeriodicTaskTest, SecondStartIsRefusedAlsoAfterStop)
{
    PeriodicTask task(10);
    task.start([] {});
    EXPECT_THROW(task.start([] {}), orvik::exception::InvalidRequest);
    task.stop();
    try {
        task.start([] {});
        FAIL() << "a stopped task cannot be started again";
    } catch (const orvik::exception::InvalidRequest& e) {
        EXPECT_NE(std::string(e.what()).find("already started"), std::string::npos) << e.what();
    }
}

class PeriodicTaskLogTest : public core_test::CoreLogTest {
protected:
    // Every "fail count[...]." context of the log, in order.
    std::vector<std::string> failCounts() const
    {
        std::vector<std::string> counts;
        for (const std::string& line : _log.lines()) {
            const size_t at = line.find("fail count[");
            if (at != std::string::npos) {
                // The length includes the bracket: in "x fail count[12] y" the match is at 2 and
                // the bracket at 15, so 15 - 2 + 1 = 14 characters are copied.
                counts.push_back(line.substr(at, line.find(']', at) - at + 1));
            }
        }
        return counts;
    }
};

TEST_F(PeriodicTaskLogTest, FailuresAreLoggedWithTheirConsecutiveCountAndTheTaskGoesOn)
{
    SleepRecorder recorder;
    RunCounter counter;
    // Calls 1-3 and 5 fail; the count starts again after the success of call 4.
    const std::vector<bool> fails{true, true, true, false, true, false};
    {
        PeriodicTask task(1);
        task.start([&] {
            // Read before add(), so the first call sees 0 and indexes `fails` from its start.
            // Counting before the throw lets failing runs reach the number waited for as well.
            const int call = counter.runs();
            counter.add();
            if (call < static_cast<int>(fails.size()) && fails[call]) {
                throw std::runtime_error("run failed");
            }
        });
        // waitFor may return while the fifth run is still about to throw; the log is read only
        // after the block has destroyed the task.
        ASSERT_TRUE(counter.waitFor(static_cast<int>(fails.size())));
    }
    const std::vector<std::string> counts = failCounts();
    ASSERT_GE(counts.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(counts.begin(), counts.begin() + 4),
              (std::vector<std::string>{"fail count[1]", "fail count[2]", "fail count[3]", "fail count[1]"}));
}

TEST_F(PeriodicTaskLogTest, EmptyTaskEndsTheWorkerAndIsReportedAtDestruction)
{
    {
        PeriodicTask task(1);
        task.start(nullptr);
    }
    EXPECT_NE(_log.text().find("~KeepAlive"), std::string::npos) << _log.text();
}

pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Until the thread sleeps in the kernel; a thread inside a gate operation sleeps only in its wait.
bool waitUntilBlocked(pid_t tid)
{
    return eventually([tid] { return orvik::process::read_proc_status(tid, "State") == "S"; }, kGiveUp);
}

// A thread that runs `body` after publishing its kernel id.
class Actor {
public:
    explicit Actor(std::function<void()> body)
        : _thread([this, body = std::move(body)] {
              _tid.set_value(currentThreadId());
              body();
          })
    {
        // Blocks until the new thread has published its id, so id() needs no lock and is valid
        // from the end of construction.
        _id = _tid.get_future().get();
    }
    ~Actor() { _thread.join(); }

    pid_t id() const { return _id; }

private:
    // Declared before _thread, since members are built in this order and the thread uses the
    // promise as soon as it starts.
    std::promise<pid_t> _tid;
    std::thread _thread;
    pid_t _id = 0;
};

class EventLog {
public:
    void add(const std::string& event)
    {
        std::lock_guard lock(_mutex);
        _events.push_back(event);
        _changed.notify_all();
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(_mutex);
        return _events;
    }
    bool waitFor(size_t count)
    {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, kGiveUp, [&] { return _events.size() >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _events;
};

// Expectations only: whatever fails, every actor can still finish and be joined.
TEST(ReadWriteConditionTest, WaitingWriterKeepsNewReadersOutAndEntersWhenReadersLeave)
{
    orvik::ReadWriteCondition gate;
    EventLog log;
    std::promise<void> writerMayLeave;
    const std::shared_future<void> leave = writerMayLeave.get_future().share();
    {
        gate.getReadLock(); // reader A
        gate.getReadLock(); // reader B
        Actor writer([&] {
            gate.getWriteLock();
            log.add("W in");
            leave.wait();
            log.add("W out");
            gate.releaseWriteLock();
        });
        // The writer has to be waiting before the late reader arrives; otherwise the reader would
        // simply join A and B.
        EXPECT_TRUE(waitUntilBlocked(writer.id()));
        Actor lateReader([&] {
            gate.getReadLock();
            log.add("C in");
            gate.releaseReadLock();
        });
        // Only readers hold the gate at this point, so the waiting writer is what keeps this
        // reader out.
        EXPECT_TRUE(waitUntilBlocked(lateReader.id()));

        gate.releaseReadLock();
        EXPECT_TRUE(log.events().empty());
        gate.releaseReadLock();
        EXPECT_TRUE(log.waitFor(1));
        EXPECT_TRUE(waitUntilBlocked(lateReader.id()));
        EXPECT_EQ(log.events(), std::vector<std::string>{"W in"});
        writerMayLeave.set_value();
    }
    // The actors were joined at the end of the block, so the log is complete. "W out" is added
    // before the write side is released, which puts "C in" after it.
    EXPECT_EQ(log.events(), (std::vector<std::string>{"W in", "W out", "C in"}));
}

TEST(ReadWriteConditionTest, ReleasingAnUnheldSideLeavesTheGateOpen)
{
    auto gate = std::make_shared<orvik::ReadWriteCondition>();
    gate->releaseReadLock();
    gate->releaseWriteLock();
    // A reader count gone below zero would keep the writer out forever; the thread is left behind
    // then, holding the gate alive.
    std::promise<void> entered;
    std::future<void> writerEntered = entered.get_future();
    std::thread([gate, entered = std::move(entered)]() mutable {
        gate->getWriteLock();
        gate->releaseWriteLock();
        gate->getReadLock();
        gate->releaseReadLock();
        entered.set_value();
    }).detach();
    EXPECT_EQ(writerEntered.wait_for(kGiveUp), std::future_status::ready);
}

TEST(ReadWriteConditionTest, ReadGuardHoldsTheReadSideForItsScope)
{
    orvik::ReadWriteCondition gate;
    EventLog log;
    // Declared outside the guard's block so that the guard goes first. An actor inside it would be
    // destroyed before the guard, and its join would wait for a writer that the guard keeps out.
    std::unique_ptr<Actor> writer;
    {
        orvik::ReadConditionGuard guard(gate);
        writer = std::make_unique<Actor>([&] {
            gate.getWriteLock();
            log.add("W in");
            gate.releaseWriteLock();
        });
        ASSERT_TRUE(waitUntilBlocked(writer->id()));
        EXPECT_TRUE(log.events().empty());
    }
    writer.reset();
    EXPECT_EQ(log.events(), std::vector<std::string>{"W in"});
}

} // namespace
