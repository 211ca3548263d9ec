// The schedule trigger over the real plan cache, next-backup record and event list, its one-second passes run on
// the test's thread through a sleep hook that moves the fixed wall clock instead of waiting.
#include "threads/schedule_task_backup_trigger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "perenna-client/cache/cache_keys.h"
#include "records/json_text.h"
#include "support/control_fixture.h"
#include "support/simulated_passes.h"
#include "utility/control_utility.h"

namespace {

using palisor::testing::countOf;
using palisor::testing::planTask;
using palisor::testing::SimulatedPasses;
using palisor::testing::utc;

class ScheduleTriggerTest : public palisor::testing::ControlFixture {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        storeConnection();
    }
    void TearDown() override
    {
        BackupDataManager::getInstance().setStopRequested(false, 0);
        ControlFixture::TearDown();
    }

    void setNextBackups(const std::vector<std::pair<std::string, int64_t>>& times)
    {
        Json::Value record(Json::objectValue);
        for (const auto& [uuid, time] : times) {
            record[uuid]["next_backup_time"] = static_cast<Json::Int64>(time);
            record[uuid]["next_backup_time_offset"] = 0;
        }
        kv->set(CacheKey::TaskNextBackupInfo, jsonToString(record));
    }
    static std::vector<std::string> queuedTasks()
    {
        std::vector<std::string> uuids;
        for (const BackupRestoreEvent& event : storedEvents()) {
            EXPECT_EQ(event.trigger_type, 1);
            EXPECT_FALSE(event.is_miss_scheduled);
            uuids.push_back(event.task_uuid);
        }
        std::sort(uuids.begin(), uuids.end());
        return uuids;
    }
    // Runs the thread body until the clock reaches `stopAt`, calling `step` with the clock at every sleep.
    static void runUntil(int64_t stopAt, const std::function<void(int64_t)>& step = {})
    {
        SimulatedPasses passes([&](uint32_t) {
            const int64_t now = orvik::threads::wallClockSeconds();
            if (step) {
                step(now);
            }
            if (now >= stopAt) {
                BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
            }
        });
        ScheduleTaskBackupTrigger().run();
    }
};

TEST_F(ScheduleTriggerTest, TaskDueThisSecondIsFoundAndOneDueNextSecondIsNot)
{
    DueTaskList due;
    EXPECT_EQ(findNeedTriggeredSchedTask(due), 0) << "no plan";
    EXPECT_TRUE(due.empty());

    cachePlan({planTask("t-now", "{}"), planTask("t-next", "{}"), planTask("t-unknown", "{}")});
    setNextBackups({{"t-now", kNow}, {"t-next", kNow + 1}});
    ASSERT_EQ(findNeedTriggeredSchedTask(due), 0);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first.uuid, "t-now");
    EXPECT_EQ(due[0].second, 1);

    kv->set(CacheKey::TaskNextBackupInfo, "{broken");
    due.clear();
    EXPECT_EQ(findNeedTriggeredSchedTask(due), -1);
    EXPECT_TRUE(due.empty());
    EXPECT_TRUE(capturedLog.contains("findNeedTriggeredSchedTask() getNextBackupInfo failed")) << log();
}

TEST_F(ScheduleTriggerTest, TasksDueInAMinuteAreQueuedAtTheNextWholeMinuteOnce)
{
    cachePlan({planTask("t-a", palisor::testing::dailyAt(8, 0)), planTask("t-b", palisor::testing::dailyAt(8, 0)),
               planTask("t-unknown", palisor::testing::dailyAt(8, 0))});
    setNextBackups({{"t-a", kNow + 30}, {"t-b", kNow + 30}});
    std::vector<std::string> queuedAtMinute;
    runUntil(kNow + 125, [&](int64_t now) {
        // A step runs inside the sleep that opens a pass: at +60 the passes up to +59 are done.
        if (now == kNow + 60) {
            EXPECT_TRUE(storedEvents().empty()) << "the check runs once a minute";
        }
        if (now == kNow + 61) {
            queuedAtMinute = queuedTasks();
        }
    });
    EXPECT_EQ(queuedAtMinute, (std::vector<std::string>{"t-a", "t-b"}));
    EXPECT_EQ(queuedTasks(), (std::vector<std::string>{"t-a", "t-b"}));
    EXPECT_EQ(countOf(log(), "triggered trigger_type: 1"), 2u) << log();
    EXPECT_TRUE(capturedLog.contains("Task 't-a' triggered trigger_type: 1"));
    EXPECT_TRUE(capturedLog.contains("ScheduleTaskBackupTrigger: start to run"));
    EXPECT_TRUE(capturedLog.contains("ScheduleTaskBackupTrigger: stop"));
    Json::Value record;
    ASSERT_EQ(ControlUtility::getNextBackupInfo(record), 0);
    EXPECT_EQ(record["t-a"]["next_backup_time"].asInt64(), utc(2027, 1, 16, 8, 0)) << "moved on by the trigger";
}

TEST_F(ScheduleTriggerTest, PlanThatComesBackMidMinuteIsCheckedOnItsFirstPass)
{
    // Checked at +1, when nothing is due yet; the plan goes at +10 and comes back at +20.
    const BackupPlan plan = cachePlan({planTask("t-a", palisor::testing::dailyAt(8, 0))});
    setNextBackups({{"t-a", kNow + 5}});
    std::vector<std::string> queuedAfterReturn;
    runUntil(kNow + 30, [&](int64_t now) {
        if (now == kNow + 10) {
            BackupDataManager::getInstance().reset();
        }
        if (now == kNow + 20) {
            BackupDataManager::getInstance().updateBackupPlan(plan);
        }
        if (now == kNow + 19) {
            EXPECT_TRUE(storedEvents().empty());
        }
        if (now == kNow + 22) {
            queuedAfterReturn = queuedTasks();
        }
    });
    EXPECT_EQ(queuedAfterReturn, std::vector<std::string>{"t-a"});
}

TEST_F(ScheduleTriggerTest, UnreadableRecordLogsBothErrorsOncePerMinuteAndQueuesNothing)
{
    cachePlan({planTask("t-a", palisor::testing::dailyAt(8, 0))});
    kv->set(CacheKey::TaskNextBackupInfo, "{broken");
    runUntil(kNow + 61);
    EXPECT_EQ(countOf(log(), "findNeedTriggeredSchedTask() getNextBackupInfo failed"), 2u) << log();
    EXPECT_EQ(countOf(log(), "ScheduleTaskBackupTrigger findNeedTriggerSchedTask error"), 2u);
    EXPECT_TRUE(storedEvents().empty());
}

TEST_F(ScheduleTriggerTest, StopRequestedEndsTheThreadAfterItsSleep)
{
    cachePlan({planTask("t-a", palisor::testing::dailyAt(8, 0))});
    setNextBackups({{"t-a", kNow}});
    BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    int passes = 0;
    SimulatedPasses counted([&](uint32_t) { ++passes; });
    ScheduleTaskBackupTrigger().run();
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(storedEvents().empty());
    EXPECT_TRUE(capturedLog.contains("ScheduleTaskBackupTrigger: stop"));
}

} // namespace
