// The plan synchronisation against the management service's REST stand-in, over a real system database and the
// stores of the control fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "event-handlers/update_task_handler.h"
#include "orvik/encoding.h"
#include "orvik/os/fs_util.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/file_io.h"
#include "perenna-client/protocol/errors.h"
#include "queues/async_event_list.h"
#include "support/handler_fixture.h"
#include "support/sqlite_shell.h"
#include "threads/async_worker.h"
#include "utility/control_utility.h"

namespace {

using palisor::testing::readFile;

constexpr const char* kPlanRoute = "/agent-backup/v1/device/7/backup-plan";

std::string base64(const std::string& text)
{
    return orvik::toBase64(text, orvik::Base64Mode::STANDARD);
}

Json::Value taskJson(const std::string& uuid, const Json::Value& schedule)
{
    Json::Value task;
    task["uuid"] = uuid;
    task["sched_content"] = schedule;
    return task;
}

// A plan with pre- and post-scripts whose contents name the plan.
Json::Value planJson(const std::string& uuid, const std::vector<Json::Value>& tasks)
{
    Json::Value plan;
    plan["uuid"] = uuid;
    plan["name"] = "Plan " + uuid;
    plan["use_controller_timezone"] = true;
    plan["time_offset"] = 0;
    for (const char* type : {"pre", "post"}) {
        plan[std::string(type) + "_script_enabled"] = true;
        plan[std::string(type) + "_script_extension"] = ".sh";
        plan[std::string(type) + "_script_content"] = base64(std::string("echo ") + type + " " + uuid + "\n");
    }
    for (const Json::Value& task : tasks) {
        plan["task"].append(task);
    }
    return plan;
}

class UpdateTaskHandlerTest : public palisor::testing::HandlerFixture {
protected:
    void answerPlans(const Json::Value& plans)
    {
        Json::Value value;
        value["backup_plans"] = plans;
        rest.setStanding("GET", kPlanRoute, data(value));
    }
    void run()
    {
        UpdateTaskHandler handler;
        handler.setWorkerId(3);
        handler.handle(asyncEvent("update_task"));
    }
    BackupPlan cached()
    {
        BackupPlan plan;
        EXPECT_EQ(BackupDataManager::getInstance().getBackupPlan(plan), 0);
        return plan;
    }
    BackupRestoreEvent queueBackup(const std::string& taskUuid, uint64_t runningTaskId = 0)
    {
        BackupRestoreEvent event;
        event.event_type = EVENT_TYPE_BACKUP;
        event.task_uuid = taskUuid;
        event.running_task_id = runningTaskId;
        BackupRestoreEventList::getInstance().addEvent(event);
        return event;
    }
    std::string script(const char* type) const { return dataDir + "/script/" + type + ".sh"; }

    const Json::Value daily = parse(palisor::testing::dailyAt(2, 0));
};

TEST_F(UpdateTaskHandlerTest, TheFirstPlanIsStoredWithItsScriptsAndOpensTheGateOnce)
{
    Json::Value plans(Json::arrayValue);
    plans.append(planJson("plan-a", {taskJson("task-a", daily)}));
    plans.append(planJson("plan-b", {taskJson("task-b", daily)}));
    answerPlans(plans);
    run();

    ASSERT_EQ(rest.requestsTo("GET", kPlanRoute).size(), 1u);
    const BackupPlan plan = cached();
    EXPECT_EQ(plan.uuid, "plan-a");
    EXPECT_EQ(plan.tasks.count("task-a"), 1u);
    EXPECT_EQ(plan.tasks.count("task-b"), 0u);
    BackupPlan stored;
    ASSERT_EQ(SystemDB::getBackupPlan(stored), 0);
    EXPECT_EQ(stored.uuid, "plan-a");
    EXPECT_EQ(readFile(script("pre")), "echo pre plan-a\n");
    EXPECT_EQ(readFile(script("post")), "echo post plan-a\n");
    EXPECT_TRUE(BackupDataManager::getInstance().isTaskUpdated());
    Json::Value nextBackups;
    ASSERT_EQ(ControlUtility::getNextBackupInfo(nextBackups), 0);
    EXPECT_TRUE(nextBackups.isMember("task-a")) << nextBackups.toStyledString();
    EXPECT_NE(log().find("AsyncWorker (3) (41): UpdateTaskHandler"), std::string::npos);
    const std::string guard = "UpdateTaskHandler setUpdateTaskEventGuardFinished true";
    EXPECT_NE(log().find(guard), std::string::npos);

    run();
    const std::string text = log();
    EXPECT_EQ(text.find(guard), text.rfind(guard)) << "the second run on the same connection opens nothing";
}

TEST_F(UpdateTaskHandlerTest, QueuedBackupsOfTasksThePlanNoLongerHasAreDroppedUnlessRunning)
{
    cachePlan({palisor::testing::planTask("task-gone", palisor::testing::dailyAt(1, 0)),
               palisor::testing::planTask("task-started", palisor::testing::dailyAt(1, 0)),
               palisor::testing::planTask("task-kept", palisor::testing::dailyAt(1, 0))});
    queueBackup("task-gone");
    queueBackup("task-started", 77);
    queueBackup("task-kept");
    Json::Value plans(Json::arrayValue);
    plans.append(planJson("plan-1", {taskJson("task-kept", daily)}));
    answerPlans(plans);
    run();

    EXPECT_FALSE(BackupRestoreEventList::getInstance().hasBackupEvent("task-gone"));
    EXPECT_TRUE(BackupRestoreEventList::getInstance().hasBackupEvent("task-started"));
    EXPECT_TRUE(BackupRestoreEventList::getInstance().hasBackupEvent("task-kept"));
    EXPECT_EQ(storedEvents().size(), 2u);
}

TEST_F(UpdateTaskHandlerTest, AnAnswerWithoutPlansKeepsTheCachedPlanAndDropsItsWaitingBackups)
{
    cachePlan({palisor::testing::planTask("task-1", palisor::testing::dailyAt(1, 0))});
    queueBackup("task-1");
    answerPlans(Json::Value(Json::arrayValue));
    run();

    EXPECT_NE(log().find("no valid plan from server, response: "), std::string::npos) << log();
    EXPECT_EQ(cached().uuid, "plan-1");
    EXPECT_FALSE(BackupRestoreEventList::getInstance().hasBackupEvent("task-1"));
    EXPECT_TRUE(BackupDataManager::getInstance().isTaskUpdated());
}

TEST_F(UpdateTaskHandlerTest, BadSchedulesAreLoggedAndThePlanIsStoredAllTheSame)
{
    struct Row {
        const char* name;
        Json::Value schedule;
        const char* line;
        bool refreshThrows;
    } rows[] = {
        {"time schedule without repeat type", parse(R"({"schedule_setting_type": 1, "time": {"repeat_type": 0,
             "run_weekday": [1], "run_hour": 1, "run_min": 0, "repeat_hour": 0}})"),
         "unexpected Backup plan: [", false},
        {"empty schedule", Json::Value(Json::objectValue),
         "Failed to check schedule_content [sched_content must not be null or empty]", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackupDataManager::getInstance().setTaskUpdated(false);
        Json::Value plans(Json::arrayValue);
        plans.append(planJson(row.name, {taskJson("task-x", row.schedule)}));
        answerPlans(plans);
        if (row.refreshThrows) {
            EXPECT_THROW(run(), std::invalid_argument);
        } else {
            run();
        }
        EXPECT_NE(log().find(row.line), std::string::npos) << log();
        EXPECT_EQ(cached().uuid, row.name);
        EXPECT_EQ(readFile(script("pre")), std::string("echo pre ") + row.name + "\n");
        EXPECT_EQ(BackupDataManager::getInstance().isTaskUpdated(), !row.refreshThrows);
    }
}

TEST_F(UpdateTaskHandlerTest, AScriptsDirectoryThatCannotBeMadeOnlySkipsTheScripts)
{
    Paths::instance().setImpl(new palisor::testing::DataDirPaths(dataDir + "/missing"));
    Json::Value plans(Json::arrayValue);
    plans.append(planJson("plan-a", {taskJson("task-a", daily)}));
    answerPlans(plans);
    run();

    EXPECT_NE(log().find("UpdateTaskHandler: create script subfolder failed: " + std::to_string(ENOENT)),
              std::string::npos)
        << log();
    struct stat info {};
    EXPECT_NE(::stat((dataDir + "/missing").c_str(), &info), 0);
    EXPECT_EQ(cached().uuid, "plan-a");
    EXPECT_TRUE(BackupDataManager::getInstance().isTaskUpdated());
}

// A failed call, and a 2xx answer in the server's place without "backup_plans" (a catch-all server's JSON of its own,
// its "OK"), change nothing: no backup dropped, no script rewritten, and the event is tried again. Such a 2xx is logged
// as a warning at the first failure of a run only, its retries quietly; an answer ends the run.
TEST_F(UpdateTaskHandlerTest, AFailedServerCallOrAnAnswerWithoutPlansChangesNothing)
{
    cachePlan({palisor::testing::planTask("task-1", palisor::testing::dailyAt(1, 0))});
    queueBackup("task-1");
    ASSERT_EQ(::mkdir((dataDir + "/script").c_str(), 0700), 0);
    palisor::testing::writeFile(script("pre"), "echo kept\n");
    const std::string withoutPlans =
        std::string("GET ") + kPlanRoute + R"(: HTTP 200 without "data"."backup_plans" as an array)";
    const struct {
        const char* name;
        Rest::Answer answer;
        std::string warning; // empty: none
    } rows[] = {
        {"a server error", Rest::text(500, "{}"), ""},
        {"a JSON object of another server", Rest::json(parse(R"({"status": "ok"})")), withoutPlans},
        {"plans that are no list, a retry", data(parse(R"({"backup_plans": {"uuid": "plan-2"}})")), ""},
        {"OK, a retry", Rest::text(200, "OK"), ""},
        {"a server error, a retry", Rest::text(500, "{}"), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t logged = log().size();
        rest.setStanding("GET", kPlanRoute, row.answer);
        try {
            run();
            ADD_FAILURE() << "no failure";
        } catch (const Vyre::Http::Exception& e) {
            EXPECT_TRUE(Vyre::isRetryableError(e)) << e.what();
        }
        EXPECT_EQ(cached().uuid, "plan-1");
        EXPECT_TRUE(BackupRestoreEventList::getInstance().hasBackupEvent("task-1"));
        EXPECT_EQ(readFile(script("pre")), "echo kept\n");
        EXPECT_FALSE(BackupDataManager::getInstance().isTaskUpdated());
        const std::vector<std::string> warnings = warningLinesAfter(logged);
        ASSERT_EQ(warnings.size(), row.warning.empty() ? 0u : 1u) << log().substr(logged);
        if (!warnings.empty()) {
            EXPECT_NE(warnings[0].find(row.warning), std::string::npos) << warnings[0];
        }
    }
    EXPECT_EQ(log().find("no valid plan from server"), std::string::npos) << log();

    answerPlans(parse("[]"));
    run();
    const size_t answered = log().size();
    rest.setStanding("GET", kPlanRoute, Rest::text(200, "<html>Down for maintenance</html>"));
    EXPECT_THROW(run(), Vyre::Http::ResponseError);
    const std::vector<std::string> warnings = warningLinesAfter(answered);
    ASSERT_EQ(warnings.size(), 1u) << "the answer ended the run: " << log().substr(answered);
    EXPECT_NE(warnings[0].find("HTTP 200 with a web page"), std::string::npos) << warnings[0];
}

// While alive, every write to the system database's files fails with EIO, as on a failing disk.
class SystemDbWriteFault {
public:
    SystemDbWriteFault() : _previous(orvik::os::setIoFaultHook(&inject)) {}
    ~SystemDbWriteFault() { orvik::os::setIoFaultHook(_previous); }
    SystemDbWriteFault(const SystemDbWriteFault&) = delete;
    SystemDbWriteFault& operator=(const SystemDbWriteFault&) = delete;

private:
    static int inject(orvik::os::IoCall call, int fd, size_t&)
    {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
        const bool systemDb =
            length > 0 &&
            std::string(target, static_cast<size_t>(length)).find("/system-db.sqlite") != std::string::npos;
        return call == orvik::os::IoCall::Write && systemDb ? EIO : 0;
    }

    orvik::os::IoFaultHook _previous;
};

// A store failure that lasts until `lift` is called.
struct StoreFailure {
    const char* name;
    const char* reason;
    std::function<std::function<void()>(const std::filesystem::path& db)> strike;
};

// The plan cannot be stored, for as long as the failure lasts: nothing is cached and the synchronisation stays open,
// so that backups wait; the plan is fetched again after 3 s, then after twice the wait before, at most 5 minutes,
// each retry logged once with the store's reason and its wait, and the status says why backups wait, also while
// other events finish. Once the store works the plan is stored, the error goes, and a later failure waits 3 s again.
TEST_F(UpdateTaskHandlerTest, APlanThatCannotBeStoredIsFetchedAgainAfterGrowingWaitsAndTheStatusSaysWhy)
{
    const StoreFailure failures[] = {
        {"a refusing trigger", "refused",
         [](const std::filesystem::path& db) -> std::function<void()> {
             palisor::testing::sqliteShell(db, "CREATE TRIGGER refuse_plan BEFORE INSERT ON system_table WHEN "
                                               "NEW.key = 'plan' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
             return [db] { palisor::testing::sqliteShell(db, "DROP TRIGGER refuse_plan;"); };
         }},
        {"a failing disk", "disk I/O error",
         [](const std::filesystem::path&) -> std::function<void()> {
             auto fault = std::make_shared<SystemDbWriteFault>();
             return [fault]() mutable { fault.reset(); };
         }},
    };
    AsyncEventList& events = AsyncEventList::getInstance();
    AsyncWorker worker(3);
    BackupDataManager& manager = BackupDataManager::getInstance();
    const auto take = [&](const std::string& type) {
        AsyncEvent event;
        event.type = type;
        event.unique = true;
        events.addEvent(event);
        EXPECT_TRUE(events.popEvent(event));
        return event;
    };
    const auto statusError = [&] {
        int code = 0;
        Json::Value detail;
        manager.getStatus(code, detail);
        return detail["error"];
    };
    int64_t now = kNow;
    const auto setClock = [&](int64_t seconds) {
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(seconds)));
    };
    std::string cachedUuid;
    for (const StoreFailure& failure : failures) {
        SCOPED_TRACE(failure.name);
        for (const std::vector<int>& waits : {std::vector<int>{3, 6, 12, 24, 48, 96, 192, 300, 300}, {3}}) {
            const std::string uuid = "plan-" + std::to_string(now);
            Json::Value plans(Json::arrayValue);
            plans.append(planJson(uuid, {taskJson("task-a", daily)}));
            answerPlans(plans);
            const size_t fetchedBefore = rest.requestsTo("GET", kPlanRoute).size();
            const std::string logBefore = log();
            const std::function<void()> lift = failure.strike(dir / "system-db.sqlite");
            AsyncEvent event = take("update_task");
            std::vector<std::string> expectedLines;
            for (const int wait : waits) {
                SCOPED_TRACE(wait);
                UpdateTaskHandler handler;
                worker.runEvent(event, handler);
                expectedLines.push_back(std::string("event update_task not ready (backup plan not stored: ") +
                                        failure.reason + "), retry in " + std::to_string(wait) + " seconds");
                Json::Value expected;
                expected["code"] = kServiceErrorPlanNotStored;
                expected["reason"] = failure.reason;
                EXPECT_EQ(statusError(), expected) << statusError().toStyledString();
                EXPECT_FALSE(manager.isTaskUpdated());

                AsyncHandler finishing;
                worker.runEvent(take("pull_event"), finishing);
                EXPECT_EQ(statusError(), expected)
                    << "shown until the plan is stored: " << statusError().toStyledString();

                setClock(now + wait - 1);
                EXPECT_FALSE(events.popEvent(event)) << "fetched again before its wait";
                now += wait;
                setClock(now);
                ASSERT_TRUE(events.popEvent(event));
            }
            EXPECT_EQ(rest.requestsTo("GET", kPlanRoute).size() - fetchedBefore, waits.size());
            std::vector<std::string> lines;
            std::istringstream logged(log().substr(logBefore.size()));
            for (std::string line; std::getline(logged, line);) {
                if (const size_t at = line.find("event update_task not ready"); at != std::string::npos) {
                    lines.push_back(line.substr(at));
                }
            }
            EXPECT_EQ(lines, expectedLines);
            BackupPlan plan;
            manager.getBackupPlan(plan);
            EXPECT_EQ(plan.uuid, cachedUuid) << "the plan before stays cached";

            lift();
            UpdateTaskHandler handler;
            worker.runEvent(event, handler);
            EXPECT_TRUE(events.hasNoEventWithId(event.id));
            EXPECT_EQ(cached().uuid, uuid);
            cachedUuid = uuid;
            EXPECT_TRUE(manager.isTaskUpdated());
            EXPECT_TRUE(statusError().isNull()) << statusError().toStyledString();
        }
    }
}

// A backup-now put off for its 3-second retry because the plan was not synchronised yet becomes due when the
// synchronisation ends; once it is open, a later run leaves a put-off event to its retry.
TEST_F(UpdateTaskHandlerTest, TheFirstSynchronisationMakesAPutOffBackupNowDue)
{
    AsyncEventList& events = AsyncEventList::getInstance();
    events.clear();
    const auto putOff = [&] {
        AsyncEvent backupNow;
        backupNow.type = "backup_now_async";
        events.addEvent(backupNow);
        AsyncEvent taken;
        ASSERT_TRUE(events.popEvent(taken));
        events.retryEventLater(taken, 3);
        ASSERT_FALSE(events.hasReadyEvent());
    };
    Json::Value plans(Json::arrayValue);
    plans.append(planJson("plan-a", {taskJson("task-a", daily)}));
    answerPlans(plans);
    putOff();
    run();
    EXPECT_TRUE(events.hasReadyEvent()) << "due at once, not after its 3 seconds";

    events.clear();
    putOff();
    run();
    EXPECT_FALSE(events.hasReadyEvent()) << "the gate was open already: the retry keeps its delay";
    events.clear();
}

} // namespace
