/*
 * Runs the pipeline manager with real threads to check its bound on objects in flight, its
 * shutdown and its ownership of objects. A producer registers each object with the manager and
 * hands it to the next stage, and the handover of the last stage releases it. The helper objects
 * count their own destruction, so a test can tell who freed what and when. Tests that need a
 * blocked thread wait until it is really asleep before they act, since otherwise a stop or release
 * could come too early to prove anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "palisor/testing/eventually.h"
#include "palisor/testing/thread_state.h"
#include "pipeline_manager.h"

namespace {

using palisor::testing::currentThreadId;
using palisor::testing::eventually;
using palisor::testing::reachesItsWait;

// Objects of a test: counts what the pipeline frees.
struct Counted {
    explicit Counted(std::atomic<int>& freed) : freed(freed) {}
    ~Counted() { ++freed; }
    std::atomic<int>& freed;
};

// The manager holds objects as untyped pointers, so the cast back is what makes the destructor run
// and the count rise.
PipelineManager::ReleaseFn deleter()
{
    return [](void* object) { delete static_cast<Counted*>(object); };
}

// Makes `count` objects, pushing each before handing it on; a refused one is freed at once and ends production.
class Producer : public PipelineWorker {
public:
    Producer(std::atomic<int>& freed, int count) : freed(freed), count(count) {}
    void run() override
    {
        for (int i = 0; i < count && !m_manager->isStopped(); ++i) {
            auto* object = new Counted(freed);
            // A refused object never became the manager's, so the producer still owns it and has
            // to delete it.
            if (!m_manager->push(object, deleter())) {
                delete object;
                ++refused;
                return;
            }
            handover(object);
            ++produced;
        }
    }
    std::atomic<int>& freed;
    const int count;
    std::atomic<int> produced{0};
    std::atomic<int> refused{0};
};

// Takes objects waiting without limit; hands them on, or keeps them when `keep` is set.
class Consumer : public PipelineWorker {
public:
    explicit Consumer(bool keep = false) : keep(keep) {}
    void run() override
    {
        tid = currentThreadId();
        while (!m_manager->isStopped()) {
            if (isUpstreamFinished()) {
                break;
            }
            void* object = m_inbox.pop(-1);
            // A null result means the wait ended without an object, so the loop checks the stop
            // and the upstream again.
            if (object == nullptr) {
                continue;
            }
            ++received;
            // A kept object is never handed over, so it goes on using up the bound until the
            // manager is destroyed.
            if (!keep) {
                handover(object);
            }
        }
        // Tells an end caused by a stop from one caused by the upstream finishing.
        sawStop = m_manager->isStopped();
    }
    const bool keep;
    // Zero until the stage's thread runs; the test's thread reads it to watch for that thread's
    // wait.
    std::atomic<pid_t> tid{0};
    std::atomic<int> received{0};
    std::atomic<bool> sawStop{false};
};

// Runs until the pipeline is stopped.
class WaitsForTheStop : public PipelineWorker {
public:
    void run() override
    {
        while (!m_manager->isStopped()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

class Thrower : public PipelineWorker {
public:
    void run() override { throw std::runtime_error("stage broke"); }
};

bool finishes(const PipelineManager& manager)
{
    return eventually([&] { return manager.isFinished(); });
}

// A producer of `count` objects into a keeper that holds what it receives.
struct KeptObjects {
    // The manager frees kept objects into this counter and uses these workers, so a test declares
    // this struct outside the manager's scope.
    explicit KeptObjects(int count) : producer(freed, count) {}

    // Runs both with at most `bound` objects in flight; true once the keeper holds the bound.
    bool fill(PipelineManager& manager, int bound)
    {
        manager.addWorker(&producer);
        manager.addWorker(&keeper);
        manager.setMaxProcessingObjects(bound);
        manager.process();
        // The count settles at the bound because nothing is released. The producer needs more
        // objects than the bound for its next push to block.
        return eventually([&] { return keeper.received.load() == bound; });
    }

    std::atomic<int> freed{0};
    Producer producer;
    Consumer keeper{true};
};

TEST(PipelineManager, PushWaitsAtTheBoundUntilARelease)
{
    std::atomic<int> freed{0};
    PipelineManager manager;
    manager.setMaxProcessingObjects(50);
    std::vector<Counted*> objects;
    for (int i = 0; i < 50; ++i) {
        objects.push_back(new Counted(freed));
        ASSERT_TRUE(manager.push(objects.back(), deleter()));
    }
    std::atomic<bool> admitted{false};
    auto* last = new Counted(freed);
    std::atomic<pid_t> pusherTid{0};
    std::thread pusher([&] {
        pusherTid = currentThreadId();
        admitted = manager.push(last, deleter());
    });
    // Without this wait, the check below could pass merely because the thread had not yet tried to
    // push.
    EXPECT_TRUE(reachesItsWait(pusherTid)) << "the pusher never reached its wait";
    EXPECT_FALSE(admitted.load());
    // Takes the count from 50 to 49, which makes room for the 51st object.
    manager.release(objects.front());
    EXPECT_EQ(freed.load(), 1);
    pusher.join();
    EXPECT_TRUE(admitted.load());
    // The rest are freed with the manager.
}

TEST(PipelineManager, UnboundedPushNeverWaitsAndAStrayReleaseFreesNothing)
{
    std::atomic<int> freed{0};
    {
        PipelineManager manager;
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(manager.push(new Counted(freed), deleter()));
        }
        // Lives on the stack and was never pushed, so a release that deleted it would be an
        // invalid free.
        Counted stray(freed);
        manager.release(&stray);
        EXPECT_EQ(freed.load(), 0);
    }
    // The 200 objects come from the manager's destructor and the one from the stray leaving the
    // scope.
    EXPECT_EQ(freed.load(), 200 + 1);
}

TEST(PipelineManager, StagesShutDownFrontToBackAndEveryObjectArrives)
{
    std::atomic<int> freed{0};
    Producer producer(freed, 500);
    Consumer middle;
    Consumer last;
    {
        PipelineManager manager;
        manager.addWorker(&producer);
        manager.addWorker(&middle);
        manager.addWorker(&last);
        // With 500 objects and room for 50, the producer can finish only if the last stage keeps
        // releasing.
        manager.setMaxProcessingObjects(50);
        manager.process();
        ASSERT_TRUE(finishes(manager));
        EXPECT_FALSE(manager.isFailed());
        EXPECT_FALSE(manager.isStopped());
    }
    EXPECT_EQ(producer.produced.load(), 500);
    EXPECT_EQ(middle.received.load(), 500);
    EXPECT_EQ(last.received.load(), 500);
    EXPECT_EQ(freed.load(), 500);
}

TEST(PipelineManager, EachStageEndIsFollowedAtOnceNotAtTheMonitorsNextRound)
{
    // Ten stages: waiting out one 100 ms round per ended stage would take a second.
    std::atomic<int> freed{0};
    Producer producer(freed, 3);
    std::vector<std::unique_ptr<Consumer>> consumers;
    PipelineManager manager;
    manager.addWorker(&producer);
    for (int i = 0; i < 9; ++i) {
        consumers.push_back(std::make_unique<Consumer>());
        manager.addWorker(consumers.back().get());
    }
    const auto start = std::chrono::steady_clock::now();
    manager.process();
    ASSERT_TRUE(manager.waitFinished(std::chrono::seconds(30)));
    // Rounds of 100 ms for ten stages would come to about 1000 ms, so 700 ms separates the two
    // behaviours and leaves slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
    EXPECT_EQ(consumers.back()->received.load(), 3);
}

TEST(PipelineManager, WaitFinishedGivesUpAtItsLimitWhileAStageRuns)
{
    WaitsForTheStop waiting;
    PipelineManager manager;
    manager.addWorker(&waiting);
    manager.process();
    EXPECT_FALSE(manager.waitFinished(std::chrono::milliseconds(50)));
    // The stage loops until it sees the stop, so the second wait can succeed only after this call.
    manager.stop();
    EXPECT_TRUE(manager.waitFinished(std::chrono::seconds(30)));
}

TEST(PipelineManager, StopFreesAStageWaitingWithoutLimit)
{
    Consumer consumer;
    PipelineManager manager;
    // A first stage that waits for the stop keeps the consumer's upstream alive.
    WaitsForTheStop waiting;
    manager.addWorker(&waiting);
    manager.addWorker(&consumer);
    manager.process();
    // The consumer must already be inside its unlimited pop, so that the stop has to wake it.
    EXPECT_TRUE(reachesItsWait(consumer.tid)) << "the consumer never reached its wait";
    EXPECT_FALSE(manager.isFinished());
    manager.stop();
    ASSERT_TRUE(finishes(manager));
    EXPECT_TRUE(consumer.sawStop.load());
}

TEST(PipelineManager, ARefusedPushIsFreedByItsProducerAndTheRestByTheManager)
{
    KeptObjects run(10);
    {
        PipelineManager manager;
        ASSERT_TRUE(run.fill(manager, 3));
        manager.stop();
        ASSERT_TRUE(finishes(manager));
        // The keeper holds three objects, and the stop refuses the push of the fourth, which the
        // producer frees itself.
        EXPECT_EQ(run.producer.refused.load(), 1);
        EXPECT_EQ(run.freed.load(), 1);
    }
    // The manager's destructor adds the three kept objects to the refused one.
    EXPECT_EQ(run.freed.load(), 4);
}

TEST(PipelineManager, AThrowingStageFailsThePipelineOnceAllStagesEnd)
{
    Thrower thrower;
    Consumer consumer;
    PipelineManager manager;
    manager.addWorker(&thrower);
    manager.addWorker(&consumer);
    manager.process();
    // The consumer gets no objects and nobody calls stop, so it ends because the thrower counts as
    // a finished upstream.
    ASSERT_TRUE(finishes(manager));
    EXPECT_TRUE(manager.isFailed());
    EXPECT_TRUE(thrower.isThreadFinished());
    EXPECT_TRUE(consumer.isThreadFinished());
}

TEST(PipelineManager, AOneStagePipelineReleasesDirectly)
{
    std::atomic<int> freed{0};
    Producer producer(freed, 20);
    std::atomic<bool> upstreamFinished{false};
    {
        PipelineManager manager;
        manager.addWorker(&producer);
        // With room for one object, each handover must release its object before the next push can
        // go through, or the run would hang at the second.
        manager.setMaxProcessingObjects(1);
        manager.process();
        ASSERT_TRUE(finishes(manager));
        // A first stage has nothing before it, and its upstream counts as finished. This is read
        // while the manager still exists.
        upstreamFinished = producer.isUpstreamFinished();
        EXPECT_EQ(freed.load(), 20);
    }
    EXPECT_TRUE(upstreamFinished.load());
    EXPECT_EQ(producer.produced.load(), 20);
}

TEST(PipelineManager, DestroyingARunningManagerStopsAndWaitsForItsStages)
{
    // Far more objects than the bound, so the producer cannot run out before the manager is
    // destroyed.
    KeptObjects run(1000000);
    {
        PipelineManager manager;
        ASSERT_TRUE(run.fill(manager, 50));
    }
    EXPECT_TRUE(run.producer.isThreadFinished());
    EXPECT_TRUE(run.keeper.isThreadFinished());
    // The 50 objects the keeper held plus the one whose push was refused by the stop in the
    // destructor.
    EXPECT_EQ(run.freed.load(), 51);
}

} // namespace
