// The backup/restore worker over the real event list, status, test-connection manager (its own thread, against the
// REST stand-in) and handlers, whose backup chain asks the stand-in snapshot tool. The worker's passes run on the
// test's thread through a sleep hook that moves the fixed wall clock; other threads' sleeps stay short real ones.
#include "threads/backup_restore_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>

#include "palisor/testing/eventually.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/thread_state.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/protocol/api_service.h"
#include "records/json_text.h"
#include "records/resume_info.h"
#include "records/snapshot_info.h"
#include "snapshot-step/snapshot_util.h"
#include "state/connection_state.h"
#include "state/test_connection_manager.h"
#include "state/thread_signals.h"
#include "support/connection_tester.h"
#include "support/control_fixture.h"
#include "support/rest_api.h"
#include "support/simulated_passes.h"
#include "support/snaptool_stand_in.h"
#include "system-db/system_db.h"

namespace {

using palisor::testing::countOf;
using palisor::testing::SimulatedPasses;
using Rest = palisor::testing::LoopbackManagementRest;
constexpr const char* kConnectionTestRoute = "/agent-backup/v1/connection/test";
constexpr const char* kStartRoute = "/agent-backup/v1/backup/start";
constexpr const char* kFinishRoute = "/agent-backup/v1/backup/finish";

class BackupRestoreWorkerTest : public palisor::testing::ControlFixture {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        storeConnection();
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        address = palisor::testing::connectApiTo(rest);
        rest.setStanding("GET", kConnectionTestRoute, Rest::json(Json::Value(Json::objectValue)));
        kv->set("dp_pub_key", rest.publicKeyPin());
        setDataPlane({address});
        BackupDataManager::getInstance().setTaskUpdated(true);
        BackupDataManager::getInstance().setRunningTaskUpdated(true);
        // Idle without an error, whatever status an earlier test of the process left (a version error returns every
        // backup for 1800 s).
        BackupDataManager::getInstance().setStatus(kStatusIdle, Json::Value());
        ConnectionState::instance().setDisconnected(false);
    }
    void TearDown() override
    {
        // runWorkerUntil ends a run by requesting a stop, and that request stays set in the
        // singleton. Left in place, it would reach the next test's worker.
        BackupDataManager::getInstance().setStopRequested(false, 0);
        if (testerStarted) {
            service_test::stopConnectionTester();
        }
        ConnectionState::instance().setDisconnected(true);
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        ControlFixture::TearDown();
    }

    void setDataPlane(const std::vector<std::string>& addresses)
    {
        Json::Value list(Json::objectValue);
        // The explicit array keeps an empty address list as [] rather than null. Several tests
        // pass no address to make the connection test fail.
        list["data_ips"] = Json::Value(Json::arrayValue);
        for (const std::string& each : addresses) {
            list["data_ips"].append(each);
        }
        kv->set("dp_ip_list", jsonToString(list));
    }
    void startTester()
    {
        // The flag makes repeated calls harmless, as runOneEvent starts the manager on each call.
        // TearDown also uses it to decide on stopping the thread, and runWorkerUntil to decide
        // whether a completion can be waited for.
        if (!testerStarted) {
            TestConnectionManager::instance().start();
            testerStarted = true;
        }
    }

    static BackupRestoreEvent queueEvent(int32_t type, uint64_t runningTaskId, int32_t runningTaskStatus = 0)
    {
        BackupRestoreEvent event;
        event.event_type = type;
        event.running_task_id = runningTaskId;
        event.running_task_status = runningTaskStatus;
        event.task_uuid = "task-" + std::to_string(runningTaskId);
        event.plan.uuid = "plan-1";
        BackupRestoreEventList::getInstance().addEvent(event);
        return event;
    }
    // A backup the server has cancelled: its handler goes straight to the finish report, whose answer decides the
    // result.
    static BackupRestoreEvent queueCancelledBackup(uint64_t runningTaskId)
    {
        // The row goes in first because the database hands out the id that the event must carry in
        // snapshot_id.
        SnapshotInfo snapshot;
        snapshot.main_account_id = "account-1";
        snapshot.status = "running";
        int64_t snapshotId = 0;
        EXPECT_EQ(SystemDB::addSnapshot(snapshot, snapshotId), 0);
        BackupRestoreEvent event;
        event.event_type = EVENT_TYPE_BACKUP;
        event.task_uuid = "plan-task-1";
        event.running_task_id = runningTaskId;
        event.running_task_status = RUNNING_TASK_STATUS_CANCELING;
        event.snapshot_id = snapshotId;
        event.version_uuid = "version-1";
        event.result_uuid = "result-1";
        event.plan.uuid = "plan-1";
        BackupRestoreEventList::getInstance().addEvent(event);
        return event;
    }
    // The stored half of a backup the service was running when it ended abnormally: its snapshot row, which the
    // snapshot tool remaps, and its resume row.
    SnapshotInfo storeResumedBackup(palisor::testing::SnaptoolStandIn& snaptool, uint64_t runningTaskId)
    {
        if (!agentbackuputils::SnapshotDriver::getInstance().isDriverChecked()) {
            agentbackuputils::SnapshotDriver::getInstance().checkDriverLoaded("", "");
        }
        SnapshotInfo snapshot;
        // Another account than the other events' snapshots: the rotation of this chain leaves theirs alone.
        snapshot.main_account_id = "account-2";
        snapshot.version_uuid = "version-resumed";
        snapshot.agent_version = "0818";
        DiskImage disk;
        disk.image_name = "D(a).img";
        snapshot.disk_images = {disk};
        ImageLengthInfo image;
        image.transfer_length = 4000;
        snapshot.device_spec.images = {image};
        int64_t id = 0;
        EXPECT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
        // The id exists only after the insert, and it has to be in the snapshot before the remap
        // answer is built from it below. The returned copy also passes it on to
        // queueResumedBackup, which puts it into the event.
        snapshot.id = static_cast<uint64_t>(id);
        snaptool.answer("need_backup", R"({"need_backup": true})");
        snapshot::RemapSnapshotResponse remapped;
        remapped.set_success(true);
        *remapped.mutable_snapshot_info() = SnapshotInfo::toAny(snapshot);
        snaptool.answer("remap_snapshot", remapped);
        ResumeInfo resume;
        // The resume row is stored under the running task id, so the event queued later has to use
        // the same one; the caller passes 54 to both helpers. The offset of 1000 lies inside the
        // image's transfer length of 4000, a transfer stopped part of the way.
        resume.running_task_id = runningTaskId;
        resume.keep_resume = true;
        resume.image_info_map["D(a)"].offset = 1000;
        resume.content["image_infos"] = Json::Value(Json::objectValue);
        EXPECT_EQ(SystemDB::addResumeInfo(resume), 0);
        rest.setStanding("POST", "/agent-backup/v1/device/7/progress", Rest::json(Json::Value(Json::objectValue)));
        return snapshot;
    }
    // Its event as the list holds it after the earlier run's jobs up to the stream; each queueing is the first run
    // after an abnormal end.
    static void queueResumedBackup(const SnapshotInfo& snapshot, uint64_t runningTaskId)
    {
        BackupDataManager::getInstance().setAbnormalExit(true);
        EXPECT_EQ(Cache::KVService::getInstance().set(CacheKey::AbnormallyExitTimes, "0"), 0);
        BackupRestoreEvent event;
        event.event_type = EVENT_TYPE_BACKUP;
        event.task_uuid = "plan-task-1";
        event.running_task_id = runningTaskId;
        event.running_task_status = RUNNING_TASK_STATUS_RUNNING;
        event.main_account_id = snapshot.main_account_id;
        event.version_uuid = snapshot.version_uuid;
        event.result_uuid = "result-resumed";
        event.snapshot_id = static_cast<int64_t>(snapshot.id);
        event.base_objects["D(a)"]["target_version_uuid"] = "version-0";
        event.consistency_checked = true;
        event.first_device_spec_uploaded = true;
        event.plan.uuid = "plan-1";
        BackupRestoreEventList::getInstance().addEvent(event);
    }
    static Rest::Answer finishAnswer(int backupStatus)
    {
        Json::Value answer;
        answer["data"]["backup_status"] = backupStatus;
        return Rest::json(answer);
    }
    // The fixed clock moved on to the next whole second: connection-test waits leave half seconds behind.
    static int64_t wholeSecond()
    {
        // Dropping the fraction makes the expected times exact. From 100.0 the pass's second leads
        // to 101.0 and the half-second connection wait to 101.5, which still counts as 101, or
        // start + 1. From 100.5 the same waits would end at 102.0, and the retry time would be one
        // second off.
        const int64_t next = orvik::threads::wallClockSeconds() + 1;
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(next)));
        return next;
    }
    // Starts the manager and runs the worker until the list has taken an event back or dropped it.
    void runOneEvent()
    {
        startTester();
        // Both counts are taken before the run because the captured log keeps the lines of earlier
        // runs in the same test. Only a line beyond them can end this run.
        const size_t returned = returnedCount();
        const size_t removed = countOf(log(), "Remove event: ");
        runWorkerUntil([&] { return returnedCount() > returned || countOf(log(), "Remove event: ") > removed; });
    }

    // The events the list took back, as it logged them, oldest first.
    std::vector<BackupRestoreEvent> returnedEvents() const
    {
        static const std::string kReturned = "Return event: ";
        std::vector<BackupRestoreEvent> events;
        for (const std::string& line : capturedLog.lines()) {
            const size_t at = line.find(kReturned);
            if (at != std::string::npos) {
                // The rest of the line is the event's own text, so the event is rebuilt by the
                // same reader that loads stored ones. The list spans every run of the test, which
                // is why the looping tests look at back() for the latest.
                events.emplace_back().fromString(line.substr(at + kReturned.size()));
            }
        }
        return events;
    }
    size_t returnedCount() const { return returnedEvents().size(); }
    // Runs the worker until `done` holds after a pass (or the clock has moved on by an hour), calling `step` at
    // every sleep of the worker's thread. While the worker waits for a started connection test, its clock stands
    // still until the manager's thread has completed the test.
    void runWorkerUntil(const std::function<bool()>& done, const std::function<void(uint32_t)>& step = {})
    {
        // The hour is counted on the simulated clock and is longer than the 1800-second delay. A
        // condition that never comes true therefore ends the run and fails the checks after it
        // instead of hanging the test.
        const int64_t limit = orvik::threads::wallClockSeconds() + 3600;
        SimulatedPasses passes([&](uint32_t milliseconds) {
            // The step runs before the condition is tested, so a change it makes can end the run
            // at this same sleep.
            if (step) {
                step(milliseconds);
            }
            // 500 ms marks the wait for a connection test, as against the 1000 ms between passes.
            // The hook blocks here in real time until the manager's thread is done. Without a
            // started manager nothing would complete the test, so the simulated waits simply go
            // on.
            if (milliseconds == 500 && testerStarted) {
                EXPECT_TRUE(palisor::testing::eventually([] { return TestConnectionManager::instance().isCompleted(); },
                                                         std::chrono::seconds(20)));
            }
            if (done() || orvik::threads::wallClockSeconds() >= limit) {
                // The request stays set after run() returns. A test that runs the worker again
                // must lift it first with setStopRequested(false, 0).
                BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
            }
        });
        BackupRestoreWorker().run();
    }
    bool logged(const std::string& part) const { return capturedLog.contains(part); }

    Rest rest;
    std::string address;
    bool testerStarted = false;
};

TEST_F(BackupRestoreWorkerTest, DelaysAreSetAndLoggedBeforeAnyEvent)
{
    runWorkerUntil([] { return true; });
    const std::string text = log();
    const size_t start = text.find("BackupRestoreWorker: start to run");
    const size_t retry = text.find("Event retry timeout is 30 seconds");
    const size_t custom = text.find("Event custom timeout is 300 seconds");
    const size_t resume = text.find("Event resume timeout is 900 seconds");
    const size_t disconnect = text.find("Event disconnect timeout is 1800 seconds");
    // A missing line gives npos, the largest size_t. For the earlier lines that breaks the
    // comparison with their successor, but a missing last line would satisfy it, so that one is
    // checked on its own.
    ASSERT_NE(disconnect, std::string::npos) << text;
    EXPECT_LT(start, retry);
    EXPECT_LT(retry, custom);
    EXPECT_LT(custom, resume);
    EXPECT_LT(resume, disconnect);
    EXPECT_TRUE(logged("BackupRestoreWorker: stop"));
}

TEST_F(BackupRestoreWorkerTest, BackupBeforeSynchronisationIsRetriedEvery30SecondsAndRestoreIsNot)
{
    BackupDataManager::getInstance().setRunningTaskUpdated(false);
    queueEvent(EVENT_TYPE_BACKUP, 41);
    // With start at 100, the first pass takes the backup at 101 and puts it back until 131. Taken
    // again at 131, it is put back until 161, which is the second expected time.
    const int64_t start = orvik::threads::wallClockSeconds();
    runWorkerUntil([&] { return returnedCount() == 2; });
    const std::vector<BackupRestoreEvent> returned = returnedEvents();
    ASSERT_EQ(returned.size(), 2u) << log();
    EXPECT_EQ(returned[0].next_retry_time, start + 1 + 30) << "taken at the first pass, back after 30 s";
    EXPECT_EQ(returned[1].next_retry_time, start + 31 + 30) << "taken again when due";
    EXPECT_EQ(countOf(log(), "Task setting or Running task does not sync yet. In order to make sure device uuid & "
                             "task uuid are unique and event is updated. Retry event."),
              2u);
    // The gate comes before the connection test: a backup put back there has not asked for one.
    EXPECT_FALSE(logged("start test connection"));

    // Backup 41 is still waiting in the list for its next retry and would otherwise take part in
    // the second run.
    BackupRestoreEventList::getInstance().clearAllEvents();
    BackupDataManager::getInstance().setStopRequested(false, 0);
    setDataPlane({});
    startTester();
    // The running-task flag is still false here, so a restore that reaches its connection test
    // shows that the gate holds back backups only. The empty data plane then makes that test fail,
    // which gives the run its end.
    queueEvent(EVENT_TYPE_RESTORE, 42);
    runWorkerUntil([&] { return logged("Test connection failed, running task id: 42"); });
    EXPECT_TRUE(logged("running task id: 42 start test connection")) << log();
}

TEST_F(BackupRestoreWorkerTest, VersionErrorInTheStatusReturnsTheEventFor1800Seconds)
{
    // Closes the synchronisation gate as well, so the last check of this test proves the order:
    // the version error is handled first and the gate's line never appears.
    BackupDataManager::getInstance().setTaskUpdated(false);
    struct Case {
        int status;
        Json::Value error;
        std::string message;
        int statusAfter;
    };
    // This error carries no server_version, which is why the first expected message says
    // \"unknown\" where the second shows 0200.
    Json::Value serverTooOld;
    serverTooOld["code"] = 7;
    Json::Value agentTooOld;
    agentTooOld["code"] = 6;
    agentTooOld["server_version"] = "0200";
    // The error code picks the message: 7 for a server that is too old, 6 for an agent that is.
    // The two rows also differ in the status: a backup status falls back to idle, while the
    // not-connected one is kept.
    const Case cases[] = {
        {kStatusBackupSnapshot, serverTooOld,
         "Backup server version too low, retry event later. agent version: 2.1.0-0818, min server version: 0210, "
         "server version: unknown, event: ",
         kStatusIdle},
        {kStatusNotConnected, agentTooOld,
         "Agent version too low, retry event later. agent version: 2.1.0-0818, min server version: 0210, server "
         "version: 0200, event: ",
         kStatusNotConnected},
    };
    for (const Case& c : cases) {
        BackupRestoreEventList::getInstance().clearAllEvents();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        Json::Value detail;
        detail["error"] = c.error;
        BackupDataManager::getInstance().setStatus(c.status, detail);
        const BackupRestoreEvent queued = queueEvent(EVENT_TYPE_BACKUP, 43);
        const int64_t start = orvik::threads::wallClockSeconds();
        const size_t before = returnedCount();
        runWorkerUntil([&] { return returnedCount() > before; });
        EXPECT_EQ(returnedEvents().back().next_retry_time, start + 1 + 1800) << c.message;
        // The message ends in the event's own text, so the opening brace shows that it was
        // appended.
        EXPECT_TRUE(logged(c.message + "{")) << log();
        EXPECT_TRUE(logged("\"running_task_id\":" + std::to_string(queued.running_task_id))) << log();
        int status = 0;
        Json::Value detailAfter;
        BackupDataManager::getInstance().getStatus(status, detailAfter);
        EXPECT_EQ(status, c.statusAfter) << c.message;
        EXPECT_EQ(detailAfter, detail) << "the error stays visible";
    }
    EXPECT_FALSE(logged("does not sync yet"));
}

TEST_F(BackupRestoreWorkerTest, FailedConnectionTestReturnsTheEventFor30Seconds)
{
    setDataPlane({});
    startTester();
    queueEvent(EVENT_TYPE_BACKUP, 44);
    const int64_t start = orvik::threads::wallClockSeconds();
    runWorkerUntil([&] { return returnedCount() == 1; });
    EXPECT_TRUE(logged("Test connection failed, running task id: 44")) << log();
    EXPECT_TRUE(logged("BackupRestoreWorker: event info: "));
    const std::vector<BackupRestoreEvent> returned = returnedEvents();
    ASSERT_EQ(returned.size(), 1u);
    // Taken at the first pass; the test's half-second wait ends within that second.
    EXPECT_EQ(returned[0].next_retry_time, start + 1 + 30);
    EXPECT_FALSE(logged("Set power state busy"));
}

// The manager is started only at the 70th half-second wait, which is 35 simulated seconds. The
// waiting line comes at retry 60, after 30 seconds, and is passed once on the way. The empty data
// plane then lets the test fail and the event return, which ends the run.
TEST_F(BackupRestoreWorkerTest, ConnectionTestOf35SecondsLogsOneWaitingLine)
{
    setDataPlane({});
    queueEvent(EVENT_TYPE_RESTORE, 45);
    int waits = 0;
    runWorkerUntil([&] { return returnedCount() == 1; },
                   [&](uint32_t milliseconds) {
                       if (milliseconds == 500 && ++waits == 70) {
                           startTester();
                       }
                   });
    EXPECT_EQ(countOf(log(), "waiting for test connection to complete for running task id: 45, retry count: 60"), 1u)
        << log();
    // Counts the line whatever its retry number, so a second one at another count would also fail
    // the test.
    EXPECT_EQ(countOf(log(), "waiting for test connection to complete"), 1u);
}

TEST_F(BackupRestoreWorkerTest, FinishedBackupIsRemovedAndTheHaltedStatusStays)
{
    rest.setStanding("POST", kFinishRoute, finishAnswer(2));
    for (const int status : {kStatusBackupTransferring, kStatusHaltedByServer}) {
        BackupRestoreEventList::getInstance().clearAllEvents();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupDataManager::getInstance().setStatus(status, Json::Value());
        // Gives the progress a value other than zero, so that the zeros read after the run show it
        // was reset.
        BackupDataManager::getInstance().updateProgress(10, 100);
        queueCancelledBackup(51);
        runOneEvent();
        // Checks both sides of the removal: the event is gone from storage, and the list itself
        // reports idle.
        EXPECT_TRUE(storedEvents().empty()) << log();
        EXPECT_TRUE(BackupRestoreEventList::getInstance().isIdle());
        int code = 0;
        Json::Value detail;
        BackupDataManager::getInstance().getStatus(code, detail);
        EXPECT_EQ(code, status == kStatusHaltedByServer ? kStatusHaltedByServer : kStatusIdle);
        // They start at 1 so that a zero can only have come from getProgress.
        uint64_t transferred = 1, delta = 1, total = 1, start = 1;
        int speed = 1;
        BackupDataManager::getInstance().getProgress(transferred, delta, total, speed, start);
        EXPECT_EQ(transferred, 0u);
        EXPECT_EQ(total, 0u);
    }
}

// The handler's result sets the delay while connected: 9 gives 1800 seconds, 7 gives 900 and 1
// gives 30, each with the task status kept. When disconnected, the result no longer matters: the
// event waits 1800 seconds and its task becomes pausing. Result 9 has the same delay both ways, so
// there only the status tells the two apart.
TEST_F(BackupRestoreWorkerTest, UnfinishedEventReturnsWithItsResultOrAsDisconnected)
{
    // The finish report refused as too old an agent: the handler's result is 9.
    Json::Value tooOld;
    tooOld["error_data"]["server_version"] = "3.2";
    rest.setStanding("POST", kFinishRoute, Rest::json(tooOld, 426));
    // A backup resumed after the service ended abnormally: the chain remaps its snapshot through the snapshot
    // tool, finds its resume row and hands the event back to wait. The handler's result is 7.
    palisor::testing::SnaptoolStandIn snaptool;
    // Stored once for both runs of the case: each of them queues a new event against the same
    // snapshot and resume rows.
    const SnapshotInfo resumedSnapshot = storeResumedBackup(snaptool, 54);
    struct Case {
        const char* name;
        std::function<void()> queue;
        int32_t delayWhenConnected;
        int32_t statusWhenConnected;
    };
    const Case cases[] = {
        {"result 9", [] { queueCancelledBackup(52); }, 1800, RUNNING_TASK_STATUS_CANCELING},
        {"result 7", [&] { queueResumedBackup(resumedSnapshot, 54); }, 900, RUNNING_TASK_STATUS_RUNNING},
    };
    for (const Case& c : cases) {
        for (const bool disconnected : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (disconnected ? ", disconnected" : ", connected"));
            BackupRestoreEventList::getInstance().clearAllEvents();
            BackupDataManager::getInstance().setStopRequested(false, 0);
            // Set before the event is queued, so the state already holds when the worker takes the
            // event and its handler returns.
            ConnectionState::instance().setDisconnected(disconnected);
            c.queue();
            const int64_t start = wholeSecond();
            runOneEvent();
            const std::vector<BackupRestoreEvent> returned = returnedEvents();
            ASSERT_FALSE(returned.empty()) << log();
            EXPECT_EQ(returned.back().next_retry_time, start + 1 + (disconnected ? 1800 : c.delayWhenConnected));
            EXPECT_EQ(returned.back().running_task_status,
                      disconnected ? RUNNING_TASK_STATUS_PAUSING : c.statusWhenConnected)
                << "reason 2 pauses the task, the handler's own result keeps it";
        }
    }
    // One line for each of the two runs with result 7. The handler therefore ran while
    // disconnected too, and the disconnected delay replaced its result afterwards.
    EXPECT_EQ(countOf(log(), "service abnormally exit, return event to wait for a while"), 2u) << log();

    // A file restore whose running task is not running yet: result 1.
    for (const bool disconnected : {false, true}) {
        BackupRestoreEventList::getInstance().clearAllEvents();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        ConnectionState::instance().setDisconnected(disconnected);
        queueEvent(EVENT_TYPE_RESTORE, 53, RUNNING_TASK_STATUS_WAITING);
        const int64_t start = wholeSecond();
        runOneEvent();
        const std::vector<BackupRestoreEvent> returned = returnedEvents();
        ASSERT_FALSE(returned.empty()) << log();
        EXPECT_EQ(returned.back().next_retry_time, start + 1 + (disconnected ? 1800 : 30)) << disconnected;
        EXPECT_EQ(returned.back().running_task_status,
                  disconnected ? RUNNING_TASK_STATUS_PAUSING : RUNNING_TASK_STATUS_WAITING);
    }
    EXPECT_FALSE(logged("Set power state busy")) << "neither event asks for the power state";
}

// The event has neither a running task id nor a snapshot, so its handler must first ask the server
// to start the backup, and the 503 refuses that. The plan's enable_wake_up is what asks for the
// busy power state. It is not cleared when the event goes back for its 30-second retry.
TEST_F(BackupRestoreWorkerTest, BackupThatCannotStartKeepsThePowerStateBusy)
{
    rest.setStanding("POST", kStartRoute, Rest::text(503, "{}"));
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_BACKUP;
    event.task_uuid = "plan-task-1";
    event.plan.uuid = "plan-1";
    event.plan.enable_wake_up = true;
    BackupRestoreEventList::getInstance().addEvent(event);
    const int64_t start = orvik::threads::wallClockSeconds();
    runOneEvent();
    const std::vector<BackupRestoreEvent> returned = returnedEvents();
    ASSERT_EQ(returned.size(), 1u) << log();
    EXPECT_EQ(returned[0].next_retry_time, start + 1 + 30) << "result 1";
    // A refused start is asked for once in the pass; the next attempt is left to the event's
    // retry.
    EXPECT_EQ(rest.requestsTo("POST", kStartRoute).size(), 1u);
    EXPECT_TRUE(logged("Set power state busy"));
    EXPECT_FALSE(logged("Clear power state"));
}

// Without events each pass of the worker waits its second; an event queued while it waits starts the next pass at
// once, on the worker's own thread in real time.
TEST_F(BackupRestoreWorkerTest, APassWaitsItsSecondAndStartsAtOnceWhenAnEventIsQueued)
{
    std::vector<uint32_t> waits;
    int passes = 0;
    // Without events the worker sleeps only between passes, so counting the calls of the condition
    // counts the passes. The step records each wait before the condition is tested, so the third
    // wait is in the list although it ends the run.
    runWorkerUntil([&] { return ++passes == 3; }, [&](uint32_t milliseconds) { waits.push_back(milliseconds); });
    EXPECT_EQ(waits, (std::vector<uint32_t>{1000, 1000, 1000}));

    BackupDataManager::getInstance().setStopRequested(false, 0);
    // Put back at the synchronisation gate: its log line tells that a pass took it.
    BackupDataManager::getInstance().setRunningTaskUpdated(false);
    // Written by the worker's thread and read by the test's, hence atomic.
    std::atomic<pid_t> workerThread{0};
    std::thread worker([&] {
        workerThread = palisor::testing::currentThreadId();
        BackupRestoreWorker().run();
    });
    ASSERT_TRUE(palisor::testing::eventually([&] { return logged("Event disconnect timeout is 1800 seconds"); }));
    ASSERT_TRUE(palisor::testing::reachesItsWait(workerThread));
    const auto queued = std::chrono::steady_clock::now();
    queueEvent(EVENT_TYPE_BACKUP, 46);
    EXPECT_TRUE(palisor::testing::eventually([&] { return logged("does not sync yet"); }));
    // Half of the worker's one-second wait is the bound: a worker that slept through its second
    // would take the event too late for it.
    EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(500)) << "waited out its second";
    // The stop is requested before the notification. The other way round, the worker could wake,
    // find no stop and begin another wait.
    BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    ThreadSignals::instance().notifyAll();
    worker.join();
}

// A backup put back because the plan or the running tasks were not synchronised waits for the synchronisation, its
// 30-second retry at the longest.
TEST_F(BackupRestoreWorkerTest, ABackupPutBackAtTheGateRunsOnceTheSynchronisationEnds)
{
    setDataPlane({});
    startTester();
    BackupDataManager::getInstance().setRunningTaskUpdated(false);
    queueEvent(EVENT_TYPE_BACKUP, 47);
    const int64_t start = orvik::threads::wallClockSeconds();
    // The start of the connection test is the sign that the backup got past the gate. With no
    // data-plane address nothing further is needed from the server.
    runWorkerUntil([&] { return logged("running task id: 47 start test connection"); },
                   [&](uint32_t) {
                       // Opens the gate once, after the first return: setting the flag makes the
                       // condition false from then on. The flag comes before the notification so
                       // that the pass it wakes already finds the gate open.
                       if (returnedCount() == 1 && !BackupDataManager::getInstance().isRunningTaskUpdated()) {
                           BackupDataManager::getInstance().setRunningTaskUpdated(true);
                           ThreadSignals::instance().notifyBackupRestoreWorker();
                       }
                   });
    ASSERT_TRUE(logged("running task id: 47 start test connection")) << log();
    EXPECT_EQ(countOf(log(), "does not sync yet"), 1u);
    // The first pass is at start + 1, so the retry alone would come at start + 31. Three seconds
    // leave room for the wake-up and for nothing near the retry.
    EXPECT_LE(orvik::threads::wallClockSeconds(), start + 3) << "taken again at the synchronisation, not after 30 s";
}

// The worker's wait for a connection test ends when the test completes; without a completion each wait lasts its
// half second.
TEST_F(BackupRestoreWorkerTest, TheConnectionTestWaitEndsWhenTheTestCompletes)
{
    TestConnectionManager& tester = TestConnectionManager::instance();
    {
        // The recorder lives only in this block, so the waits further down are real ones again.
        palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        tester.trigger();
        EXPECT_FALSE(tester.waitCompleted(std::chrono::milliseconds(500))) << "nothing runs the test yet";
        const std::vector<uint32_t> requested = sleeps.requested();
        // The recorded values are in microseconds, so 500000 is the half second asked for. They
        // are summed because the wait may be split into several sleeps.
        EXPECT_EQ(std::accumulate(requested.begin(), requested.end(), uint64_t{0}), 500000u);
    }
    startTester();
    // Lets the test triggered in the block above finish first, so that the timing below covers a
    // test of its own.
    ASSERT_TRUE(tester.waitCompleted(std::chrono::seconds(20)));
    // The manager's thread is between passes: the trigger ends its pause and the completion the worker's wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(BackupRestoreWorker().waitTestConnection(48));
    // 400 ms is less than a single half-second wait, so the call can meet it only if the
    // completion cut that wait short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400)) << log();
    EXPECT_FALSE(logged("waiting for test connection to complete"));
}

} // namespace
