// Backup-now requests and the console requests that only log, over the control fixture's stores and event lists.
#include <gtest/gtest.h>

#include <string>

#include "event-handlers/backup_now_async_handler.h"
#include "event-handlers/console_request_handlers.h"
#include "perenna-client/protocol/errors.h"
#include "support/control_fixture.h"

namespace {

using palisor::testing::dailyAt;
using palisor::testing::planTask;

class BackupNowHandlerTest : public palisor::testing::ControlFixture {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        storeConnection();
    }
    // The id 12 is what the log prints in the second parentheses, as in "AsyncWorker (4) (12)";
    // the first holds the worker id.
    static AsyncEvent event(const char* type)
    {
        AsyncEvent value;
        value.id = 12;
        value.type = type;
        return value;
    }
    // Calls the handler on the test's own thread, so an exception it raises reaches EXPECT_THROW
    // directly instead of ending in a worker loop.
    static void runBackupNow()
    {
        BackupNowAsyncHandler handler;
        handler.setWorkerId(4);
        handler.handle(event("backup_now_async"));
    }
    static bool anyEventQueued()
    {
        BackupRestoreEvent next;
        return BackupRestoreEventList::getInstance().peekNextEvent(next);
    }
};

TEST_F(BackupNowHandlerTest, BeforeThePlanIsSynchronisedTheRequestWaitsUnlessTheVersionsCannotMeet)
{
    // The plan is cached but not marked as synchronised, and that mark is what the request waits
    // for. RetryEventLater hands the event back for a later try.
    cachePlan({planTask("task-1", dailyAt(2, 0))});
    EXPECT_THROW(runBackupNow(), Vyre::Agent::RetryEventLater);
    EXPECT_NE(log().find("backup plan not synced yet, retry backup now later"), std::string::npos);
    EXPECT_NE(log().find("AsyncWorker (4) (12): BackupNowAsyncHandler"), std::string::npos);
    // Under both codes the handler returns normally instead of throwing. Waiting for a plan that
    // cannot arrive would repeat the request without end.
    for (int code : {6, 7}) {
        SCOPED_TRACE(code);
        Json::Value detail;
        detail["error"]["code"] = code;
        BackupDataManager::getInstance().setStatusDetail(detail);
        EXPECT_TRUE(BackupNowAsyncHandler::isVersionIncompatible());
        EXPECT_NO_THROW(runBackupNow()) << "dropped: the plan cannot be synchronised";
    }
    EXPECT_NE(log().find("agent and backup server version incompatible, skip backup now"), std::string::npos);
    Json::Value other;
    // An error code alone is not enough to count as incompatible: 16 must leave the answer false.
    // The last check then covers the run that threw and the two that were dropped.
    other["error"]["code"] = 16;
    BackupDataManager::getInstance().setStatusDetail(other);
    EXPECT_FALSE(BackupNowAsyncHandler::isVersionIncompatible());
    EXPECT_FALSE(anyEventQueued());
}

TEST_F(BackupNowHandlerTest, ASynchronisedPlanQueuesOneManualBackupPerTask)
{
    // Here the plan counts as synchronised but none has been cached yet, so the request ends with
    // a log line and is not retried.
    BackupDataManager::getInstance().setTaskUpdated(true);
    runBackupNow();
    EXPECT_NE(log().find("attempt to backup now but get no plan"), std::string::npos);
    EXPECT_FALSE(anyEventQueued());

    // The third task has an empty schedule and still gets its backup, because a request made by
    // hand does not depend on the schedule.
    cachePlan({planTask("task-1", dailyAt(2, 0)), planTask("task-2", dailyAt(3, 0)), planTask("task-3", "")});
    runBackupNow();
    for (const char* task : {"task-1", "task-2", "task-3"}) {
        EXPECT_TRUE(BackupRestoreEventList::getInstance().hasBackupEvent(task)) << task;
    }
    const auto rows = storedEvents();
    // The count of three rules out a second event for a task, which the lookup by task above would
    // not notice.
    ASSERT_EQ(rows.size(), 3u);
    for (const BackupRestoreEvent& row : rows) {
        EXPECT_EQ(row.trigger_type, 0);
        EXPECT_EQ(row.trigger_event, 0);
    }
}

TEST_F(BackupNowHandlerTest, TimezoneAndHealthCheckRequestsOnlyLog)
{
    // Both events carry the id 12, so the different worker ids 1 and 2 are what ties each log line
    // to its handler.
    UpdateTimezoneHandler timezone;
    timezone.setWorkerId(1);
    timezone.handle(event("update_timezone"));
    HealthCheckHandler health;
    health.setWorkerId(2);
    health.handle(event("health_check"));
    const std::string text = log();
    EXPECT_NE(text.find("AsyncWorker (1) (12): UpdateTimezoneHandler"), std::string::npos) << text;
    EXPECT_NE(text.find("AsyncWorker (2) (12): HealthCheckHandler"), std::string::npos);
    EXPECT_NE(text.find("AsyncWorker: HealthCheckHandler end"), std::string::npos);
    EXPECT_FALSE(anyEventQueued());
    EXPECT_TRUE(activityLogs.empty());
}

} // namespace
