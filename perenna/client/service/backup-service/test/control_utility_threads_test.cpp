// Threads that update the next backup times of different tasks at once lose none of them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/control_fixture.h"
#include "utility/control_utility.h"

namespace {

using palisor::testing::dailyAt;
using palisor::testing::planTask;

class ControlUtilityThreadsTest : public palisor::testing::ControlFixture {};

TEST_F(ControlUtilityThreadsTest, ConcurrentUpdatesOfDifferentTasksAllReachTheRecord)
{
    constexpr int kThreads = 8;
    std::vector<BackupPlanTask> tasks;
    for (int i = 0; i < kThreads; ++i) {
        tasks.push_back(planTask("task-" + std::to_string(i), dailyAt(10 + i, 0)));
    }
    const BackupPlan plan = cachePlan(tasks);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&plan, &tasks, i] {
            for (int round = 0; round < 20; ++round) {
                ControlUtility::updateNextBackupTime(plan, tasks[i]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    Json::Value record;
    ASSERT_EQ(ControlUtility::getNextBackupInfo(record), 0);
    EXPECT_EQ(record.size(), static_cast<Json::ArrayIndex>(kThreads));
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(record["task-" + std::to_string(i)]["next_backup_time"].asInt64(),
                  palisor::testing::utc(2027, 1, 15, 10 + i, 0));
    }
    uint32_t time = 0;
    int offset = 0;
    BackupDataManager::getInstance().getNextBackupTime(time, offset);
    EXPECT_EQ(time, palisor::testing::utc(2027, 1, 15, 10, 0));
}

} // namespace
