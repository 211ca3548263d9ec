// An async worker on a thread of its own, with the handlers of the factory against the management service stand-in:
// it drops events that no handler takes, stops itself when the server refuses the agent, and keeps running when
// only an agent update is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/management_fixture.h"
#include "threads/async_worker.h"

namespace {

constexpr const char* kEventRoute = "/agent-backup/v2/event";
constexpr const char* kUpgradeInfoRoute = "/agent-api/v1/upgrade-info";
constexpr const char* kUpgradingRoute = "/agent-backup/v1/device/56/upgrading";

// The test thread queues events and a worker on a second thread takes them from the same singleton
// list. Results are read after the join or after waiting for an event to leave the list.
class AsyncWorkerThreadTest : public palisor::testing::ManagementFixture {
protected:
    static AsyncEvent queue(const std::string& type, uint64_t serverEventId = 0, bool unique = false)
    {
        AsyncEvent event;
        event.type = type;
        event.server_event_id = serverEventId;
        event.unique = unique;
        // Fills in the id of the local event, so the returned copy can be waited for. The id stays
        // 0 if a unique event is refused as a duplicate.
        AsyncEventList::getInstance().addEvent(event);
        return event;
    }
    static void waitUntilGone(const AsyncEvent& event)
    {
        // Gone means neither queued nor running, so the worker has settled the event by the time
        // this returns.
        while (!AsyncEventList::getInstance().hasNoEventWithId(event.id)) {
            ::usleep(1000);
        }
    }
};

TEST_F(AsyncWorkerThreadTest, ARefusedPullStopsTheWorkerThatRanIt)
{
    rest.setStanding("POST", kEventRoute, Rest::text(401, ""));
    // Queued ahead of the pull, because the pull stops the worker and an event behind it might not
    // be taken any more.
    const AsyncEvent unknown = queue("daily_backup", 11, true);
    const AsyncEvent pull = queue("pull_event");

    std::thread worker([] { AsyncWorker(5).run(); });
    // Nobody requests a stop here. The join returns because the refusal sets the stop request and
    // `run` ends on it.
    worker.join();

    EXPECT_EQ(BackupDataManager::getInstance().getStopReason(), 5);
    EXPECT_TRUE(AsyncEventList::getInstance().hasNoEventWithId(unknown.id));
    EXPECT_FALSE(AsyncEventList::getInstance().hasNoEventWithId(pull.id)) << "left among the running events";
    const std::string text = log();
    for (const std::string& line :
         std::vector<std::string>{"AsyncWorker (5): start to run", "Cannot handle event of type 'daily_backup'",
                                  "AsyncWorker (5) (" + std::to_string(pull.id) + "): PullEventHandler",
                                  "Unauthorized: Unauthorized", "AsyncWorker (5): stop"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(AsyncWorkerThreadTest, AnAgentUpdateRefusedAsUnauthorizedIsDroppedAndTheNextOneRuns)
{
    rest.setStanding("GET", kUpgradeInfoRoute, Rest::text(401, ""));
    rest.setStanding("PATCH", kUpgradingRoute, Rest::json(Json::Value(Json::objectValue)));
    std::thread worker([] { AsyncWorker(6).run(); });

    // The wait comes before the second event is queued: while the first is still in the list, a
    // second unique update would be refused.
    waitUntilGone(queue("update_agent", 31, true));
    const AsyncEvent second = queue("update_agent", 32, true);
    EXPECT_NE(second.id, 0u) << "not taken for a duplicate of the refused one";
    waitUntilGone(second);
    // Read before the test sets the flag itself in the next line, and checked after the join.
    // Leaving the test with an unjoined `std::thread` would end the process.
    const bool stopped = BackupDataManager::getInstance().isStopRequested();
    BackupDataManager::getInstance().setStopRequested(true, 1);
    worker.join();

    EXPECT_FALSE(stopped) << "the service kept running";
    // One request for each update shows that the second was run too, not just accepted into the
    // queue.
    EXPECT_EQ(rest.requestsTo("GET", kUpgradeInfoRoute).size(), 2u);
    EXPECT_NE(log().find("Unauthorized: Unauthorized"), std::string::npos);
    std::set<uint64_t> done;
    AsyncEventList::getInstance().getDoneServerEventIds(done);
    // A refused update counts as done for the server as well, so both server event ids are
    // reported.
    EXPECT_EQ(done, (std::set<uint64_t>{31, 32}));
}

} // namespace
