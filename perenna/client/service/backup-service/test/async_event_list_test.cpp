// The async event list on a fixed wall clock.
#include "queues/async_event_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "orvik/logger.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/captured_log.h"

namespace {

// Every test starts at this second, so create times and retry times can be checked as exact
// numbers.
constexpr uint32_t kNow = 1800000000;

// A zero server event id makes a local event, one that no server waits to hear about. The list id
// stays 0 until addEvent gives one.
AsyncEvent makeEvent(const std::string& type, uint64_t serverEventId = 0, bool unique = false)
{
    AsyncEvent event;
    event.type = type;
    event.server_event_id = serverEventId;
    event.unique = unique;
    return event;
}

// Each test gets a new list and log, but the pinned clock outlives the fixture object, so SetUp
// and TearDown must stay paired.
class AsyncEventListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow)));
    }
    // Taking the pin off matters because tests later in the same process would otherwise run at
    // the fixed time. It also runs after a failed test body.
    void TearDown() override { orvik::threads::setWallClock(std::nullopt); }

    // Accepted ids cover queued, running and finished server events alike. An id leaves this set
    // through removeServerEventIds or clear, not by its event finishing.
    std::set<uint64_t> accepted()
    {
        std::set<uint64_t> ids;
        list.getQueuedServerEventIds(ids);
        return ids;
    }
    // An id gets here when its event is removed, or at once when the event is folded into a twin.
    // It stays until removeServerEventIds is called for it.
    std::set<uint64_t> done()
    {
        std::set<uint64_t> ids;
        list.getDoneServerEventIds(ids);
        return ids;
    }

    // Declared before the list so that it is built first and destroyed last, and so covers the
    // list's whole life.
    palisor::testing::CapturedLog<Logger> log;
    AsyncEventList list;
};

TEST_F(AsyncEventListTest, ToStringOfADefaultEvent)
{
    EXPECT_EQ(AsyncEvent().toString(), "id: 0, type: , create_time: 0, server_event_id: 0, plan_uuid: , version_uuid: "
                                       ", next_retry_time: 0, unique: 0, backoff_times: 0, redo_reason: 0");
}

TEST_F(AsyncEventListTest, AddingGivesIdAndCreateTimeAndSkipsAcceptedServerEvents)
{
    AsyncEvent first = makeEvent("backup_now", 7);
    // addEvent writes the id and create time back into the caller's object, which is how the tests
    // learn the id.
    list.addEvent(first);
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(first.create_time, kNow);
    EXPECT_EQ(accepted(), (std::set<uint64_t>{7}));

    const std::string before = log.text();
    // The type differs on purpose: a repeat is recognised by its server event id alone.
    AsyncEvent again = makeEvent("other", 7);
    list.addEvent(again);
    // An id still at 0 is the caller's sign that the event was not queued, and the unchanged log
    // shows that the skip is silent.
    EXPECT_EQ(again.id, 0u);
    EXPECT_EQ(log.text(), before);
    AsyncEvent taken;
    ASSERT_TRUE(list.popEvent(taken));
    EXPECT_EQ(taken.type, "backup_now");
    EXPECT_FALSE(list.popEvent(taken));
    list.removeEvent(taken.id);
    EXPECT_EQ(done(), (std::set<uint64_t>{7}));
    EXPECT_TRUE(list.hasNoEventWithId(taken.id));
}

// Adding a unique event whose type is already in the list folds it into that twin, except for an
// update_running_task whose twin is already running: that one is queued behind it.
TEST_F(AsyncEventListTest, FoldingIntoUniqueEvents)
{
    const struct {
        const char* name;
        const char* type;
        uint64_t serverEventId;
        bool idleTwin;
        bool runningTwin;
        bool queued;       // the new event went into the list
        bool reportedDone; // its server event id is in the done set
    } cases[] = {
        {"local event while idle twin", "update_task", 0, true, false, false, false},
        {"server sync event while idle twin", "update_task", 21, true, false, false, true},
        {"server sync event while running twin", "update_running_task", 22, false, true, true, false},
        {"other server event while idle twin", "notify", 23, true, false, false, true},
        {"other server event while running twin", "notify", 24, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        list.clear();
        // The twin is local, so an id in the done set can only come from the event added after it.
        AsyncEvent twin = makeEvent(c.type, 0, true);
        list.addEvent(twin);
        AsyncEvent taken;
        if (c.runningTwin) {
            ASSERT_TRUE(list.popEvent(taken));
        } else {
            // An idle twin that failed three times and waits.
            ASSERT_TRUE(list.popEvent(taken));
            taken.backoff_times = 3;
            // The clock stands still in this test, so a twin delayed by 600 seconds can be popped
            // only if folding makes it due sooner.
            list.retryEventLater(taken, 600);
        }
        AsyncEvent added = makeEvent(c.type, c.serverEventId);
        list.addEvent(added);
        EXPECT_EQ(added.id != 0, c.queued);
        // Server event 23 folds into the idle notify twin and is done at once, while 22 is queued
        // and not yet done. For the local event this checks that 0 is never reported as done.
        EXPECT_EQ(done().count(c.serverEventId) == 1, c.reportedDone);
        if (c.serverEventId != 0) {
            // Folded or queued, a server event counts as accepted.
            EXPECT_EQ(accepted().count(c.serverEventId), 1u);
        }
        // The message names where the twin was found: "[idle,]" for a waiting one, "[running]" for
        // one a worker has taken.
        EXPECT_TRUE(log.contains(std::string("Event (") + c.type + ") has already existed in list:[" +
                                 (c.idleTwin ? "idle," : "") + (c.runningTwin ? "running" : "") + "]"));
        if (c.idleTwin && c.reportedDone && std::string(c.type) == "update_task") {
            // The waiting twin is due again with no back-off.
            ASSERT_TRUE(list.popEvent(taken));
            EXPECT_EQ(taken.id, twin.id);
            EXPECT_EQ(taken.backoff_times, 0);
        } else if (c.idleTwin) {
            // Neither a local update_task nor a notify from the server shortens the twin's wait,
            // so its 600 seconds still hold.
            EXPECT_FALSE(list.popEvent(taken));
        }
        if (c.queued) {
            // The new sync event waits for the running one.
            AsyncEvent next;
            EXPECT_FALSE(list.popEvent(next));
            // Here taken is still the running twin. Removing it is what lets the queued event of
            // the same type be popped.
            list.removeEvent(taken.id);
            ASSERT_TRUE(list.popEvent(next));
            EXPECT_EQ(next.id, added.id);
            EXPECT_TRUE(next.unique);
        }
    }
}

TEST_F(AsyncEventListTest, HoldReleaseAndRetry)
{
    AsyncEvent event = makeEvent("plan_sync");
    list.addEvent(event);
    AsyncEvent taken;
    ASSERT_TRUE(list.popEvent(taken));
    list.holdEvent(taken);
    // Letting a second pass shows that time alone does not end a hold.
    orvik::threads::advanceWallClock(std::chrono::seconds(1));
    EXPECT_FALSE(list.popEvent(taken));
    EXPECT_TRUE(list.hasReadyEvent()); // it ignores the hold
    // The filter selects which held events to release. It does not match plan_sync, so the event
    // stays held until the call without a filter.
    list.releaseEvents([](const AsyncEvent& e) { return e.type == "other"; });
    EXPECT_FALSE(list.popEvent(taken));
    list.releaseEvents();
    ASSERT_TRUE(list.popEvent(taken));

    taken.backoff_times = 2;
    // The clock is at 1800000001 here, so the retry falls due at 1800000011. Nine seconds later it
    // is still one short, and the tenth reaches it exactly.
    list.retryEventLater(taken, 10);
    AsyncEvent stranger = makeEvent("x");
    stranger.id = 99;
    list.retryEventLater(stranger, 0); // not running: nothing
    EXPECT_TRUE(list.hasNoEventWithId(99));
    orvik::threads::advanceWallClock(std::chrono::seconds(9));
    EXPECT_FALSE(list.popEvent(taken));
    EXPECT_FALSE(list.hasReadyEvent());
    orvik::threads::advanceWallClock(std::chrono::seconds(1));
    EXPECT_FALSE(list.hasReadyEvent()); // ready a second later than the pop takes it
    ASSERT_TRUE(list.popEvent(taken));
    // The back-off count survives the wait, while the retry time comes back as 0 once the event is
    // taken.
    EXPECT_EQ(taken.backoff_times, 2);
    EXPECT_EQ(taken.next_retry_time, 0u);
    // The event is running at this point, so a type counts as queued even while a worker has it.
    EXPECT_TRUE(list.isEventTypeQueued("plan_sync"));
    EXPECT_FALSE(list.isEventTypeQueued("other"));
}

// An event waits from its queueing until a worker takes it, again while it waits out a retry or is held, and not
// once it is removed: another of its type is queued only while none waits.
TEST_F(AsyncEventListTest, AnEventWaitsUnlessAWorkerRunsIt)
{
    AsyncEvent event = makeEvent("pull_event");
    list.addEvent(event);
    AsyncEvent taken;
    // The steps share one event and build on each other, so their order matters: each starts from
    // the state the one before left.
    const struct Step {
        const char* what;
        std::function<void()> act;
        bool waiting;
    } steps[] = {
        {"queued", [] {}, true},
        {"taken by a worker", [&] { ASSERT_TRUE(list.popEvent(taken)); }, false},
        {"sent back to retry later", [&] { list.retryEventLater(taken, 10); }, true},
        {"released and taken again",
         [&] {
             // The clock has not moved, so this shows that releaseEvents also ends a retry wait,
             // not just a hold.
             list.releaseEvents();
             ASSERT_TRUE(list.popEvent(taken));
         },
         false},
        {"held", [&] { list.holdEvent(taken); }, true},
        {"removed", [&] { list.removeEvent(taken.id); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // No update_task ever waits here, so that type is accepted at every step and shows that
        // the check goes by type.
        for (const char* type : {"pull_event", "update_task"}) {
            AsyncEvent another = makeEvent(type);
            const bool queued = list.addEventUnlessWaiting(another);
            EXPECT_EQ(queued, std::string(type) == "update_task" || !step.waiting) << type;
            if (queued) {
                // Without this removal the added event would itself be waiting and the next step
                // would be refused because of it. It works on an event no worker has taken.
                list.removeEvent(another.id);
            }
        }
    }
}

// A pull asks for every event the server holds: one that fails while another waits is done, and no other event is.
TEST_F(AsyncEventListTest, APullSentBackWhileAnotherWaitsIsDone)
{
    for (const char* type : {"pull_event", "get_log"}) {
        SCOPED_TRACE(type);
        list.clear();
        AsyncEvent first = makeEvent(type);
        list.addEvent(first);
        AsyncEvent running;
        ASSERT_TRUE(list.popEvent(running));
        // These events are not unique, so the second one is queued although the first is still
        // running.
        AsyncEvent second = makeEvent(type);
        list.addEvent(second);

        list.retryEventLater(running, 10);

        // The failed pull is dropped because the second will do its work, while get_log, the
        // contrast case, goes back to wait for its retry.
        EXPECT_EQ(list.hasNoEventWithId(running.id), std::string(type) == "pull_event");
        EXPECT_FALSE(list.hasNoEventWithId(second.id));
    }
}

TEST_F(AsyncEventListTest, DoneIdsAreReportedAndForgotten)
{
    AsyncEvent a = makeEvent("a", 1);
    AsyncEvent b = makeEvent("b", 2);
    list.addEvent(a);
    list.addEvent(b);
    list.removeEvent(a.id);
    EXPECT_EQ(done(), (std::set<uint64_t>{1}));
    // Forgetting an id clears it from both the done and the accepted set, while id 2, still
    // queued, is untouched.
    list.removeServerEventIds({1});
    EXPECT_TRUE(done().empty());
    EXPECT_EQ(accepted(), (std::set<uint64_t>{2}));
    list.dump();
    EXPECT_TRUE(log.contains("idle: id: 2, type: b"));
    EXPECT_TRUE(log.contains("Dump AsyncEventList done"));
    list.clear();
    EXPECT_TRUE(accepted().empty());
    AsyncEvent c = makeEvent("c");
    list.addEvent(c);
    EXPECT_EQ(c.id, 3u); // the next id is kept
}

} // namespace
