// Calls to the management server that the service's stop ends while the server holds them: the done events' report,
// the running-task result, a backup's finish report, the server-time check, the device information, the upgrading
// flag, the backup policy and logout commands and a backup's database credential. Each is no failure: one INFO line
// says the stop ended it, no error is logged, and it is neither tried again nor followed by anything sent because of
// it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include "event-handlers/backup/backup_handler.h"
#include "event-handlers/backup/jobs/snapshot_jobs.h"
#include "event-handlers/get_running_task_result_handler.h"
#include "event-handlers/report_handlers.h"
#include "event-handlers/routine_handler.h"
#include "orvik/utility"
#include "platform/service_constants.h"
#include "records/json_text.h"
#include "service-handlers/backup_policy_handler.h"
#include "service-handlers/logout_handler.h"
#include "support/handler_fixture.h"
#include "support/simulated_passes.h"
#include "threads/async_worker.h"
#include "updater/agent_updater.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kEndedLine = "the service's stop ended the request";
constexpr const char* kCredentialRoute = "/agent-api/v1/agent/get-db-credential";

// Sleeps left before the stop flag is set: a caller that went on trying after the stop ended its report would
// otherwise never end.
std::atomic<int> sleepsLeft{0};
void stopAfterSomeSleeps(uint32_t)
{
    if (--sleepsLeft == 0) {
        BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    }
}

class StopEndedReportsTest : public palisor::testing::HandlerFixture {
protected:
    void SetUp() override
    {
        HandlerFixture::SetUp();
        connectApi(rest.caFile(), &end);
        previousHook = orvik::setSleepHook(stopAfterSomeSleeps);
    }
    void TearDown() override
    {
        orvik::setSleepHook(previousHook);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupRestoreEventList::getInstance().clearAllEvents();
        HandlerFixture::TearDown();
    }

    // The done event of server event 3.
    static void markDone()
    {
        AsyncEvent event;
        event.type = "update_task";
        event.server_event_id = 3;
        AsyncEventList::getInstance().addEvent(event);
        AsyncEventList::getInstance().removeEvent(event.id);
    }

    // The result asked for by an event the async worker takes: held by the worker once the stop ended it, never due
    // again, and not done.
    void fetchTheRunningTaskResult()
    {
        AsyncEvent event;
        event.type = "get_running_task_result";
        event.server_event_id = 8;
        AsyncEventList& list = AsyncEventList::getInstance();
        list.addEvent(event);
        ASSERT_TRUE(list.popEvent(event));
        GetRunningTaskResultHandler handler;
        AsyncWorker(2).runEvent(event, handler);
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow + 3600)));
        AsyncEvent next;
        EXPECT_FALSE(list.popEvent(next)) << "the event is not tried again";
        EXPECT_FALSE(list.hasNoEventWithId(event.id));
        std::set<uint64_t> done;
        list.getDoneServerEventIds(done);
        EXPECT_EQ(done.count(8), 0u) << "nor reported done";
    }

    // The finish of a backup the server cancelled: the backup is kept for the next start.
    void reportTheFinish()
    {
        SnapshotInfo snapshot;
        int64_t snapshotId = 0;
        ASSERT_EQ(SystemDB::addSnapshot(snapshot, snapshotId), 0);
        ResumeInfo resume;
        resume.running_task_id = 77;
        ASSERT_EQ(SystemDB::addResumeInfo(resume), 0);
        BackupRestoreEvent event;
        event.event_type = EVENT_TYPE_BACKUP;
        event.running_task_id = 77;
        event.running_task_status = RUNNING_TASK_STATUS_CANCELING;
        event.snapshot_id = snapshotId;
        BackupRestoreEventList::getInstance().addEvent(event);
        ASSERT_TRUE(BackupRestoreEventList::getInstance().popNextEvent(event));
        EXPECT_EQ(BackupHandler().run(event), ABORT_REASON_RETRY);
        bool kept = false;
        EXPECT_EQ(SystemDB::hasResumeInfo(kept, 77), 0);
        EXPECT_TRUE(kept) << "the backup runs again at the next start";
    }

    // An event of task t1 under a plan that backs up its databases.
    static BackupRestoreEvent withDatabases(int32_t eventType, int32_t logsProcessing)
    {
        BackupRestoreEvent event;
        event.event_type = eventType;
        event.running_task_id = 77;
        event.running_task_status = RUNNING_TASK_STATUS_RUNNING;
        event.task_uuid = "t1";
        event.main_account_id = "account-1";
        event.plan.enable_app_aware_bkp = true;
        event.plan.backup_type = 3;
        event.plan.logs_processing = logsProcessing;
        BackupPlanTask task;
        task.uuid = "t1";
        task.source_type = 1;
        event.plan.tasks["t1"] = task;
        return event;
    }

    // The begin hook's credential, the hook not required: no snapshot is taken, and the job ends as the stop's.
    static void prepareTheSnapshot()
    {
        auto& driver = agentbackuputils::SnapshotDriver::getInstance();
        if (!driver.isDriverChecked()) {
            driver.checkDriverLoaded("", "");
        }
        BackupContext context;
        ASSERT_EQ(context.setEvent(withDatabases(EVENT_TYPE_BACKUP, 2), true), 0);
        EXPECT_EQ(PrepareSnapshotJob().handle(&context), JOB_SERVICE_STOPPING);
        std::vector<SnapshotInfo> rows;
        EXPECT_EQ(SystemDB::getSnapshotList("account-1", rows), 0);
        EXPECT_TRUE(rows.empty());
    }

    // The log truncation's credential after a backup that passed: no finish is reported, and the backup runs again
    // at the next start. An event type without a job chain passes at once.
    void truncateTheLogs()
    {
        BackupRestoreEvent event = withDatabases(EVENT_TYPE_RESTORE, 1);
        BackupRestoreEventList::getInstance().addEvent(event);
        ASSERT_TRUE(BackupRestoreEventList::getInstance().popNextEvent(event));
        const size_t finishes = rest.requestsTo("POST", "/agent-backup/v1/backup/finish").size();
        EXPECT_EQ(BackupHandler().run(event), ABORT_REASON_RETRY);
        EXPECT_EQ(rest.requestsTo("POST", "/agent-backup/v1/backup/finish").size(), finishes);
    }

    // The local sign-out goes on, as when the server cannot be reached. It empties the server addresses and the
    // connection, which the later rows get back.
    void logOut()
    {
        for (const std::string& key : KvKey::KEPT_BY_LOGOUT) {
            kv->set(key, "");
        }
        kv->set(CacheKey::Bandwidth, "");
        kv->set(CacheKey::DataPlaneIpList, "");
        command("logout", std::make_unique<ServiceLogoutHandler>(), 0);
        EXPECT_EQ(kvText(CacheKey::Connection), "");
        connectApi(rest.caFile(), &end);
        storeConnection();
    }

    // A command through the dispatcher: it answers `result`, and a failure is marked as ended by the stop.
    static void command(const char* name, std::unique_ptr<ServiceHandler> handler, int result)
    {
        ServiceCommandDispatcher::getInstance().registerHandler(name, std::move(handler));
        Json::Value response;
        EXPECT_EQ(run(action(name), response), result) << jsonToString(response);
        if (result < 0) {
            EXPECT_EQ(response["error"]["code"], 20) << jsonToString(response);
            EXPECT_TRUE(answerEndedByStop(response)) << jsonToString(response);
        } else {
            EXPECT_TRUE(response.isNull()) << jsonToString(response);
        }
    }

    std::atomic<bool> end{false};
    orvik::SleepHook previousHook = nullptr;
};

TEST_F(StopEndedReportsTest, AReportTheStopEndsLogsNoErrorAndIsNotTriedAgain)
{
    const struct Row {
        const char* name;
        const char* method;
        std::string path;
        std::function<void()> report;
    } rows[] = {
        {"done events", "DELETE", "/agent-backup/v1/event",
         [] {
             markDone();
             DoneEventReportHandler handler;
             handler.handle(asyncEvent("done_event_report"));
             std::set<uint64_t> done;
             AsyncEventList::getInstance().getDoneServerEventIds(done);
             EXPECT_EQ(done, std::set<uint64_t>{3}) << "the ids are not forgotten";
         }},
        {"running-task result", "GET", "/agent-backup/v1/agent/running-task/result/",
         [this] { fetchTheRunningTaskResult(); }},
        {"backup finish", "POST", "/agent-backup/v1/backup/finish", [this] { reportTheFinish(); }},
        {"server time", "GET", "/agent-backup/v1/agent/time",
         [] {
             AsyncEvent event = asyncEvent("routine");
             event.content["subaction"] = "time_checking";
             RoutineHandler().handle(event);
         }},
        {"device information", "PATCH", "/agent-backup/v1/device/7", [] { ControlUtility::updateDeviceInfo(true); }},
        {"upgrading flag", "PATCH", "/agent-backup/v1/device/7/upgrading",
         [] { AgentUpdater().setUpgradingStatus(true); }},
        {"backup policy command", "GET", "/agent-backup/v1/device/7/backup-plan",
         [] { command("get_backup_policy", std::make_unique<ServiceGetBackupPolicyHandler>(), -1); }},
        {"database credential before the snapshot", "GET", kCredentialRoute, [] { prepareTheSnapshot(); }},
        {"database credential of the log truncation", "GET", kCredentialRoute, [this] { truncateTheLogs(); }},
        {"logout command", "POST", Rest::LogoutPath, [this] { logOut(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        end = false;
        sleepsLeft = 20;
        rest.holdRoute(row.method, row.path);
        const size_t logBefore = log().size();
        const size_t requestsBefore = rest.requests().size();
        const size_t routeBefore = rest.requestsTo(row.method, row.path).size();
        std::thread stop([&] {
            rest.waitForRequests(requestsBefore + 1);
            end = true;
        });
        row.report();
        stop.join();
        rest.releaseRoute(row.method, row.path);
        BackupDataManager::getInstance().setStopRequested(false, 0);
        const std::string added = log().substr(logBefore);
        EXPECT_EQ(rest.requestsTo(row.method, row.path).size() - routeBefore, 1u);
        EXPECT_EQ(palisor::testing::countOf(added, kEndedLine), 1u) << "nothing tried again: " << added;
        EXPECT_EQ(added.find("[ERROR]"), std::string::npos) << added;
    }
}

} // namespace
