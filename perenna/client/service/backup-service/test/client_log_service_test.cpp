// Client log entries through the one entry point: refused bodies, the local log database (a real SQLite file), the
// upload queue and the system log (a datagram socket at /dev/log in a private mount namespace).
#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "queues/client_log_queue.h"
#include "records/json_text.h"
#include "services/client-log-service.h"
#include "support/dev_log.h"
#include "system-db/log_db.h"

namespace {

std::list<ClientLog> localLogs()
{
    std::list<ClientLog> logs;
    EXPECT_EQ(LogDB::getLogs(logs, 0), 0);
    return logs;
}

std::list<ClientLog> takeRunningTaskQueue()
{
    std::list<ClientLog> logs;
    ClientLogQueue::instance().takeRunningTaskLogs(logs);
    return logs;
}

std::list<ClientLog> takeActivityQueue()
{
    std::list<ClientLog> logs;
    ClientLogQueue::instance().takeActivityLogs(logs);
    return logs;
}

BackupRestoreEvent runningEvent()
{
    BackupRestoreEvent event;
    event.id = 41;
    event.running_task_id = 9001;
    event.task_uuid = "task-uuid-1";
    event.result_uuid = "result-uuid-2";
    return event;
}

class ClientLogServiceTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        ASSERT_EQ(LogDB::initialize(dir / "log.db"), 0);
        takeRunningTaskQueue();
        takeActivityQueue();
    }
    void TearDown() override
    {
        service().setLogCallback(nullptr);
        takeRunningTaskQueue();
        takeActivityQueue();
        LogDB::deinitialize();
    }
    static ClientLogService& service() { return ClientLogService::getInstance(); }
    static void useLogDatabase() { service().setLogCallback(LogDB::insertLog); }
};

TEST_F(ClientLogServiceTest, AnActivityBodyThatIsNeitherNullNorAnObjectIsRefused)
{
    useLogDatabase();
    struct Case {
        Json::Value body;
        int typeNumber;
    };
    Json::Value array(Json::arrayValue);
    array.append(1);
    for (const Case& c : {Case{array, 6}, Case{"text", 4}, Case{7, 1}, Case{true, 5}, Case{2.5, 3}}) {
        SCOPED_TRACE(c.typeNumber);
        EXPECT_EQ(service().insertActivityLog(7016, c.body, true, true), -1);
        EXPECT_TRUE(
            capturedLog.contains("unacceptable body type [" + std::to_string(c.typeNumber) + "] for log type [7016]"))
            << log();
    }
    EXPECT_TRUE(localLogs().empty());
    EXPECT_TRUE(takeActivityQueue().empty());
}

TEST_F(ClientLogServiceTest, AnAnnouncedAndQueuedEntryReachesAFullLocalLogAndTheQueue)
{
    useLogDatabase();
    for (int i = 0; i < 100; ++i) {
        Json::Value body;
        body["n"] = i;
        ASSERT_EQ(service().insertActivityLog(1000 + i, body, false, false), 0) << "not announced: no row";
    }
    EXPECT_TRUE(localLogs().empty());
    for (int i = 0; i < 100; ++i) {
        ClientLog row;
        row.type = 1000 + i;
        row.time = i;
        ASSERT_EQ(LogDB::insertLog(row), 0);
    }
    EXPECT_EQ(service().insertActivityLog(7016, Json::Value(), true, true), 0);
    const std::list<ClientLog> rows = localLogs();
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows.front().type, 7016) << "newest first";
    EXPECT_EQ(rows.back().type, 1001) << "the oldest row gave way";
    EXPECT_TRUE(ClientLogQueue::instance().hasPending());
    const std::list<ClientLog> queued = takeActivityQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued.front().type, 7016);
    EXPECT_TRUE(queued.front().body.isNull());
    EXPECT_GT(queued.front().time, 0);
}

TEST_F(ClientLogServiceTest, WithoutACallbackNothingIsAnnouncedButQueueingWorks)
{
    palisor::testing::runInPrivateMounts({"/dev"}, [] {
        const service_test::DevLog devLog;
        EXPECT_EQ(service().insertActivityLog(1101, Json::Value(Json::objectValue), true, true), 0);
        EXPECT_EQ(service().insertRunningTaskLog(1102, Json::Value(), runningEvent(), true, true), 0);
        EXPECT_TRUE(devLog.quiet());
        EXPECT_TRUE(localLogs().empty());
        EXPECT_EQ(takeActivityQueue().size(), 1u);
        EXPECT_EQ(takeRunningTaskQueue().size(), 1u);
    });
}

TEST_F(ClientLogServiceTest, ARunningTaskEntryCarriesTheEventsMembersAndTheSystemLogTheCallersParameters)
{
    palisor::testing::runInPrivateMounts({"/dev"}, [] {
        const service_test::DevLog devLog;
        useLogDatabase();
        const Json::Value params = parseJson(R"({"id":"caller","task_uuid":7,"volume_name":"/dev/sdb1","keep":1})");
        EXPECT_EQ(service().insertRunningTaskLog(1700000000, 7013, params, runningEvent(), true, true), 0);

        const std::list<ClientLog> queued = takeRunningTaskQueue();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued.front().time, 1700000000);
        EXPECT_EQ(queued.front().type, 7013);
        EXPECT_EQ(jsonToString(queued.front().body),
                  R"({"id":41,"keep":1,"result_uuid":"result-uuid-2","running_task_id":9001,)"
                  R"("task_uuid":"task-uuid-1","volume_name":"/dev/sdb1"})");
        const std::list<ClientLog> rows = localLogs();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(jsonToString(rows.front().body), jsonToString(queued.front().body));

        const std::optional<service_test::DevLog::Line> line = devLog.next();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->text, "Successfully read the data on the volume /dev/sdb1.");
    });
}

} // namespace
