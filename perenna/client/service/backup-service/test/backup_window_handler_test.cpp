// The backup-window loop on the fixed wall clock and the hooked wait clock: each minute's wait returns at once and
// the test decides after how many passes the service stops. Pause reports go to the management service's REST
// stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "event-handlers/backup_window_handler.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "support/handler_fixture.h"

namespace {

using palisor::testing::utc;

constexpr const char* kPauseRoute = "/agent-backup/v1/backup/pause";
constexpr uint32_t kMinuteMicroseconds = 60u * 1000u * 1000u;
constexpr int kHoursPerWeek = 168;

// Minute waits seen; the stop flag is set once the chosen number of passes has run.
std::atomic<int> passesLeft{0};
std::atomic<int> minuteWaits{0};
void countMinuteWaits(uint32_t microseconds)
{
    if (microseconds == kMinuteMicroseconds) {
        ++minuteWaits;
    }
    if (microseconds == kMinuteMicroseconds && passesLeft-- <= 0) {
        BackupDataManager::getInstance().setStopRequested(true, 1);
    }
}

// Every hour closed but `open`, or every hour open but `closed`.
std::string windowWith(int hour, bool open)
{
    std::string mask(kHoursPerWeek, open ? '0' : '1');
    mask[static_cast<size_t>(hour)] = open ? '1' : '0';
    return mask;
}

class BackupWindowHandlerTest : public palisor::testing::HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kSundayLate)));
        previousHook = orvik::setSleepHook(countMinuteWaits);
        ClientLogService::getInstance().setLogCallback([this](const ClientLog& entry) {
            announced.push_back(entry);
            return 0;
        });
        rest.setStanding("POST", kPauseRoute, data(Json::Value(Json::objectValue)));
    }
    void TearDown() override
    {
        orvik::setSleepHook(previousHook);
        HandlerFixture::TearDown();
    }

    void cacheWindowPlan(const std::string& window, bool controllerZone, int offset)
    {
        BackupPlan plan = cachePlan({palisor::testing::planTask("task-1", palisor::testing::dailyAt(2, 0))}, window);
        plan.use_controller_timezone = controllerZone;
        plan.time_offset = offset;
        BackupDataManager::getInstance().updateBackupPlan(plan);
    }
    void runPasses(int passes)
    {
        passesLeft = passes;
        BackupWindowHandler handler;
        handler.handle(asyncEvent("backup_window"));
        BackupDataManager::getInstance().setStopRequested(false, 0);
    }
    BackupRestoreEvent queueBackup(uint32_t nextRetryTime = 0)
    {
        BackupPlan plan;
        BackupDataManager::getInstance().getBackupPlan(plan);
        BackupRestoreEvent event;
        event.event_type = EVENT_TYPE_BACKUP;
        event.task_uuid = "task-1";
        // Started by the server, as backups that a window holds back are.
        event.running_task_id = 900;
        event.plan = plan;
        event.next_retry_time = nextRetryTime;
        BackupRestoreEventList::getInstance().addEvent(event);
        return event;
    }
    // A backup event of the plan taken by the worker: it runs.
    BackupRestoreEvent startBackup()
    {
        queueBackup();
        BackupRestoreEvent running;
        EXPECT_TRUE(BackupRestoreEventList::getInstance().popNextEvent(running));
        return running;
    }
    std::vector<Json::Value> pauseReports() const
    {
        std::vector<Json::Value> bodies;
        for (const auto& request : rest.requestsTo("POST", kPauseRoute)) {
            bodies.push_back(parse(request.body));
        }
        return bodies;
    }
    static Json::Value pauseBody(bool paused)
    {
        Json::Value body;
        body["device_id"] = 7;
        body["paused"] = paused;
        return body;
    }
    static bool outOfWindow() { return BackupDataManager::getInstance().isOutOfBackupWindow(); }

    // Sunday 2027-01-17 23:30 UTC.
    const int64_t kSundayLate = utc(2027, 1, 17, 23, 30);
    orvik::SleepHook previousHook = nullptr;
    std::vector<ClientLog> announced;
};

TEST_F(BackupWindowHandlerTest, TheHourOfTheWeekIsTakenInThePlansZoneOrTheAgents)
{
    const palisor::testing::ScopedTimeZone utcZone("UTC");
    struct Row {
        const char* name;
        bool controllerZone;
        int hourOfWeek; // where the plan's window decides
    } rows[] = {
        {"controller zone an hour east: Monday 00", true, 24},
        {"the agent's own zone: Sunday 23", false, 23},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cacheWindowPlan(windowWith(row.hourOfWeek, true), row.controllerZone, 3600);
        runPasses(1);
        EXPECT_FALSE(outOfWindow());
        cacheWindowPlan(windowWith(row.hourOfWeek, false), row.controllerZone, 3600);
        runPasses(1);
        EXPECT_TRUE(outOfWindow());
    }
    EXPECT_TRUE(pauseReports().empty()) << "nothing runs and nothing is paused: nothing to report";
    EXPECT_NE(log().find("Stop BackupWindowHandler"), std::string::npos);
}

// A backup whose finish report went to the server is over, though the report may go again: nothing is paused.
TEST_F(BackupWindowHandlerTest, ARunningBackupOutsideTheWindowIsCancelledAndReportedEveryPassUnlessItsFinishWent)
{
    // The rows in this order: the first leaves nothing to tell apart from the second's reports.
    for (const bool finishSent : {true, false}) {
        SCOPED_TRACE(finishSent ? "the finish report went" : "backing up");
        cacheWindowPlan(windowWith(24, false), true, 3600);
        const BackupRestoreEvent running = startBackup();
        if (finishSent) {
            BackupRestoreEventList::getInstance().setRunningFinishSent(running.id, parse(R"({"client_status":2})"));
        }
        runPasses(2);

        EXPECT_TRUE(outOfWindow());
        if (finishSent) {
            EXPECT_TRUE(pauseReports().empty());
            EXPECT_TRUE(announced.empty());
        } else {
            EXPECT_EQ(pauseReports(), (std::vector<Json::Value>{pauseBody(true), pauseBody(true)}));
            ASSERT_EQ(announced.size(), 2u);
            EXPECT_EQ(announced[0].type, 1145);
            EXPECT_EQ(announced[0].body["task_uuid"].asString(), "task-1");
            EXPECT_EQ(announced[0].body["task"].asString(), "Nightly");
        }
        BackupRestoreEventList::getInstance().clearAllEvents();
    }
}

TEST_F(BackupWindowHandlerTest, ReopeningFreesThePausedBackupOnce)
{
    cacheWindowPlan(windowWith(24, true), true, 3600);
    runPasses(1);
    EXPECT_TRUE(pauseReports().empty()) << "no paused event: nothing reported";

    const BackupRestoreEvent paused = queueBackup(kEventPausedRetryTime);
    runPasses(2);
    EXPECT_FALSE(outOfWindow());
    BackupRestoreEvent next;
    ASSERT_TRUE(BackupRestoreEventList::getInstance().peekNextEvent(next));
    EXPECT_EQ(next.id, paused.id);
    EXPECT_EQ(next.next_retry_time, 0u);
    EXPECT_EQ(pauseReports(), std::vector<Json::Value>{pauseBody(false)}) << "the second pass finds nothing paused";
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].type, 1133);
    EXPECT_EQ(announced[0].body["task"].asString(), "Nightly");
}

// A failed pause report is logged and the loop goes on; one that the service's stop ended is no failure.
TEST_F(BackupWindowHandlerTest, AFailedPauseReportIsLoggedAndTheLoopGoesOn)
{
    rest.setStanding("POST", kPauseRoute, Rest::text(400, R"({"error":"bad"})"));
    cacheWindowPlan(windowWith(24, false), true, 3600);
    startBackup();
    runPasses(2);
    EXPECT_TRUE(outOfWindow());
    const std::string text = log();
    const std::string line = "Failed to notfiy OVX server info: [";
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_NE(text.find(line), text.rfind(line)) << "both passes reported";

    std::atomic<bool> end{false};
    connectApi(rest.caFile(), &end);
    rest.holdRoute("POST", kPauseRoute);
    const size_t logBefore = log().size();
    const size_t requestsBefore = rest.requests().size();
    std::thread stop([&] {
        rest.waitForRequests(requestsBefore + 1);
        end = true;
    });
    runPasses(1);
    stop.join();
    rest.releaseRoute("POST", kPauseRoute);
    const std::string added = log().substr(logBefore);
    EXPECT_EQ(added.find("[ERROR]"), std::string::npos) << added;
    EXPECT_NE(added.find("the service's stop ended the request"), std::string::npos) << added;
}

TEST_F(BackupWindowHandlerTest, AStopRaisedBeforeTheLoopStartsEndsItWithoutAWait)
{
    cacheWindowPlan(windowWith(0, true), true, 0);
    minuteWaits = 0;
    passesLeft = 5;
    BackupDataManager::getInstance().setStopRequested(true, 1);
    BackupWindowHandler handler;
    handler.handle(asyncEvent("backup_window"));
    BackupDataManager::getInstance().setStopRequested(false, 0);
    EXPECT_EQ(minuteWaits, 0);
    EXPECT_TRUE(pauseReports().empty());
}

TEST_F(BackupWindowHandlerTest, WithoutAPlanTheFlagIsLeftAlone)
{
    BackupDataManager::getInstance().setOutOfBackupWindow(true);
    runPasses(3);
    EXPECT_TRUE(outOfWindow());
    EXPECT_TRUE(pauseReports().empty());
}

} // namespace
