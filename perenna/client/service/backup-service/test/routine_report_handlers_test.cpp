// The long-lived routine and report handlers on the hooked sleep: every one-second step returns at once and the
// test decides after how many steps the service stops. Server answers come from the management service's REST
// stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "event-handlers/doubling_backoff.h"
#include "event-handlers/report_handlers.h"
#include "event-handlers/routine_handler.h"
#include "orvik/utility"
#include "queues/client_log_queue.h"
#include "support/handler_fixture.h"

namespace {

constexpr const char* kTimeRoute = "/agent-backup/v1/agent/time";
constexpr const char* kEventRoute = "/agent-backup/v1/event";
constexpr const char* kLogRoute = "/agent-api/v1/agent/upload-log";
constexpr const char* kDeviceRoute = "/agent-backup/v1/device/7";
constexpr uint32_t kSecondMicroseconds = 1000u * 1000u;

// One-second steps left before the stop flag is set on the last of them.
std::atomic<int> stepsLeft{0};
// Sleeps of another length pass without being counted. The flag is set exactly when the count
// reaches 0; further steps take it below 0 and don't set the flag again.
void countSecondSteps(uint32_t microseconds)
{
    if (microseconds == kSecondMicroseconds && --stepsLeft == 0) {
        BackupDataManager::getInstance().setStopRequested(true, 1);
    }
}

// Replaces the process-wide sleep hook for the length of each test, so the handlers' endless loops
// run without real waiting and end at a chosen step.
class RoutineReportHandlersTest : public palisor::testing::HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        previousHook = orvik::setSleepHook(countSecondSteps);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the hook goes back before the base fixture is
        // taken down.
        orvik::setSleepHook(previousHook);
        HandlerFixture::TearDown();
    }

    // Runs the handler until the stop flag is set at the given one-second step.
    template <typename Handler> void runUntilStep(int steps, const AsyncEvent& event)
    {
        // The count has to be set before handle, which returns only once the hook has raised the
        // stop flag.
        stepsLeft = steps;
        Handler handler;
        handler.setWorkerId(6);
        handler.handle(event);
        // Clears the flag again, since a second run in the same test would otherwise begin with
        // the stop already requested.
        BackupDataManager::getInstance().setStopRequested(false, 0);
    }
    static AsyncEvent routine(const char* subaction)
    {
        AsyncEvent event = asyncEvent("routine");
        event.content["subaction"] = subaction;
        return event;
    }
    static Rest::Answer serverTime(int64_t epoch)
    {
        Json::Value value;
        value["server_epoch"] = Json::Int64(epoch);
        return data(value);
    }
    // Adding an event and removing it again is what leaves its server id among the done ones,
    // which doneIds reads back.
    static void markDone(const std::vector<uint64_t>& serverEventIds)
    {
        for (const uint64_t id : serverEventIds) {
            AsyncEvent event;
            event.type = "update_task";
            event.server_event_id = id;
            AsyncEventList::getInstance().addEvent(event);
            AsyncEventList::getInstance().removeEvent(event.id);
        }
    }
    static std::set<uint64_t> doneIds()
    {
        std::set<uint64_t> ids;
        AsyncEventList::getInstance().getDoneServerEventIds(ids);
        return ids;
    }

    orvik::SleepHook previousHook = nullptr;
};

TEST_F(RoutineReportHandlersTest, TheClockOffsetFollowsOnlyMovesOfMoreThanThreeMinutes)
{
    BackupDataManager::getInstance().setTimeOffset(0);
    // Checks 180 steps apart: +100 ignored, a failure, +200 stored, +380 ignored (180 away), +381 applied.
    rest.script("GET", kTimeRoute,
                {serverTime(kNow + 100), Rest::text(400, "{}"), serverTime(kNow + 200), serverTime(kNow + 380),
                 serverTime(kNow + 381)});
    // The first check comes before any step, the others after 180, 360, 540 and 720 steps. Step
    // 721 then sets the stop flag, so exactly the five scripted answers are used.
    runUntilStep<RoutineHandler>(4 * 180 + 1, routine("time_checking"));

    EXPECT_EQ(rest.requestsTo("GET", kTimeRoute).size(), 5u) << "a failed check keeps the 180-step interval";
    EXPECT_EQ(BackupDataManager::getInstance().getTimeOffset(), 381);
    // The line is written only when an offset is applied, here for +200 and +381, not for the two
    // ignored answers.
    EXPECT_EQ(count("TimeCheckingRunner: server time: "), 2u);
    EXPECT_EQ(count("diff: 200"), 1u);
    EXPECT_EQ(count("Failed to get server time: ["), 1u);
    const std::string text = log();
    for (const char* line :
         {"AsyncWorker (6) (41): RoutineHandler(time_checking) start", "TimeCheckingRunner: start to run",
          "TimeCheckingRunner: stop to run", "AsyncWorker (6) (41): RoutineHandler(time_checking) stop"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// A 2xx answer in the server's place without a server time (a catch-all server's "OK" or JSON of its own) is a failed
// check: read as 0 it would set the clock 57 years back.
TEST_F(RoutineReportHandlersTest, AnAnswerWithoutAServerTimeIsAFailedCheckThatKeepsTheOffset)
{
    // Four ways to lack a usable time: no data object, a zero, a number given as a string, and a
    // body that isn't JSON.
    const Rest::Answer answers[] = {Rest::json(parse(R"({"status": "ok"})")), data(parse(R"({"server_epoch": 0})")),
                                    data(parse(R"({"server_epoch": "1798825734"})")), Rest::text(200, "OK")};
    for (const Rest::Answer& answer : answers) {
        SCOPED_TRACE(answer.body);
        // Set again for each answer and not 0, so an answer wrongly read as a time would show as a
        // changed offset.
        BackupDataManager::getInstance().setTimeOffset(381);
        const size_t failures = count("Failed to get server time: [");
        rest.setStanding("GET", kTimeRoute, answer);
        // One step is enough, because the check runs before the first wait.
        runUntilStep<RoutineHandler>(1, routine("time_checking"));
        EXPECT_EQ(BackupDataManager::getInstance().getTimeOffset(), 381);
        EXPECT_EQ(count("Failed to get server time: ["), failures + 1);
    }
    EXPECT_EQ(count("TimeCheckingRunner: server time: "), 0u) << log();
}

TEST_F(RoutineReportHandlersTest, TheDeviceFactsAreComparedAtOnceAndThenEveryHour)
{
    // Refused, so the stored row never takes the facts and every comparison finds them changed.
    rest.setStanding("PATCH", kDeviceRoute, Rest::text(400, "{}"));
    struct Row {
        int steps;
        size_t updates;
    } rows[] = {{3600, 1}, {3601, 2}};
    // The first comparison comes before step 1 and the next after step 3600. With 3600 steps the
    // stop flag is set on that very step and the second comparison is not made; one step more lets
    // it happen. Requests add up over both rows, so each row counts from the total before it.
    size_t before = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.steps);
        runUntilStep<RoutineHandler>(row.steps, routine("agent_info"));
        const size_t updates = rest.requestsTo("PATCH", kDeviceRoute).size();
        EXPECT_EQ(updates - before, row.updates);
        before = updates;
    }
    EXPECT_EQ(count("AgentInfoRunner: start to run"), 2u);
    EXPECT_EQ(count("AgentInfoRunner: stop to run"), 2u);
    EXPECT_EQ(count("RoutineHandler(agent_info) stop"), 2u);
}

TEST_F(RoutineReportHandlersTest, AnUnknownSubactionEndsAtOnce)
{
    // Far more steps than needed: a single one-second wait in the handler would lower the number
    // and fail the check below.
    stepsLeft = 1000;
    for (const char* subaction : {"", "checking"}) {
        RoutineHandler handler;
        handler.handle(routine(subaction));
    }
    AsyncEvent missing = asyncEvent("routine");
    RoutineHandler handler;
    handler.handle(missing);
    EXPECT_EQ(stepsLeft, 1000) << "nothing waited";
    // Two lines, one from the empty subaction and one from the event without the key, which reads
    // as empty.
    EXPECT_EQ(count("RoutineHandler() stop"), 2u);
    EXPECT_EQ(count("RoutineHandler(checking) stop"), 1u);
}

TEST_F(RoutineReportHandlersTest, TheLogReportBacksOffByDoublingWakeUps)
{
    rest.setStanding("POST", kLogRoute, Rest::text(500, "{}"));
    // Attempts at wake-ups 1, 3, 7 and 15: the fourth comes at the 8th wake-up after the third failure.
    struct Row {
        int steps;
        size_t uploads;
    } rows[] = {{15, 3}, {16, 4}};
    // A wake-up follows its step, and the stop flag is looked at in between. The stop of step 15
    // therefore prevents the attempt due at wake-up 15, leaving those at 1, 3 and 7; with 16 steps
    // it is made. Each run has a new handler and its back-off starts over, or the second row would
    // see fewer attempts.
    size_t before = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.steps);
        // Gives each run something to upload; the entry's content plays no part in the counts.
        ClientLog entry;
        entry.type = 1100;
        ClientLogQueue::instance().pushActivityLog(entry);
        runUntilStep<LogReportHandler>(row.steps, asyncEvent("log_report"));
        const size_t uploads = rest.requestsTo("POST", kLogRoute).size();
        EXPECT_EQ(uploads - before, row.uploads);
        before = uploads;
    }
    EXPECT_EQ(count("Start LogReportHandler"), 2u);
    EXPECT_EQ(count("Stop LogReportHandler"), 2u);
}

TEST_F(RoutineReportHandlersTest, TheBackOffDoublesUpTo2048WakeUpsAndFallsBackAfterASuccess)
{
    DoublingBackoff backoff;
    std::vector<int> gaps;
    for (int failure = 0; failure < 13; ++failure) {
        // Starts at 1 because the call that gets the turn is itself a wake-up; the loop adds the
        // refused ones before it. The gap after n failures is thus 2 to the power of n, up to 2048
        // after the eleventh, and the twelfth failure doesn't raise it.
        int wakeUps = 1;
        while (!backoff.takeTurn()) {
            ++wakeUps;
        }
        gaps.push_back(wakeUps);
        backoff.record(false);
    }
    EXPECT_EQ(gaps, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 2048}));
    // One success is enough to drop from 2048 to a turn at the very next wake-up.
    backoff.record(true);
    EXPECT_TRUE(backoff.takeTurn());
}

TEST_F(RoutineReportHandlersTest, DoneIdsAreSentOnceInOrderAndForgotten)
{
    rest.setStanding("DELETE", kEventRoute, data(Json::Value(Json::objectValue)));
    // Marked out of order, since the request must list them ascending. The run lasts two steps, so
    // a second pass would resend the ids if the first had not forgotten them.
    markDone({5, 3, 9});
    runUntilStep<DoneEventReportHandler>(2, asyncEvent("done_event_report"));
    const auto requests = rest.requestsTo("DELETE", kEventRoute);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(parse(requests[0].body), parse(R"({"event_ids": [3, 5, 9]})"));
    EXPECT_TRUE(doneIds().empty());
    EXPECT_EQ(count("Stop DoneEventReportHandler"), 1u);
}

TEST_F(RoutineReportHandlersTest, ARefusedDoneReportKeepsTheIdsAndIsRetriedAfterTheBackOff)
{
    // The scripted refusal is used up by the first request; the standing answer serves those after
    // it.
    rest.script("DELETE", kEventRoute, {Rest::text(403, R"({"error":"forbidden"})")});
    rest.setStanding("DELETE", kEventRoute, data(Json::Value(Json::objectValue)));
    markDone({3, 5, 9});
    // Step 1 follows the refusal, step 2 only counts, then the retry; step 3 waits with nothing left.
    runUntilStep<DoneEventReportHandler>(2, asyncEvent("done_event_report"));
    EXPECT_EQ(count("Failed to report done events: ["), 1u);
    EXPECT_EQ(doneIds(), (std::set<uint64_t>{3, 5, 9})) << "a refused report forgets nothing";
    // The stop comes with step 2, before the retry is due, so this run made just the refused
    // request.
    EXPECT_EQ(rest.requestsTo("DELETE", kEventRoute).size(), 1u);

    // The ids outlive the handler that failed to report them: a new one sends the same three, and
    // only the accepted report removes them.
    runUntilStep<DoneEventReportHandler>(1, asyncEvent("done_event_report"));
    const auto requests = rest.requestsTo("DELETE", kEventRoute);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(parse(requests[1].body), parse(R"({"event_ids": [3, 5, 9]})"));
    EXPECT_TRUE(doneIds().empty());
}

} // namespace
