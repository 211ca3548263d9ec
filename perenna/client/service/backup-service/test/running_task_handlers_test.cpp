// The running-task list and the running-task result against the management service's REST stand-in, over a real
// system database, the event lists and the key-value store of the control fixture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event-handlers/get_running_task_result_handler.h"
#include "event-handlers/update_running_task_handler.h"
#include "perenna-client/protocol/errors.h"
#include "support/handler_fixture.h"

namespace {

constexpr const char* kRunningTaskRoute = "/agent-backup/v1/agent/running-task";
constexpr const char* kResultRoute = "/agent-backup/v1/agent/running-task/result/";
constexpr const char* kPlanRoute = "/agent-backup/v1/device/7/backup-plan";

// Each test starts with a server that offers one plan, plan-1, holding task-1. Tests then choose
// the running-task list or result, run a handler, and look at the requests made, the event list
// and the gate that isRunningTaskUpdated reports.
class RunningTaskHandlersTest : public palisor::testing::HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        Json::Value plan;
        plan["uuid"] = "plan-1";
        plan["task"].append(parse(R"({"uuid": "task-1"})"));
        plan["task"][0]["sched_content"] = parse(palisor::testing::dailyAt(2, 0));
        Json::Value plans;
        plans["backup_plans"].append(plan);
        rest.setStanding("GET", kPlanRoute, data(plans));
    }

    // Takes the text of the list alone and wraps it as the server would. Being a standing answer,
    // it serves each later pull until it is replaced.
    void answerRunningTasks(const std::string& tasks)
    {
        Json::Value value;
        value["running_tasks"] = parse(tasks);
        rest.setStanding("GET", kRunningTaskRoute, data(value));
    }
    // Every call uses a new handler, so anything remembered between two calls lives outside it.
    // Worker 2 and event 55 are what the log lines are searched for.
    void runUpdate()
    {
        UpdateRunningTaskHandler handler;
        handler.setWorkerId(2);
        handler.handle(asyncEvent("update_running_task", 55));
    }
    // Handles one result event with the given data as the server's answer; without a version uuid
    // the event carries an empty one.
    void runResult(const std::string& answer, const std::string& versionUuid = "")
    {
        rest.setStanding("GET", kResultRoute, data(parse(answer)));
        AsyncEvent event = asyncEvent("get_running_task_result");
        event.version_uuid = versionUuid;
        GetRunningTaskResultHandler handler;
        handler.handle(event);
    }
};

TEST_F(RunningTaskHandlersTest, AnEmptyListWithNoEventsOpensTheGateOncePerConnection)
{
    answerRunningTasks("[]");
    runUpdate();
    // The second pull finds the gate already open, so the line about opening it must not appear
    // twice, although the handler itself ran twice.
    runUpdate();
    EXPECT_EQ(rest.requestsTo("GET", kRunningTaskRoute).at(0).query, "?device_id=7");
    EXPECT_TRUE(rest.requestsTo("GET", kPlanRoute).empty()) << "nothing changed: no plan synchronisation";
    EXPECT_TRUE(BackupDataManager::getInstance().isRunningTaskUpdated());
    EXPECT_EQ(count("UpdateRunningTaskHandler setUpdateRunningTaskEventGuardFinished true"), 1u);
    EXPECT_EQ(count("AsyncWorker (2) (55): UpdateRunningTaskHandler"), 2u);
}

TEST_F(RunningTaskHandlersTest, AnUnknownRunningTaskResynchronisesThePlanBeforeTheEventsFollow)
{
    // The task is unknown because no event carries id 900 yet. Its plan_task_uuid is what ties it
    // to task-1 in the fixture's plan.
    answerRunningTasks(R"([{"id": 900, "type": 1, "status": 1, "version_uuid": "v-9",
        "backup_task": {"trigger_type": 1, "trigger_event": 0, "plan_task_uuid": "task-1"}}])");
    runUpdate();
    EXPECT_EQ(rest.requestsTo("GET", kPlanRoute).size(), 1u);
    // The plan is synchronised inside the same run, under the same worker and event ids, and not
    // as an event queued for later.
    EXPECT_NE(log().find("AsyncWorker (2) (55): UpdateTaskHandler"), std::string::npos) << log();
    EXPECT_TRUE(BackupDataManager::getInstance().isTaskUpdated());
    BackupRestoreEvent next;
    ASSERT_TRUE(BackupRestoreEventList::getInstance().peekNextEvent(next));
    EXPECT_EQ(next.running_task_id, 900u);
    EXPECT_EQ(next.task_uuid, "task-1");
    EXPECT_EQ(next.plan.uuid, "plan-1") << "the event carries the plan fetched just before";
    EXPECT_TRUE(BackupDataManager::getInstance().isRunningTaskUpdated());
}

// A failed pull, and a 2xx answer in the server's place without "running_tasks", cancel nothing and are tried again;
// an empty list is the server saying it has none: the backup of the running task is cancelled. Such a 2xx is logged as
// a warning at the first failure of a run only, its retries quietly; an answer ends the run.
TEST_F(RunningTaskHandlersTest, AFailedPullOrAnAnswerWithoutTheListLeavesEventsAndGateAlone)
{
    BackupRestoreEvent queued;
    queued.event_type = EVENT_TYPE_BACKUP;
    queued.task_uuid = "task-1";
    queued.running_task_id = 900;
    queued.running_task_status = RUNNING_TASK_STATUS_RUNNING;
    BackupRestoreEventList::getInstance().addEvent(queued);
    // Peeking leaves the event in the list, so the status can be read again after every pull.
    const auto statusOfQueued = [] {
        BackupRestoreEvent next;
        EXPECT_TRUE(BackupRestoreEventList::getInstance().peekNextEvent(next));
        return next.running_task_status;
    };
    const std::string withoutList =
        std::string("GET ") + kRunningTaskRoute + R"(: HTTP 200 without "data"."running_tasks" as an array)";
    const struct {
        const char* name;
        Rest::Answer answer;
        // The order of the rows matters. The server error gives no warning and doesn't use up the
        // one for a missing list, so the second row still warns. The third and fourth belong to
        // the run that it began and stay quiet.
        std::string warning; // empty: none
    } failures[] = {
        {"a server error", Rest::text(500, "{}"), ""},
        {"a JSON object of another server", Rest::json(parse(R"({"status": "ok"})")), withoutList},
        {"a list that is no array, a retry", data(parse(R"({"running_tasks": {"id": 900}})")), ""},
        {"OK, a retry", Rest::text(200, "OK"), ""},
    };
    for (const auto& row : failures) {
        SCOPED_TRACE(row.name);
        // The log grows over all rows; remembering its length limits the check to what this pull
        // wrote.
        const size_t logged = log().size();
        rest.setStanding("GET", kRunningTaskRoute, row.answer);
        // Caught by hand and not with EXPECT_THROW, because the exception itself is needed to
        // check that it counts as retryable.
        try {
            runUpdate();
            ADD_FAILURE() << "no failure";
        } catch (const Vyre::Http::Exception& e) {
            EXPECT_TRUE(Vyre::isRetryableError(e)) << e.what();
        }
        EXPECT_EQ(statusOfQueued(), RUNNING_TASK_STATUS_RUNNING);
        EXPECT_FALSE(BackupDataManager::getInstance().isRunningTaskUpdated());
        EXPECT_TRUE(rest.requestsTo("GET", kPlanRoute).empty());
        const std::vector<std::string> warnings = warningLinesAfter(logged);
        ASSERT_EQ(warnings.size(), row.warning.empty() ? 0u : 1u) << log().substr(logged);
        if (!warnings.empty()) {
            EXPECT_NE(warnings[0].find(row.warning), std::string::npos) << warnings[0];
        }
    }

    // The counterpart of the failures: a real but empty list doesn't name task 900, so its event
    // goes from running to canceling and the gate opens.
    answerRunningTasks("[]");
    runUpdate();
    EXPECT_EQ(statusOfQueued(), RUNNING_TASK_STATUS_CANCELING);
    EXPECT_TRUE(BackupDataManager::getInstance().isRunningTaskUpdated());

    const size_t answered = log().size();
    // The same answer as the second row. It would be a quiet retry had the empty list not ended
    // the run, so a new warning proves the reset.
    rest.setStanding("GET", kRunningTaskRoute, failures[1].answer);
    EXPECT_THROW(runUpdate(), Vyre::Http::ResponseError);
    const std::vector<std::string> warnings = warningLinesAfter(answered);
    ASSERT_EQ(warnings.size(), 1u) << "the answer ended the run: " << log().substr(answered);
    EXPECT_NE(warnings[0].find(withoutList), std::string::npos) << warnings[0];
}

// Two outcomes are decided apart. A task result in the answer marks the device as backed up,
// whatever its status; the last backup is read if that result is a finished job of a known action,
// or if there is no task result at all.
TEST_F(RunningTaskHandlersTest, TheResultDecidesWhetherTheLastBackupIsRead)
{
    struct Row {
        const char* name;
        const char* answer;
        bool backedUp;
        bool lastBackupRead;
    } rows[] = {
        {"unknown job action", R"({"running_task_result": {"job_action": 0, "status": 2},
             "backup_result": {"last_backup_status": 2, "last_backup_time": 1800000000}})",
         true, false},
        {"still running", R"({"running_task_result": {"job_action": 1, "status": 1},
             "backup_result": {"last_backup_status": 2, "last_backup_time": 1800000000}})",
         true, false},
        {"finished", R"({"running_task_result": {"job_action": 1, "status": 2},
             "backup_result": {"last_backup_status": 2, "last_backup_time": 1800000000}})",
         true, true},
        {"no task result", R"({"backup_result": {"last_backup_status": 2, "last_backup_time": 1800000000}})", false,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both the data manager and the store outlive a row, so without this a value from an
        // earlier row could pass for this row's result.
        BackupDataManager::getInstance().reset();
        BackupDataManager::getInstance().setLastBackupResult(LastBackupResult{});
        BackupDataManager::getInstance().setTimeOffset(30);
        kv->set("backed_up", "");
        kv->set("last_backup_time", "");
        runResult(row.answer);
        EXPECT_EQ(BackupDataManager::getInstance().isBackedUp(), row.backedUp);
        EXPECT_EQ(kvText("backed_up"), row.backedUp ? "1" : "");
        const LastBackupResult last = BackupDataManager::getInstance().getLastBackupResult();
        // The manager holds the time on the local clock, the server's less the offset: 1800000000
        // - 30 = 1799999970. The store keeps the server's number unchanged.
        EXPECT_EQ(last.time, row.lastBackupRead ? 1800000000u - 30u : 0u);
        EXPECT_EQ(last.status, row.lastBackupRead ? 2 : 0);
        EXPECT_EQ(kvText("last_backup_time"), row.lastBackupRead ? "1800000000" : "");
        // The loop itself doesn't clear this key as it does the other two, so rows that expect it
        // empty have to come before those that write 2.
        EXPECT_EQ(kvText("last_backup_status"), row.lastBackupRead ? "2" : "");
    }
    // Only the row with job action 0 counts as unknown; the missing task result isn't reported as
    // such.
    EXPECT_EQ(count("Found unknown running task "), 1u);
}

TEST_F(RunningTaskHandlersTest, TheVersionUuidJoinsTheQueryOnlyWhenTheEventHasOne)
{
    runResult("{}");
    runResult("{}", "version-3");
    const auto requests = rest.requestsTo("GET", kResultRoute);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].query, "?device_id=7");
    // An empty uuid must leave the parameter out altogether, not send it without a value; the
    // first request's exact query shows that.
    EXPECT_EQ(requests[1].params.count("version_uuid"), 1u);
    EXPECT_EQ(requests[1].params.find("version_uuid")->second, "version-3");
}

// A failed call keeps what the service knows and is passed on, to be tried again: a server error is logged as one
// each time; a JSON object of whatever answers in the server's place, which has no result to give, as a warning at the
// first failure of a run.
TEST_F(RunningTaskHandlersTest, FailedKeyValueWritesAreLoggedAndAFailedCallIsPassedOn)
{
    // The store refuses both writes, yet the result still reaches the data manager: a failed write
    // costs the stored copy and a log line, not the value in memory.
    kv->failingKeys = {"last_backup_time", "last_backup_status"};
    runResult(R"({"backup_result": {"last_backup_status": 4, "last_backup_time": 1700000000}})");
    EXPECT_EQ(BackupDataManager::getInstance().getLastBackupResult().status, 4);
    EXPECT_EQ(count("cannot set last_backup_time to systemdb"), 1u);
    EXPECT_EQ(count("cannot set last_backup_status to systemdb"), 1u);
    kv->failingKeys.clear();

    const std::string withoutData = std::string("GET ") + kResultRoute + R"(: HTTP 200 without "data" as an object)";
    const struct {
        const char* name;
        Rest::Answer answer;
        size_t errors;
        size_t warnings;
    } failures[] = {
        {"a server error", Rest::text(500, "{}"), 2, 0},
        {"a JSON object of another server", Rest::json(parse(R"({"status": "ok"})")), 0, 1},
    };
    for (const auto& row : failures) {
        SCOPED_TRACE(row.name);
        const size_t before = log().size();
        // The count covers the whole log, so the difference from here on is what this row's
        // attempts added.
        const size_t errors = count("Get running task result failed, reason: ");
        rest.setStanding("GET", kResultRoute, row.answer);
        GetRunningTaskResultHandler handler;
        // Two attempts tell the two kinds apart: the server error is logged both times, 2 errors
        // and 0 warnings, while the answer without data gives a warning once and is quiet on the
        // retry, 0 and 1.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                handler.handle(asyncEvent("get_running_task_result"));
                ADD_FAILURE() << "no failure";
            } catch (const Vyre::Http::Exception& e) {
                EXPECT_TRUE(Vyre::isRetryableError(e)) << e.what();
            }
        }
        // Still the 4 from the call at the top of the test, so neither failure overwrote the known
        // result.
        EXPECT_EQ(BackupDataManager::getInstance().getLastBackupResult().status, 4);
        EXPECT_EQ(count("Get running task result failed, reason: ") - errors, row.errors);
        const std::vector<std::string> warnings = warningLinesAfter(before);
        ASSERT_EQ(warnings.size(), row.warnings) << log().substr(before);
        if (!warnings.empty()) {
            EXPECT_NE(warnings[0].find(withoutData), std::string::npos) << warnings[0];
        }
    }
}

} // namespace
