// Next backup times, backup triggers and the agent's state over real SQLite stores, on a fixed wall clock.
#include "utility/control_utility.h"

#include <gtest/gtest.h>

#include "orvik/exception/exception_base.h"
#include "perenna-client/cache/cache_keys.h"
#include "records/json_text.h"
#include "state/connection_state.h"
#include "support/control_fixture.h"

namespace {

using palisor::testing::dailyAt;
using palisor::testing::planTask;
using palisor::testing::utc;

constexpr const char* kEventEveryDay =
    R"({"schedule_setting_type": 2, "event": {"interval": 1, "unit": 2, "types": [3]}})";

class ControlUtilityTest : public palisor::testing::ControlFixture {};

TEST_F(ControlUtilityTest, EarliestTaskGivesTheAgentWideTimeWithItsOffset)
{
    const int64_t nine = utc(2027, 1, 15, 9, 0);
    const int64_t ten = utc(2027, 1, 15, 10, 0);
    const BackupPlan plan = cachePlan({planTask("t-10", dailyAt(10, 0)), planTask("t-09", dailyAt(9, 0))});
    Json::Value seeded;
    seeded["t-09"]["next_backup_time"] = static_cast<Json::Int64>(nine);
    seeded["t-09"]["next_backup_time_offset"] = 3600;
    kv->set(CacheKey::TaskNextBackupInfo, jsonToString(seeded));

    ASSERT_EQ(ControlUtility::updateNextBackupTime(plan, plan.tasks.at("t-10")), 0);

    Json::Value record;
    ASSERT_EQ(ControlUtility::getNextBackupInfo(record), 0);
    EXPECT_EQ(record["t-10"]["next_backup_time"].asInt64(), ten);
    EXPECT_EQ(record["t-10"]["next_backup_time_offset"].asInt(), 0);
    EXPECT_EQ(record["t-09"]["next_backup_time"].asInt64(), nine);
    uint32_t time = 0;
    int offset = 0;
    BackupDataManager::getInstance().getNextBackupTime(time, offset);
    EXPECT_EQ(time, nine);
    EXPECT_EQ(offset, 3600);
    EXPECT_EQ(kvText(CacheKey::ServerNextBackupTime), std::to_string(nine));
    EXPECT_EQ(kvText(CacheKey::NextBackupTimeOffset), "3600");
}

TEST_F(ControlUtilityTest, UpdateRefusesAnInvalidScheduleAndIgnoresOtherKinds)
{
    const BackupPlan plan = cachePlan({planTask("bad", "{not json"), planTask("event", kEventEveryDay)});
    EXPECT_EQ(ControlUtility::updateNextBackupTime(plan, plan.tasks.at("bad")), -1);
    EXPECT_TRUE(capturedLog.contains("failed to parse schedule content [{not json]")) << log();
    EXPECT_EQ(ControlUtility::updateNextBackupTime(plan, plan.tasks.at("event")), 0);
    EXPECT_EQ(kvText(CacheKey::TaskNextBackupInfo), "");

    kv->set(CacheKey::TaskNextBackupInfo, "{broken");
    Json::Value record = "kept";
    EXPECT_EQ(ControlUtility::getNextBackupInfo(record), -1);
    EXPECT_EQ(record, "kept");
}

TEST_F(ControlUtilityTest, RefreshWithoutTimeTasksLeavesAnEmptyRecordAndZeroTimes)
{
    cachePlan({planTask("event", kEventEveryDay)});
    kv->set(CacheKey::TaskNextBackupInfo, R"({"gone":{"next_backup_time":5,"next_backup_time_offset":0}})");
    BackupDataManager::getInstance().setNextBackupTime(5, 0);

    ASSERT_EQ(ControlUtility::refreshNextBackupTime(false), 0);
    EXPECT_EQ(kvText(CacheKey::TaskNextBackupInfo), "{}");
    EXPECT_EQ(kvText(CacheKey::ServerNextBackupTime), "0");
    EXPECT_EQ(kvText(CacheKey::NextBackupTimeOffset), "0");
    uint32_t time = 1;
    int offset = 1;
    BackupDataManager::getInstance().getNextBackupTime(time, offset);
    EXPECT_EQ(time, 0u);
}

TEST_F(ControlUtilityTest, RefreshComputesNewTasksAndForceRecomputesKnownOnes)
{
    cachePlan({planTask("t-10", dailyAt(10, 0))});
    kv->set(CacheKey::TaskNextBackupInfo, R"({"t-10":{"next_backup_time":5,"next_backup_time_offset":0}})");
    ASSERT_EQ(ControlUtility::refreshNextBackupTime(false), 0);
    Json::Value record;
    ControlUtility::getNextBackupInfo(record);
    EXPECT_EQ(record["t-10"]["next_backup_time"].asInt64(), 5) << "known task kept without force";

    ASSERT_EQ(ControlUtility::refreshNextBackupTime(true), 0);
    ControlUtility::getNextBackupInfo(record);
    EXPECT_EQ(record["t-10"]["next_backup_time"].asInt64(), utc(2027, 1, 15, 10, 0));
}

TEST_F(ControlUtilityTest, MissedScheduleCheckLooksAtTheMinuteStartOfTheStoredTime)
{
    storeConnection();
    const int64_t due = utc(2027, 1, 15, 10, 0, 30);
    cachePlan({planTask("t-a", dailyAt(10, 0))});
    struct Case {
        int64_t now;
        bool replayed;
    };
    // 09:59:50 is before the minute start: nothing examined; at 10:00:10 the task due at 10:00:30 is not yet due.
    const Case cases[] = {
        {utc(2027, 1, 15, 9, 59, 50), false},
        {utc(2027, 1, 15, 10, 0, 10), false},
        {utc(2027, 1, 15, 10, 0, 40), true},
    };
    for (const Case& c : cases) {
        BackupRestoreEventList::getInstance().clearAllEvents();
        Json::Value record;
        record["t-a"]["next_backup_time"] = static_cast<Json::Int64>(due);
        record["t-a"]["next_backup_time_offset"] = 0;
        kv->set(CacheKey::TaskNextBackupInfo, jsonToString(record));
        BackupDataManager::getInstance().setNextBackupTime(static_cast<uint32_t>(due), 0);
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(c.now)));

        ControlUtility::checkMissSchedule();

        const std::vector<BackupRestoreEvent> rows = storedEvents();
        ASSERT_EQ(rows.size(), c.replayed ? 1u : 0u) << c.now;
        if (c.replayed) {
            EXPECT_EQ(rows[0].task_uuid, "t-a");
            EXPECT_EQ(rows[0].trigger_type, ControlUtility::kTriggerSchedule);
            EXPECT_TRUE(rows[0].is_miss_scheduled);
            EXPECT_EQ(rows[0].main_account_id, "account-1");
        }
    }
}

TEST_F(ControlUtilityTest, QueuedTaskGetsActivityLogAndNoSecondEventButMovesOn)
{
    storeConnection();
    const BackupPlan plan = cachePlan({planTask("t-10", dailyAt(10, 0))});
    ControlUtility::triggerBackupTask(plan.tasks.at("t-10"), ControlUtility::kTriggerManual, 0, false);
    ASSERT_EQ(storedEvents().size(), 1u);
    EXPECT_TRUE(activityLogs.empty());

    orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(utc(2027, 1, 15, 10, 30))));
    ControlUtility::triggerBackupTask(plan.tasks.at("t-10"), ControlUtility::kTriggerManual, 0, false);
    EXPECT_EQ(storedEvents().size(), 1u);
    EXPECT_EQ(activityLogs, std::vector<int32_t>{1137});
    Json::Value record;
    ControlUtility::getNextBackupInfo(record);
    EXPECT_EQ(record["t-10"]["next_backup_time"].asInt64(), utc(2027, 1, 16, 10, 0));
}

// A backup that waits to resume: a backup now takes it up, a schedule leaves it waiting.
TEST_F(ControlUtilityTest, OnlyABackupNowTakesUpTheTasksWaitingBackup)
{
    storeConnection();
    const BackupPlan plan = cachePlan({planTask("t-10", dailyAt(10, 0))});
    ControlUtility::triggerBackupTask(plan.tasks.at("t-10"), ControlUtility::kTriggerManual, 0, false);
    BackupRestoreEventList& events = BackupRestoreEventList::getInstance();
    events.setRetryIntervalLong(900);
    BackupRestoreEvent event;
    ASSERT_TRUE(events.popNextEvent(event));
    events.returnEvent(event, ABORT_REASON_RESUME);

    ControlUtility::triggerBackupTask(plan.tasks.at("t-10"), ControlUtility::kTriggerSchedule, 0, false);
    EXPECT_FALSE(events.popNextEvent(event));
    ControlUtility::triggerBackupTask(plan.tasks.at("t-10"), ControlUtility::kTriggerManual, 0, false);
    ASSERT_TRUE(events.popNextEvent(event));
    EXPECT_EQ(event.task_uuid, "t-10");
    EXPECT_EQ(storedEvents().size(), 1u) << "no second event";
    events.setRetryIntervalLong(0);
}

TEST_F(ControlUtilityTest, TriggerOutsideTheWindowQueuesAWaitingEvent)
{
    storeConnection();
    const BackupPlan plan = cachePlan({planTask("t-10", dailyAt(10, 0))}, std::string(168, '0'));
    ControlUtility::triggerBackupTask(plan.tasks.at("t-10"), ControlUtility::kTriggerManual, 0, false);
    const std::vector<BackupRestoreEvent> rows = storedEvents();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].running_task_status, 2);
    EXPECT_EQ(rows[0].next_retry_time, 0xFFFFFFFFu);
    EXPECT_EQ(rows[0].plan.uuid, "plan-1");
}

TEST_F(ControlUtilityTest, TriggerWithoutConnectionOrPlanQueuesNothing)
{
    BackupPlanTask task = planTask("t-10", dailyAt(10, 0));
    ControlUtility::triggerBackupTask(task, ControlUtility::kTriggerManual, 0, false);
    EXPECT_TRUE(capturedLog.contains("get backup plan error")) << log();
    cachePlan({task});
    ControlUtility::triggerBackupTask(task, ControlUtility::kTriggerManual, 0, false);
    EXPECT_TRUE(capturedLog.contains("Failed to get connection")) << log();
    EXPECT_TRUE(storedEvents().empty());
}

TEST_F(ControlUtilityTest, StartupEventHonoursTheIntervalSinceTheLastBackup)
{
    storeConnection();
    cachePlan({planTask("ev", kEventEveryDay), planTask("time", dailyAt(10, 0))});
    struct Case {
        uint64_t lastBackup;
        size_t triggered;
    };
    const Case cases[] = {
        {static_cast<uint64_t>(kNow - kDay + 1), 0},
        {static_cast<uint64_t>(kNow - kDay), 1},
        {0, 1},
    };
    for (const Case& c : cases) {
        BackupRestoreEventList::getInstance().clearAllEvents();
        BackupDataManager::getInstance().setLastBackupResult({c.lastBackup, 0});
        std::vector<BackupPlanTask> tasks;
        ASSERT_EQ(ControlUtility::collectSystemEventTasks(ControlUtility::kSystemEventDeviceStartup, tasks), 0);
        EXPECT_EQ(tasks.size(), c.triggered) << c.lastBackup;
        ASSERT_EQ(ControlUtility::triggerSystemEventTasks(ControlUtility::kSystemEventDeviceStartup), 0);
        const std::vector<BackupRestoreEvent> rows = storedEvents();
        ASSERT_EQ(rows.size(), c.triggered);
        if (c.triggered == 1) {
            EXPECT_EQ(rows[0].task_uuid, "ev");
            EXPECT_EQ(rows[0].trigger_type, ControlUtility::kTriggerSystemEvent);
            EXPECT_EQ(rows[0].trigger_event, 3);
        }
    }
    std::vector<BackupPlanTask> other;
    ControlUtility::collectSystemEventTasks(4, other);
    EXPECT_TRUE(other.empty());
}

TEST_F(ControlUtilityTest, StandingEventsAreQueuedAndTheStatusIsIdle)
{
    ControlUtility::queueStandingAsyncEvents();
    int code = 0;
    Json::Value detail = "x";
    BackupDataManager::getInstance().getStatus(code, detail);
    EXPECT_EQ(code, 0x2000);
    EXPECT_TRUE(detail.isNull());
    std::vector<std::string> types;
    AsyncEvent event;
    while (AsyncEventList::getInstance().popEvent(event)) {
        types.push_back(event.type + (event.content.isNull() ? "" : ":" + event.content["subaction"].asString()));
        AsyncEventList::getInstance().removeEvent(event.id);
    }
    EXPECT_EQ(types,
              (std::vector<std::string>{"log_report", "done_event_report", "get_running_task_result", "long_poll",
                                        "backup_window", "routine:agent_info", "routine:time_checking"}));
}

TEST_F(ControlUtilityTest, CleanLocalConnectionStopsAtTheFailingStepAndStillResetsMemory)
{
    struct Case {
        const char* failingKey;
        bool credential;
        const char* clearedKey;
        const char* keptKey;
    };
    const Case cases[] = {
        {"connection", false, nullptr, "backed_up"},
        {"backed_up", false, nullptr, "device_uuid"},
        {"bandwidth", false, "backed_up", "device_uuid"},
        {"device_uuid", false, "bandwidth", nullptr},
        {"id", true, "device_uuid", nullptr},
        {nullptr, false, "device_uuid", nullptr},
    };
    for (const Case& c : cases) {
        kv->failingKeys.clear();
        credentials->failingKeys.clear();
        storeConnection();
        for (const char* key : {"backed_up", "bandwidth", "device_uuid"}) {
            kv->set(key, "value");
        }
        CredentialStoreService::instance().set(CacheKey::AccessToken, "token");
        BackupDataManager::getInstance().setNextBackupTime(100, 0);
        ControlUtility::queueStandingAsyncEvents();
        ConnectionState::instance().setDisconnected(false);
        if (c.failingKey != nullptr) {
            (c.credential ? credentials : kv)->failingKeys.insert(c.failingKey);
        }

        EXPECT_EQ(ControlUtility::cleanLocalConnection(), c.failingKey == nullptr ? 0 : -1) << c.failingKey;

        if (c.clearedKey != nullptr) {
            EXPECT_EQ(kvText(c.clearedKey), "") << c.clearedKey;
        }
        if (c.keptKey != nullptr) {
            EXPECT_EQ(kvText(c.keptKey), "value") << c.keptKey;
        }
        std::string token;
        CredentialStoreService::instance().get(CacheKey::AccessToken, token);
        EXPECT_EQ(token.empty(), c.failingKey == nullptr) << c.failingKey;
        uint32_t time = 1;
        int offset = 0;
        BackupDataManager::getInstance().getNextBackupTime(time, offset);
        EXPECT_EQ(time, 0u);
        EXPECT_FALSE(AsyncEventList::getInstance().hasReadyEvent());
        EXPECT_TRUE(ConnectionState::instance().isDisconnected());
    }
    EXPECT_TRUE(capturedLog.contains("Failed to clear config [bandwidth]")) << log();
    EXPECT_TRUE(capturedLog.contains("Failed to clear credential store key: id")) << log();
}

TEST_F(ControlUtilityTest, DownloadLinkOnlyFromShortPlainServerTexts)
{
    struct Case {
        Json::Value params;
        const char* link;
    };
    Json::Value good;
    good["server_version"] = "3.2.1";
    good["model_type"] = "X-100";
    Json::Value noModel;
    noModel["server_version"] = "3.2.1";
    Json::Value unsafe = good;
    unsafe["model_type"] = "evil.example/x?";
    Json::Value wrongType = good;
    wrongType["model_type"] = 5;
    const Case cases[] = {
        {good, "/support/download/X-100?version=3.2.1#utilities"},
        {noModel, nullptr},
        {unsafe, nullptr},
        {wrongType, nullptr},
    };
    for (const Case& c : cases) {
        Json::Value response;
        ControlUtility::addAgentDownloadLink(orvik::exception::Exception(c.params, "version"), response);
        EXPECT_EQ(response["error"]["server_version"], "3.2.1");
        if (c.link != nullptr) {
            const std::string link = response["error"]["installer_url"].asString();
            EXPECT_TRUE(link.size() > std::string(c.link).size() &&
                        link.compare(link.size() - std::string(c.link).size(), std::string::npos, c.link) == 0)
                << link;
            EXPECT_EQ(response["error"]["model_type"], "X-100");
        } else {
            EXPECT_FALSE(response["error"].isMember("installer_url")) << jsonToString(response);
            EXPECT_FALSE(response["error"].isMember("model_type")) << jsonToString(response);
        }
    }
}

TEST_F(ControlUtilityTest, VersionErrorIsLoggedOnceUntilRearmed)
{
    ControlUtility::rearmVersionIncompatibleLog();
    ControlUtility::logVersionIncompatibleOnce();
    ControlUtility::logVersionIncompatibleOnce();
    EXPECT_EQ(activityLogs, std::vector<int32_t>{7155});
    ControlUtility::rearmVersionIncompatibleLog();
    ControlUtility::logVersionIncompatibleOnce();
    EXPECT_EQ(activityLogs, (std::vector<int32_t>{7155, 7155}));
}

TEST(ControlUtilitySplit, SplitsTrimsAndDropsEmptyPieces)
{
    Json::Value array = "old";
    ControlUtility::splitToJsonArray("a, b,,c ", array);
    Json::Value expected(Json::arrayValue);
    expected.append("a");
    expected.append("b");
    expected.append("c");
    EXPECT_EQ(array, expected);
}

} // namespace
