// The backup handler's finish report and clean-up against the management service's REST stand-in, a real system
// database, the event list, the client log queue and the notification list. A cancel by the server and an event
// without a job chain reach the report without running the chain; an event whose finish was taken reaches only the
// clean-up.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "event-handlers/backup/backup_handler.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/sleep_recorder.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/sender.h"
#include "queues/backup_restore_event_list.h"
#include "queues/client_log_queue.h"
#include "state/backup_data_manager.h"
#include "support/marked_refusal.h"
#include "support/simulated_passes.h"
#include "support/snaptool_stand_in.h"
#include "support/stop_during_tool_call.h"
#include "system-db/system_db.h"
#include "utility/notification_helper.h"

namespace {

using Rest = palisor::testing::LoopbackManagementRest;
using Sleeps = palisor::testing::SleepRecorder<&orvik::setSleepHook>;
constexpr const char* kFinishRoute = "/agent-backup/v1/backup/finish";
constexpr const char* kDeviceSpecRoute = "/agent-backup/v2/agent/device-spec";
constexpr const char* kBaseObjectRoute = "/agent-backup/v1/backup/base-object";
constexpr const char* kTaskResultRoute = "/agent-backup/v1/agent/running-task/result/";
// 2^53 + 1, the first integer a double cannot hold: an id that went through a floating-point JSON
// number on its way would arrive as 9007199254740992 and fail the comparison.
constexpr uint64_t kDeviceId = 9007199254740993ULL;
constexpr uint64_t kRunningTaskId = 77;
// In microseconds, the unit in which the sleep hook records a requested pause.
constexpr uint32_t kTwoSeconds = 2000000;

// The reader's success is not looked at, so broken text shows up only in the checks that read the
// value.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// Takes 64 bits so that a test can answer with a status that does not fit an int.
Rest::Answer finishAnswer(Json::Int64 backupStatus)
{
    Json::Value answer;
    answer["data"]["backup_status"] = backupStatus;
    return Rest::json(answer);
}

// Once armed, the service is asked to stop the moment the finish's answer arrives: the clean-up after it is the first
// step the stop can end.
class StopAtTheFinishsAnswer : public Vyre::Http::RequestServicePlugin {
public:
    int afterResponse(const Vyre::Http::Request& request, Vyre::Http::Response&) override
    {
        // Installed for the whole fixture but idle until a test arms it. The stop is set while the
        // finish's response is still being handled, so the handler sees the report answered and
        // the stop requested at the same time.
        if (armed && request.path == kFinishRoute) {
            BackupDataManager::getInstance().setStopRequested(true, 1);
        }
        return 0;
    }

    bool armed = false;
};

// Joins the real handler to a loopback REST server, a database file, in-memory stores and a list
// of pending notifications. The handler reaches these through singletons that outlive a test, so
// SetUp gives them a known state and TearDown takes the test's objects out again. A test usually
// stores an event with storedBackup, scripts the finish answers, runs the handler and reads the
// traces: request bodies, the snapshot row, the resume row, cached keys, client logs and
// notifications.
class BackupHandlerTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        BackupRestoreEventList::getInstance().clearAllEvents();
        // A stop requested by an earlier test would end this one's run early.
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupDataManager::getInstance().setStatus(kStatusIdle, Json::Value());
        // A new store, so that the keys the clean-up writes read as empty until this test's
        // handler sets them.
        Cache::KVService::getInstance().init(new Cache::MemoryStore);
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, "access-token-1");
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        // The loopback server is reached over TLS, and its own CA file lets the sender accept its
        // certificate.
        sender->setCaFile(rest.caFile());
        auto service = Vyre::createRequestService(sender, 0);
        // Makes an answer that carries the member `role_refused` count as a RoleInvalid refusal,
        // which the table of failed reports uses.
        service->addPlugin(
            std::make_shared<palisor::testing::MarkedRefusal<Vyre::Authentication::RoleInvalid>>("role_refused"));
        service->addPlugin(stopAtTheFinishsAnswer);
        // All three service addresses lead to the one loopback server, so whatever the handler
        // sends is recorded there.
        const std::string address = "127.0.0.1:" + std::to_string(rest.port());
        Vyre::ApiService::instance().init(std::move(service), ServiceUrls{address, address, address});
        ConnectionInfo connection;
        connection.device_id = kDeviceId;
        // Must follow the set-up of the key-value store, where the connection is kept: a test
        // below replaces that store and the handler can then no longer read the connection.
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo()), 0);
        auto pending = std::make_unique<PendingNotifications>();
        // The pointer is taken before the move, because the helper owns the list from the next
        // line on. It may be used until TearDown gives the helper another one.
        notifications = pending.get();
        NotificationHelper::getInstance().initialize(std::move(pending));
        drainLogs();
    }
    void TearDown() override
    {
        drainLogs();
        NotificationHelper::getInstance().initialize();
        // The service points at this test's loopback server, which goes away with the fixture, so
        // it is taken out first.
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
        // A test that ends early on a failed assertion may have left its stop in place.
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupDataManager::getInstance().setStatus(kStatusIdle, Json::Value());
        BackupRestoreEventList::getInstance().clearAllEvents();
        SystemDB::deinitialize();
    }

    // Empties both queues but returns the running-task logs alone, so activity logs never enter a
    // count. Tests also call it just to discard what is queued.
    static std::list<ClientLog> drainLogs()
    {
        std::list<ClientLog> logs;
        ClientLogQueue::instance().takeRunningTaskLogs(logs);
        std::list<ClientLog> activity;
        ClientLogQueue::instance().takeActivityLogs(activity);
        return logs;
    }

    // A backup event of a started running task with a stored snapshot row and resume row, which the list holds as
    // its running event; `cancelled` makes the server cancel it.
    BackupRestoreEvent storedBackup(bool cancelled, int32_t eventType = EVENT_TYPE_BACKUP,
                                    uint64_t runningTaskId = kRunningTaskId)
    {
        SnapshotInfo snapshot;
        snapshot.main_account_id = "account-1";
        snapshot.status = "running";
        int64_t id = 0;
        // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(SystemDB::addSnapshot(snapshot, id), 0);
        snapshotId = id;
        ResumeInfo resume;
        // Keyed by the constant and not by the event's id, so that a test with running task 0
        // still has a resume row whose fate it can check.
        resume.running_task_id = kRunningTaskId;
        EXPECT_EQ(SystemDB::addResumeInfo(resume), 0);

        BackupRestoreEvent event;
        event.event_type = eventType;
        event.task_uuid = "plan-task-1";
        event.running_task_id = runningTaskId;
        // The canceling status is what makes the handler pass over the job chain and go straight
        // to the report.
        event.running_task_status = cancelled ? RUNNING_TASK_STATUS_CANCELING : RUNNING_TASK_STATUS_RUNNING;
        event.snapshot_id = id;
        event.version_uuid = "version-1";
        event.result_uuid = "result-1";
        BackupRestoreEventList::getInstance().addEvent(event);
        BackupRestoreEvent taken;
        // Popping the event makes it the list's running one, the state in which the worker hands
        // an event to the handler. It also requires that no older event is waiting, which is why
        // the tables clear the list after each row.
        EXPECT_TRUE(BackupRestoreEventList::getInstance().popNextEvent(taken));
        return taken;
    }

    // The clean-up deletes this row, so tests read its absence as the sign that the clean-up ran
    // to that point.
    bool resumeRowExists()
    {
        bool found = false;
        EXPECT_EQ(SystemDB::hasResumeInfo(found, kRunningTaskId), 0);
        return found;
    }
    // Reads the row of the latest storedBackup call, whose id is in `snapshotId`; the word there
    // is "running" until a handler or a test changes it.
    std::string storedStatus()
    {
        SnapshotInfo snapshot;
        EXPECT_EQ(SystemDB::getSnapshotByID(snapshotId, snapshot), 0);
        return snapshot.status;
    }
    // The server keeps its requests for the whole test, so the result grows from row to row.
    // Tables note the size before a run and compare the difference, or look at the last body.
    std::vector<Json::Value> bodiesTo(const char* route) const
    {
        std::vector<Json::Value> bodies;
        for (const auto& request : rest.requestsTo("POST", route)) {
            bodies.push_back(parse(request.body));
        }
        return bodies;
    }
    // A key that was never set reads as the empty string, which is how tests see that the clean-up
    // has not marked the backup.
    static std::string cached(const char* key)
    {
        std::string value;
        Cache::KVService::getInstance().get(key, value);
        return value;
    }
    static Json::Value statusDetail(int& code)
    {
        Json::Value detail;
        BackupDataManager::getInstance().getStatus(code, detail);
        return detail;
    }

    Rest rest;
    const std::shared_ptr<StopAtTheFinishsAnswer> stopAtTheFinishsAnswer = std::make_shared<StopAtTheFinishsAnswer>();
    int64_t snapshotId = 0;
    // Not owned: the notification helper holds the list.
    PendingNotifications* notifications = nullptr;
};

TEST_F(BackupHandlerTest, AServerCancelSkipsTheChainAndReportsCancelledWithTheErrorAndNoSizes)
{
    rest.script("POST", kFinishRoute, {finishAnswer(5)});
    BackupRestoreEvent event = storedBackup(true);
    BackupHandler handler;
    EXPECT_EQ(handler.run(event), 0);

    const std::vector<Json::Value> finishes = bodiesTo(kFinishRoute);
    ASSERT_EQ(finishes.size(), 1u);
    const Json::Value& request = finishes[0];
    // The report's status numbers in these tests are 2 for success, 3 for partial success, 4 for
    // failed and 5 for cancelled.
    EXPECT_EQ(request["client_status"], 5);
    EXPECT_EQ(request["device_id"].asUInt64(), kDeviceId);
    EXPECT_EQ(request["version_uuid"], "version-1");
    EXPECT_EQ(request["result_uuid"], "result-1");
    for (const char* member : {"errno", "error_msg", "exception"}) {
        EXPECT_TRUE(request.isMember(member)) << member;
    }
    for (const char* size : {"transfer_size", "dedup_size", "network_transferred_size", "total_progress"}) {
        // The type is checked as well as the value, since jsoncpp also reads an absent member as
        // 0.
        EXPECT_TRUE(request[size].isInt() && request[size].asInt() == 0) << size << ": " << request[size];
    }
    EXPECT_FALSE(request.isMember("anomaly_detection_data"));
    EXPECT_FALSE(request["db_info"]["enable_db_backup"].asBool());
    // The device layout is not sent for a cancelled backup; the finish is the one report.
    EXPECT_TRUE(bodiesTo(kDeviceSpecRoute).empty());

    EXPECT_EQ(storedStatus(), "cancel");
    EXPECT_FALSE(resumeRowExists());
    EXPECT_EQ(cached(CacheKey::BackedUp), "1");
    // The clean-up leaves two marks in the store: the backup is noted as done and the count of
    // abnormal exits goes back to zero.
    EXPECT_EQ(cached(CacheKey::AbnormallyExitTimes), "0");
    const std::list<ClientLog> logs = drainLogs();
    ASSERT_EQ(logs.size(), 1u);
    // Log 1103 goes with a cancelled backup, 1104 with a failed one and 1102 with a complete one,
    // as the tables below show.
    EXPECT_EQ(logs.front().type, 1103);
    ASSERT_EQ(notifications->notifications.size(), 1u);
    EXPECT_EQ(notifications->notifications.front().type, 7);
    EXPECT_EQ(notifications->notifications.front().action_type, 3);
    EXPECT_EQ(notifications->notifications.front().data["status"], 5);
    EXPECT_TRUE(capturedLog.contains("Backup is cancelled occurred by server")) << log();
}

// A report says cancelled when the server cancelled the task, failed when a job failed (here the base-object query is
// refused): the answer's word is kept, logged and notified, but for a word that would make the failed or cancelled
// backup a base, where the agent's own word stands; any other integer gives the empty word. The failed chain stopped
// before it took up a snapshot record, so its word is logged only and the stored record stays as it was.
TEST_F(BackupHandlerTest, TheAnswersStatusWordDecidesTheBackupsWordUnlessItWouldMakeAFailedOrCancelledBackupABase)
{
    const Json::Value failedData = parse(R"({"status":4})");
    const Json::Value cancelledData = parse(R"({"status":5})");
    // A standing answer, so each row that is not cancelled has its chain fail at the same query,
    // and its report says 4.
    rest.setStanding("GET", kBaseObjectRoute, Rest::text(400, "{}"));
    // `cancelled` picks the report, 5 or 4, and `backupStatus` is what the server answers to it.
    // With {true, 2} the agent reports 5, the server answers success, and the agent keeps "cancel"
    // and logs a warning. With {false, 5} it reports 4 and takes over the server's "cancel", as
    // that word makes no base of the backup. An unknown number such as 7 gives the empty word, log
    // 1104 and a notification without data.
    struct Row {
        bool cancelled;
        Json::Int64 backupStatus;
        const char* word;
        int logId;
        Json::Value data;
        // The warning that the agent's own word was kept; empty when the server's stands.
        const char* kept;
    } rows[] = {
        {true, 2, "cancel", 1103, cancelledData, "reported as 'cancelled', keep 'cancel'"},
        {true, 3, "cancel", 1103, cancelledData, "reported as 'cancelled', keep 'cancel'"},
        {true, 4, "error", 1104, failedData, ""},
        {true, 5, "cancel", 1103, cancelledData, ""},
        {true, 7, "", 1104, Json::Value(), ""},
        {true, -1, "", 1104, Json::Value(), ""},
        {false, 2, "error", 1104, failedData, "reported as 'failed', keep 'error'"},
        {false, 3, "error", 1104, failedData, "reported as 'failed', keep 'error'"},
        {false, 4, "error", 1104, failedData, ""},
        {false, 5, "cancel", 1103, cancelledData, ""},
        {false, 7, "", 1104, Json::Value(), ""},
        {false, -1, "", 1104, Json::Value(), ""},
        // Beyond an int: no word, though its low 32 bits read 2.
        {false, 4294967298, "", 1104, Json::Value(), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.cancelled ? "cancelled, " : "failed, ") + std::to_string(row.backupStatus));
        // The log and the requests run on through the table, so the sizes taken here mark where
        // this row's part begins.
        const size_t logged = log().size();
        const size_t finished = bodiesTo(kFinishRoute).size();
        notifications->notifications.clear();
        rest.script("POST", kFinishRoute, {finishAnswer(row.backupStatus)});
        BackupRestoreEvent event = storedBackup(row.cancelled);
        BackupHandler handler;
        EXPECT_EQ(handler.run(event), 0);
        const std::vector<Json::Value> finishes = bodiesTo(kFinishRoute);
        ASSERT_EQ(finishes.size(), finished + 1);
        EXPECT_EQ(finishes.back()["client_status"], row.cancelled ? 5 : 4);
        const std::string logText = log().substr(logged);
        // The quotes are part of the search, so a row with the empty word demands "status is ''"
        // and not just any status line.
        EXPECT_NE(logText.find("status is '" + std::string(row.word) + "'"), std::string::npos) << logText;
        // The cancelled rows store the resulting word, even the empty one. The failed rows still
        // read "running", because their chain never loaded the snapshot record.
        EXPECT_EQ(storedStatus(), row.cancelled ? row.word : "running");
        const std::list<ClientLog> logs = drainLogs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs.front().type, row.logId);
        ASSERT_EQ(notifications->notifications.size(), 1u);
        EXPECT_EQ(notifications->notifications.front().type, 7);
        EXPECT_EQ(notifications->notifications.front().data, row.data);
        if (*row.kept != '\0') {
            EXPECT_NE(logText.find(row.kept), std::string::npos) << logText;
        } else {
            // Where the server's word stands, the warning about keeping the agent's own must not
            // appear either.
            EXPECT_EQ(logText.find("Server answered backup status '"), std::string::npos) << logText;
        }
        // The next row's storedBackup pops an event, and with the list emptied it can only be the
        // one it has just added.
        BackupRestoreEventList::getInstance().clearAllEvents();
    }
}

TEST_F(BackupHandlerTest, FailedReportsGiveTheirResultsAndRecordOnlyWhatTheyMust)
{
    // Sent with status 403, this message is what the client takes for a clock difference and not
    // for a plain refusal.
    const Json::Value skew = parse(R"({"message":"request at an invalid date string, rejected"})");
    const Json::Value upgrade = parse(R"({"error_data":{"server_version":"3.2","model_type":"X1"}})");
    // `stopReason` 0 means no stop, 1 a service stop and 2 a sign-out. In this table 0 is an
    // accepted report and 5 an event that ends without one, both cleaned up; 1 and 9 keep the
    // event and its resume row for a later try. The same bad gateway shows all three ways: tried
    // again when nothing stops it, result 1 under a service stop, result 5 under a sign-out.
    struct Row {
        const char* name;
        std::vector<Rest::Answer> answers;
        int stopReason;
        int result;
        bool cleanedUp;
        size_t twoSecondPauses;
        // Stored only after an accepted report.
        const char* storedWord;
    } rows[] = {
        {"time skew while stopping", {Rest::json(skew, 403)}, 1, 1, false, 0, "running"},
        {"role refused", {Rest::json(parse(R"({"role_refused":true})"))}, 0, 5, true, 0, "running"},
        {"suspended account",
         {Rest::json(parse(R"({"message":"public key is in blacklist"})"), 403)},
         0,
         5,
         true,
         0,
         "running"},
        {"agent too old", {Rest::json(upgrade, 426)}, 0, 9, false, 0, "running"},
        {"bad gateway, then accepted", {Rest::text(502, "{}"), finishAnswer(4)}, 0, 0, true, 1, "error"},
        {"bad gateway while stopping", {Rest::text(502, "{}")}, 1, 1, false, 0, "running"},
        {"bad gateway while signing out", {Rest::text(502, "{}")}, 2, 5, true, 0, "running"},
        {"rejected", {Rest::text(400, "{}")}, 0, 5, true, 0, "running"},
        {"rate limited, then accepted",
         {Rest::text(429, "Too Many Requests"), finishAnswer(4)},
         0,
         0,
         true,
         1,
         "error"},
        {"a CDN's server-down page, then accepted",
         {Rest::text(521, "<html>Web server is down</html>"), finishAnswer(4)},
         0,
         0,
         true,
         1,
         "error"},
        {"a maintenance page answered 200, then accepted",
         {{200, "<html><h1>Down for maintenance</h1></html>", {{"Content-Type", "text/html"}}, {}}, finishAnswer(4)},
         0,
         0,
         true,
         1,
         "error"},
        {"a JSON object of another server answered 200, then accepted",
         {Rest::json(parse(R"({"status":"ok"})")), finishAnswer(4)},
         0,
         0,
         true,
         1,
         "error"},
        {"OK answered 200, then accepted", {Rest::text(200, "OK"), finishAnswer(4)}, 0, 0, true, 1, "error"},
        {"a JSON object of another server while stopping",
         {Rest::json(parse(R"({"status":"ok"})"))},
         1,
         1,
         false,
         0,
         "running"},
        {"gone", {Rest::text(410, "{}")}, 0, 5, true, 0, "running"},
        {"time skew, then accepted", {Rest::json(skew, 403), finishAnswer(5)}, 0, 0, true, 1, "cancel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Records the pauses the handler asks for instead of letting them pass. It lives for one
        // row, so its list starts empty each time.
        const Sleeps sleeps;
        // Set before the run, so the handler meets the stop when it has to decide whether to pause
        // and send again.
        BackupDataManager::getInstance().setStopRequested(row.stopReason != 0, row.stopReason);
        const size_t before = bodiesTo(kFinishRoute).size();
        rest.script("POST", kFinishRoute, row.answers);
        BackupRestoreEvent event = storedBackup(true);
        BackupHandler handler;
        EXPECT_EQ(handler.run(event), row.result);
        // As many reports as scripted answers: no answer was left unused and no report was sent
        // beyond the last one.
        EXPECT_EQ(bodiesTo(kFinishRoute).size() - before, row.answers.size());
        // With one pause expected, the list must be exactly {2000000}; with none expected, it must
        // be empty.
        EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(row.twoSecondPauses, kTwoSeconds));
        EXPECT_EQ(resumeRowExists(), !row.cleanedUp);
        EXPECT_EQ(storedStatus(), row.storedWord);
        // The running-task log belongs to an accepted report, so a report that was refused or put
        // off leaves the queue empty.
        EXPECT_EQ(drainLogs().size(), row.result == 0 ? 1u : 0u);
        EXPECT_EQ(event.abort_reason, row.stopReason) << "a stop reason is kept in the event";
        // Cleared before the next row, whose set-up and run must not see this row's stop.
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupRestoreEventList::getInstance().clearAllEvents();
    }
}

// A finish tried again every 2 s logs its failures as the long poll does: the first five in a row, their exchanges
// included, then none until the appliance answers, which one line tells with the count of the failed tries.
TEST_F(BackupHandlerTest, AFinishTriedAgainLogsItsFirstFiveFailuresAndOneLineOnceItIsAnswered)
{
    const Rest::Answer skew = Rest::json(parse(R"({"message":"request at an invalid date string, rejected"})"), 403);
    // `loggedSends` counts the sends that reach the log, the answered one included, and stops at
    // five. Three failures give 3 + 1 = 4 lines. Nine failures give 5, since the tenth send,
    // though answered, comes after the logging has gone quiet. `failureLine` is the text each
    // failure writes, which differs for a clock difference.
    struct Row {
        const char* name;
        Rest::Answer failure;
        size_t failures;
        const char* failureLine;
        size_t loggedSends;
    } rows[] = {
        {"answered at once", Rest::text(502, "{}"), 0, "exception: ", 1},
        {"three bad gateways", Rest::text(502, "{}"), 3, "exception: ", 4},
        {"nine bad gateways", Rest::text(502, "{}"), 9, "exception: ", 5},
        {"nine answers of another server", Rest::json(parse(R"({"status":"ok"})")), 9, "exception: ", 5},
        {"nine time skews", skew, 9, "encounter time skew error", 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Sleeps sleeps;
        const size_t logged = log().size();
        // The same failure repeated, then one accepted answer, so the run ends after `failures` +
        // 1 sends.
        std::vector<Rest::Answer> answers(row.failures, row.failure);
        answers.push_back(finishAnswer(2));
        rest.script("POST", kFinishRoute, answers);
        BackupRestoreEvent event = storedBackup(true);
        EXPECT_EQ(BackupHandler().run(event), 0);
        // Only the logging is cut short; the pause before every new try stays as it was.
        EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(row.failures, kTwoSeconds)) << "the pace stays 2 s";
        const std::string logText = log().substr(logged);
        EXPECT_EQ(palisor::testing::countOf(logText, row.failureLine), std::min<size_t>(row.failures, 5)) << logText;
        EXPECT_EQ(palisor::testing::countOf(logText, std::string("send [POST](") + kFinishRoute + ")"), row.loggedSends)
            << logText;
        const std::string reached = "Backup finish reached the server again after ";
        // The line tells of a recovery, so a finish answered at the first try must not write it.
        EXPECT_EQ(palisor::testing::countOf(logText, reached), row.failures == 0 ? 0u : 1u) << logText;
        if (row.failures != 0) {
            // The line gives all failed tries, not just the logged ones: nine failures read "9
            // failed tries" although five were logged.
            EXPECT_NE(logText.find(reached + std::to_string(row.failures) + " failed tries in "), std::string::npos)
                << logText;
        }
        // The answer was success for a cancelled backup, so the agent's own word is the one
        // stored.
        EXPECT_EQ(storedStatus(), "cancel") << "recorded once answered";
        drainLogs();
        BackupRestoreEventList::getInstance().clearAllEvents();
    }
}

// A report the server refuses for good, as one that no longer has the backup's task, plan or device (a first report,
// or one sent again after the server took it and ended the task): it goes no more, and the event ends at once. The
// backup takes the outcome the server's result of its version holds, when that result is of a backup since its
// snapshot; otherwise it is no base. An answer that may pass later is no refusal: the event is tried again.
TEST_F(BackupHandlerTest, AReportRefusedForGoodGoesNoMoreAndTheBackupTakesTheOutcomeTheServerHolds)
{
    // The border between results: one from this second or later belongs to the backup, an earlier
    // one does not. The rows try 60 seconds after it, the very second, and an hour before it.
    constexpr int64_t kSnapshotStart = 1800000000;
    // The report as an earlier process sent it. It goes again with this content although the event
    // now counts as cancelled.
    const Json::Value success =
        parse(R"({"client_status":2,"device_id":9007199254740993,"transfer_size":4096,"version_uuid":"version-1"})");
    // Both members are passed as JSON values, so that a row can send them as numbers or, like "2",
    // as text.
    const auto result = [](const Json::Value& status, const Json::Value& time) {
        Json::Value answer;
        answer["data"]["backup_result"]["last_backup_status"] = status;
        answer["data"]["backup_result"]["last_backup_time"] = time;
        return Rest::json(answer);
    };
    const Rest::Answer tookTheSuccess = result(2, Json::Int64(kSnapshotStart + 60));
    const Rest::Answer noResult = Rest::json(parse(R"({"data":{}})"));
    // Each row pairs a refusal with what the server then says about the version. A result of this
    // backup gives 0 and its word: status 2 stores "complete" with log 1102, status 5 stores
    // "cancel" with log 1103. No result, an unreadable one or one from before the snapshot gives 5
    // and leaves the stored word alone. The maintenance answer is the counter-example: it gives 1,
    // no question is asked, and `line` is null.
    struct Row {
        const char* name;
        Rest::Answer refusal;
        // Null: the first report, of a backup the server cancelled; else the report sent before the service ended.
        Json::Value sentFinish;
        Rest::Answer serverResult;
        int result;
        const char* storedWord;
        // The running-task log of a recorded outcome, 0 for none.
        int logId;
        // Part of the one log line that names the refusal; null where the answer is not to be
        // taken as a refusal.
        const char* line;
    } rows[] = {
        {"running task not found, first report, no result", Rest::backupServerError(400, 8193), Json::Value(), noResult,
         5, "running", 0,
         "(Vyre::Agent::RunningTaskNotFound: refused by the stand-in) and holds no outcome of the backup"},
        {"running task not found, sent again, the server took the success", Rest::backupServerError(400, 8193), success,
         tookTheSuccess, 0, "complete", 1102,
         "(Vyre::Agent::RunningTaskNotFound: refused by the stand-in) and holds the backup's outcome 'complete'"},
        {"invalid plan task, the result as text", Rest::backupServerError(400, 32773), success,
         result("2", std::to_string(kSnapshotStart)), 0, "complete", 1102, "(Vyre::Agent::InvalidPlanTask: "},
        {"device removed, the result of an earlier backup", Rest::backupServerError(403, 28673), success,
         result(2, Json::Int64(kSnapshotStart - 3600)), 5, "running", 0, "(Vyre::Agent::DeviceRemoved: "},
        {"token not found, the result unreadable", Rest::backupServerError(404, 28674), success, Rest::text(500, "{}"),
         5, "running", 0, "(Vyre::Agent::TokenNotFound: "},
        {"not found, sent again, the server took the success", Rest::json(Json::Value(Json::objectValue), 404), success,
         tookTheSuccess, 0, "complete", 1102, "(Vyre::Http::NotFound: Not found) and holds the backup's outcome"},
        {"conflict, the server holds a cancel", Rest::json(Json::Value(Json::objectValue), 409), success,
         result(5, Json::Int64(kSnapshotStart + 1)), 0, "cancel", 1103, "(Vyre::Http::Conflict: Conflict)"},
        {"server under maintenance: no refusal", Rest::backupServerError(400, 12290), success, tookTheSuccess, 1,
         "running", 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row reports on its own: a failed assertion ends its row, not the rows after it.
        [&] {
            drainLogs();
            const Sleeps sleeps;
            const size_t logBefore = log().size();
            const size_t reportsBefore = bodiesTo(kFinishRoute).size();
            const size_t resultsBefore = rest.requestsTo("GET", kTaskResultRoute).size();
            // Standing answers, not scripted ones: a second report would be refused the same way
            // and show up in the count.
            rest.setStanding("POST", kFinishRoute, row.refusal);
            rest.setStanding("GET", kTaskResultRoute, row.serverResult);
            BackupRestoreEvent event = storedBackup(true);
            SnapshotInfo snapshot;
            ASSERT_EQ(SystemDB::getSnapshotByID(snapshotId, snapshot), 0);
            // The time the server's result is compared with, so it has to be in the stored row
            // before the run.
            snapshot.device_spec.snapshot_start_time = kSnapshotStart;
            ASSERT_EQ(SystemDB::updateSnapshot(snapshot), 0);
            // Null leaves the handler to build the report itself, which then says 5 for the
            // cancelled task.
            event.sent_finish = row.sentFinish;

            EXPECT_EQ(BackupHandler().run(event), row.result);
            const std::vector<Json::Value> reports = bodiesTo(kFinishRoute);
            ASSERT_EQ(reports.size(), reportsBefore + 1) << "one report, never a second";
            // A report sent before goes out with its own status 2; the cancel that the event has
            // taken on since does not change it.
            EXPECT_EQ(reports.back()["client_status"], row.sentFinish.isNull() ? 5 : 2);
            EXPECT_TRUE(sleeps.requested().empty()) << "no pause: nothing is tried again";
            EXPECT_EQ(storedStatus(), row.storedWord);
            // The resume row goes exactly when the result ends the event: 0 and 5 delete it, 1
            // keeps it.
            EXPECT_EQ(resumeRowExists(), !endsEvent(row.result)) << "an ended event is cleaned up";
            const std::list<ClientLog> logs = drainLogs();
            EXPECT_EQ(logs.size(), row.logId == 0 ? 0u : 1u);
            if (row.logId != 0 && !logs.empty()) {
                EXPECT_EQ(logs.front().type, row.logId);
            }
            const std::string logText = log().substr(logBefore);
            const std::vector<Rest::Request> asked = rest.requestsTo("GET", kTaskResultRoute);
            if (row.line == nullptr) {
                EXPECT_EQ(asked.size(), resultsBefore) << "nothing to ask: the report goes again";
                EXPECT_EQ(logText.find("The server refused the finish report"), std::string::npos) << logText;
            } else {
                ASSERT_EQ(asked.size(), resultsBefore + 1);
                // The question is asked for the version, so a result of another version cannot be
                // taken for this backup's.
                EXPECT_NE(asked.back().query.find("version_uuid=version-1"), std::string::npos) << asked.back().query;
                EXPECT_EQ(
                    palisor::testing::countOf(logText, "The server refused the finish report of running task '77'"), 1u)
                    << logText;
                EXPECT_NE(logText.find(row.line), std::string::npos) << logText;
                EXPECT_EQ(logText.find("exception: "), std::string::npos) << "one line says it:\n" << logText;
            }
        }();
        BackupRestoreEventList::getInstance().clearAllEvents();
        // The row that is put off keeps its resume row; it is removed by hand so that the next row
        // begins with its own.
        SystemDB::removeResumeInfo(kRunningTaskId);
    }
}

TEST_F(BackupHandlerTest, StatusShownAfterAVersionRefusalAndAfterATimeSkewWait)
{
    rest.script("POST", kFinishRoute,
                {Rest::json(parse(R"({"error_data":{"server_version":"3.2","model_type":"X1"}})"), 426)});
    BackupRestoreEvent event = storedBackup(true);
    // 9 is the result for a refusal by version: the event is kept and the report put off, not
    // given up.
    EXPECT_EQ(BackupHandler().run(event), 9);
    int code = 0;
    Json::Value detail = statusDetail(code);
    // The status goes back to idle, but with an error attached that carries what the server said
    // about itself, for whoever shows the status.
    EXPECT_EQ(code, kStatusIdle);
    EXPECT_EQ(detail["error"]["code"], 6);
    EXPECT_EQ(detail["error"]["server_version"], "3.2");
    EXPECT_EQ(detail["error"]["model_type"], "X1");
    // The installer address is put together from the model and the version in the refusal, here
    // "X1" and "3.2".
    EXPECT_NE(detail["error"]["installer_url"].asString().find("X1?version=3.2"), std::string::npos) << detail;
    EXPECT_TRUE(capturedLog.contains("agent version too low, retry backup finish later: ")) << log();
    BackupRestoreEventList::getInstance().clearAllEvents();

    // Installed only now: from here on the handler is expected to pause, while the refusal above
    // returned at once.
    const Sleeps sleeps;
    rest.script(
        "POST", kFinishRoute,
        {Rest::json(parse(R"({"message":"request at an invalid date string, rejected"})"), 403), finishAnswer(2)});
    event = storedBackup(true);
    EXPECT_EQ(BackupHandler().run(event), 0);
    detail = statusDetail(code);
    // The wait for the clock may show another status, so the handler has to restore this one
    // before it goes on.
    EXPECT_EQ(code, kStatusBackupRunning) << "back to running after the wait";
    EXPECT_TRUE(capturedLog.contains("encounter time skew error")) << log();
}

TEST_F(BackupHandlerTest, AFailedLogTruncationMakesAPartialSuccessReportedAfterTheDeviceSpecification)
{
    // No route answers the database credential, so the truncation cannot start.
    rest.script("POST", kFinishRoute, {finishAnswer(3)});
    rest.setStanding("POST", kDeviceSpecRoute, Rest::json(parse(R"({"data":{}})")));
    // The backup handler has no job chain for this type, so the run gets past the jobs with
    // outcome 0 and reaches the reporting with nothing backed up. That leaves the log truncation
    // as the one step that can lower the outcome.
    BackupRestoreEvent event = storedBackup(false, EVENT_TYPE_RESTORE);
    BackupPlan plan;
    plan.enable_app_aware_bkp = true;
    plan.backup_type = 3;
    plan.logs_processing = 1;
    BackupPlanTask task;
    task.source_type = 1;
    // The key has to equal the event's `task_uuid`, which is how the handler finds the task in the
    // plan.
    plan.tasks["plan-task-1"] = task;
    event.plan = plan;
    BackupHandler handler;
    EXPECT_EQ(handler.run(event), 0) << "no job chain for this type: the outcome is 0";

    const std::vector<Json::Value> specs = bodiesTo(kDeviceSpecRoute);
    const std::vector<Json::Value> finishes = bodiesTo(kFinishRoute);
    ASSERT_EQ(specs.size(), 1u);
    ASSERT_EQ(finishes.size(), 1u);
    // Success lowered to partial success: a failed truncation counts against the backup without
    // making it a failed one.
    EXPECT_EQ(finishes[0]["client_status"], 3);
    EXPECT_TRUE(finishes[0]["db_info"]["enable_db_backup"].asBool());
    EXPECT_EQ(specs[0]["running_task_id"].asUInt64(), kRunningTaskId);
    // Both reports carry the same database part, so the two must not be built from different
    // states.
    EXPECT_EQ(specs[0]["db_info"], finishes[0]["db_info"]);
    EXPECT_TRUE(specs[0].isMember("snapshot_info"));
    EXPECT_TRUE(finishes[0].isMember("anomaly_detection_data"));
    const auto all = rest.requests();
    // The requests are in order of arrival, so comparing the two positions gives the order of
    // sending. Both counts were checked above, so neither search ends without a match.
    const auto specAt = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == kDeviceSpecRoute; });
    const auto finishAt = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.path == kFinishRoute; });
    EXPECT_LT(specAt, finishAt) << "the device layout goes first";
    EXPECT_EQ(storedStatus(), "running") << "only a backup event stores the status word";
}

// The stored event of a backup whose finish the server took before the service ended, read back by a start, and
// canceling since the server's running tasks no longer name it. The handler completes the clean-up only: no report,
// and the snapshot row keeps the server's word. Of the uploaded snapshots, the one the upload had transitioned is
// left alone; the other, whose transition the driver refuses now, is logged once as gone, with no error.
TEST_F(BackupHandlerTest, AStartCompletesOnlyTheCleanUpOfABackupWhoseFinishWasTaken)
{
    palisor::testing::SnaptoolStandIn snaptool;
    // The refusal shows that the handler does not treat a transition that fails at this late point
    // as an error.
    snaptool.answer("transition_snapshot", R"({"success":false})");
    BackupRestoreEvent event = storedBackup(true);
    SnapshotInfo snapshot;
    ASSERT_EQ(SystemDB::getSnapshotByID(snapshotId, snapshot), 0);
    // storedBackup wrote "running"; the word of the finish that was taken is put in its place.
    snapshot.status = "complete";
    DiskImage image;
    image.image_name = "D(disk-1).img";
    // Two volume snapshots that differ in one point: the first is also listed as transitioned in
    // the event.
    for (const std::string id : {"kept-snapshot", "lost-snapshot"}) {
        DiskInterval interval;
        interval.type = 1;
        interval.snapshot_id = id;
        interval.volume_name = "volume-of-" + id;
        image.intervals.push_back(interval);
    }
    snapshot.disk_images.push_back(image);
    ASSERT_EQ(SystemDB::updateSnapshot(snapshot), 0);
    // This mark is what makes the handler leave out the report and go on with the clean-up.
    event.finish_taken = true;
    event.transitioned_snapshots = {"kept-snapshot"};
    // Written and read back, and the handler runs on the copy that was read, so the mark and the
    // list of transitioned snapshots have to survive in the event's row.
    ASSERT_EQ(SystemDB::addBackupRestoreEvent(event), 0);
    std::vector<BackupRestoreEvent> stored;
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(stored), 0);
    ASSERT_EQ(stored.size(), 1u);

    EXPECT_EQ(BackupHandler().run(stored.front()), 0);
    EXPECT_TRUE(bodiesTo(kFinishRoute).empty());
    EXPECT_FALSE(resumeRowExists());
    EXPECT_EQ(storedStatus(), "complete");
    EXPECT_EQ(cached(CacheKey::BackedUp), "1");
    // No log and no notification: both went out when the finish was taken, and a second run must
    // not repeat them.
    EXPECT_TRUE(drainLogs().empty());
    EXPECT_TRUE(notifications->notifications.empty());
    // Exactly one call. A call for "kept-snapshot" would make it two and ask the driver to end a
    // snapshot a second time.
    EXPECT_EQ(snaptool.calls(), std::vector<std::string>{"transition_snapshot"});
    EXPECT_EQ(snaptool.lastRequest("transition_snapshot")["snapshot_id"], "lost-snapshot");
    EXPECT_EQ(palisor::testing::countOf(log(), "Snapshot 'lost-snapshot' of volume 'volume-of-lost-snapshot' is gone "
                                               "since the service ended: the next backup of the volume is a full one"),
              1u)
        << log();
    EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
}

// The snapshot ids of the snapshot tool's transitions so far, oldest first.
std::vector<std::string> transitionedSnapshots(const palisor::testing::SnaptoolStandIn& snaptool)
{
    std::vector<std::string> ids;
    for (const Json::Value& request : snaptool.requests("transition_snapshot")) {
        ids.push_back(request["snapshot_id"].asString());
    }
    return ids;
}

// A run over two volumes, each volume's snapshot still to be turned to incremental tracking, whose finish the server
// answers, the server's running tasks no longer naming it; the stop comes with the answer and ends the first volume's
// transition, or comes while the second volume's runs, the first done. The report is the server's cancel, or, at a
// start, the success an earlier process sent and never saw answered, which goes again as it was (no cancel). The rest
// of the clean-up is left to the next start, which the event's row records: that start transitions what is left, and
// never one done before the stop (the driver refuses a second transition), before the clean-up ends the event (after
// the success, the next backup of each volume is then an incremental on it), and no report goes a second time.
TEST_F(BackupHandlerTest, AStopDuringTheCleanUpsTransitionsLeavesTheCleanUpToTheNextStart)
{
    const Json::Value success =
        parse(R"({"client_status":2,"device_id":9007199254740993,"transfer_size":4096,"version_uuid":"version-1"})");
    // `reported` is both the status expected in the report and the one the server answers.
    // `leftToTheNextStart` is what the second run has to transition: both snapshots if the stop
    // came first, and only "snapshot-b" if "snapshot-a" was done before it.
    const struct {
        const char* name;
        Json::Value sentFinish;
        int reported;
        const char* storedWord;
        // 1: with the finish's answer, before any transition; 2: during the second.
        size_t stoppedTransition;
        std::vector<std::string> leftToTheNextStart;
    } rows[] = {
        {"a cancel by the server", Json::Value(), 5, "cancel", 1, {"snapshot-a", "snapshot-b"}},
        {"a success sent before the service ended", success, 2, "complete", 1, {"snapshot-a", "snapshot-b"}},
        {"a success sent before, stopped at the second volume", success, 2, "complete", 2, {"snapshot-b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new tool for each row, so its calls are counted from zero and the number of the
        // stopped call holds.
        palisor::testing::SnaptoolStandIn snaptool;
        snaptool.answer("transition_snapshot", R"({"success":true})");
        rest.script("POST", kFinishRoute, {finishAnswer(row.reported)});
        const size_t reportsBefore = bodiesTo(kFinishRoute).size();
        const size_t logBefore = log().size();
        BackupRestoreEvent event = storedBackup(true);
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(snapshotId, snapshot), 0);
        for (const std::string volume : {"a", "b"}) {
            DiskImage image;
            image.image_name = "D(disk-" + volume + ").img";
            DiskInterval interval;
            interval.type = 1;
            interval.snapshot_id = "snapshot-" + volume;
            interval.volume_name = "volume-" + volume;
            image.intervals.push_back(interval);
            snapshot.disk_images.push_back(image);
        }
        ASSERT_EQ(SystemDB::updateSnapshot(snapshot), 0);
        // Null for the cancel, which the handler reports itself; otherwise the report to be sent
        // again unchanged.
        event.sent_finish = row.sentFinish;
        // The event needs its row in the database before the run, since that row is what hands the
        // progress over to the next start.
        ASSERT_EQ(SystemDB::addBackupRestoreEvent(event), 0);

        int result = 0;
        // Two ways to place the stop: the armed plugin sets it with the finish's answer, while the
        // other waits for the given call of the tool and sets it during that call.
        if (row.stoppedTransition == 1) {
            stopAtTheFinishsAnswer->armed = true;
            result = BackupHandler().run(event);
            // Disarmed at once, or the plugin would stop the next row's run too.
            stopAtTheFinishsAnswer->armed = false;
        } else {
            const palisor::testing::StopDuringToolCall stop(snaptool, "transition_snapshot", row.stoppedTransition);
            result = BackupHandler().run(event);
        }
        // What the worker does with the result.
        if (endsEvent(result)) {
            BackupRestoreEventList::getInstance().removeEvent(event);
        } else {
            // Giving the event back, instead of removing it, keeps its row with the finish marked
            // as taken.
            BackupRestoreEventList::getInstance().returnEvent(event, result);
        }
        EXPECT_EQ(result, 1) << "given back for the next start";
        std::vector<Json::Value> reports = bodiesTo(kFinishRoute);
        ASSERT_EQ(reports.size(), reportsBefore + 1);
        EXPECT_EQ(reports.back()["client_status"], row.reported);
        // The handler's own report has nothing to be compared with; one sent before must go out
        // equal in every member.
        if (!row.sentFinish.isNull()) {
            EXPECT_EQ(reports.back(), row.sentFinish) << "the same report";
        }
        EXPECT_TRUE(resumeRowExists()) << "the clean-up after the transitions waits for the next start";
        // The mark is set after the transitions, so a stop among them must leave it unset.
        EXPECT_EQ(cached(CacheKey::BackedUp), "");

        // A new start has no stop requested. From here the second run plays that start.
        BackupDataManager::getInstance().setStopRequested(false, 0);
        std::vector<BackupRestoreEvent> stored;
        ASSERT_EQ(SystemDB::getBackupRestoreEventList(stored), 0);
        ASSERT_EQ(stored.size(), 1u) << "the event's row stays for the next start";
        // The stopped transition may have reached the tool before it was ended.
        const size_t transitionsBefore = transitionedSnapshots(snaptool).size();
        EXPECT_EQ(BackupHandler().run(stored.front()), 0);
        const std::vector<std::string> transitioned = transitionedSnapshots(snaptool);
        // What the second run asked for, in order. In the third row that is "snapshot-b" alone:
        // "snapshot-a" was done before the stop and must not be asked for again.
        EXPECT_EQ(std::vector<std::string>(transitioned.begin() + static_cast<std::ptrdiff_t>(transitionsBefore),
                                           transitioned.end()),
                  row.leftToTheNextStart);
        EXPECT_EQ(bodiesTo(kFinishRoute).size(), reportsBefore + 1) << "the taken finish is not reported again";
        EXPECT_EQ(storedStatus(), row.storedWord);
        EXPECT_FALSE(resumeRowExists());
        EXPECT_EQ(cached(CacheKey::BackedUp), "1");
        const std::string logText = log().substr(logBefore);
        EXPECT_EQ(logText.find("[ERROR]"), std::string::npos) << logText;
        // That line is for a snapshot whose transition is refused; here the tool accepts them all,
        // so no volume loses its snapshot.
        EXPECT_EQ(logText.find("is gone since the service ended"), std::string::npos) << logText;
        drainLogs();
        BackupRestoreEventList::getInstance().clearAllEvents();
        // The store lasts for the whole test, and the next row expects the mark to be unset after
        // its first run.
        Cache::KVService::getInstance().set(CacheKey::BackedUp, "");
    }
}

TEST_F(BackupHandlerTest, NothingIsReportedWithoutARunningTaskOrAReadableConnection)
{
    // The last argument, 0, means that no task was started on the server, so there is nothing a
    // report could refer to.
    BackupRestoreEvent event = storedBackup(true, EVENT_TYPE_BACKUP, 0);
    EXPECT_EQ(BackupHandler().run(event), 0);
    EXPECT_TRUE(bodiesTo(kFinishRoute).empty());
    EXPECT_TRUE(resumeRowExists()) << "no clean-up without a running task";
    BackupRestoreEventList::getInstance().clearAllEvents();

    // An empty store in place of the one SetUp filled takes the connection away, and with it the
    // device id that the report needs.
    Cache::KVService::getInstance().init(new Cache::MemoryStore);
    event = storedBackup(true);
    // Result 1 keeps the event, so the report can still go out once the connection is readable.
    EXPECT_EQ(BackupHandler().run(event), 1) << "retried soon, never sent as device 0";
    EXPECT_TRUE(bodiesTo(kFinishRoute).empty());
    EXPECT_TRUE(capturedLog.contains("Failed to get main account id")) << log();
}

} // namespace

namespace {

TEST_F(BackupHandlerTest, OutcomesOfTheChainThatSendNoReportGiveTheirResults)
{
    // The chain ends here before there is anything to report. A start that fails with 500 gives 1
    // and is tried again, one refused with 400 gives 0 and is finished. A service stop gives 3
    // here, not the 1 it gives while a report is being sent, and a sign-out gives 5. Only the
    // sign-out is cleaned up, so it alone deletes the resume row and sets the mark.
    struct Row {
        const char* name;
        uint64_t runningTaskId;
        Rest::Answer start;
        int stopReason;
        int result;
        bool cleanedUp;
    } rows[] = {
        {"start failed on the server: retried soon", 0, Rest::text(500, "{}"), 0, 1, false},
        {"start refused: finished, but there is no running task to report", 0, Rest::text(400, "{}"), 0, 0, false},
        {"service stop between jobs: retried after the medium delay", kRunningTaskId, Rest::text(500, "{}"), 1, 3,
         false},
        {"sign-out between jobs: done, cleaned up", kRunningTaskId, Rest::text(500, "{}"), 2, 5, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rest.script("POST", "/agent-backup/v1/backup/start", {row.start});
        BackupRestoreEvent event = storedBackup(false, EVENT_TYPE_BACKUP, row.runningTaskId);
        BackupDataManager::getInstance().setStopRequested(row.stopReason != 0, row.stopReason);
        EXPECT_EQ(BackupHandler().run(event), row.result);
        EXPECT_TRUE(bodiesTo(kFinishRoute).empty());
        EXPECT_EQ(resumeRowExists(), !row.cleanedUp);
        // The mark and the resume row change together, as both belong to the clean-up.
        EXPECT_EQ(cached(CacheKey::BackedUp), row.cleanedUp ? "1" : "");
        EXPECT_EQ(storedStatus(), "running");
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupRestoreEventList::getInstance().clearAllEvents();
        // Three of the four rows keep their resume row, which would otherwise still be there when
        // the last row checks that its own is gone.
        SystemDB::removeResumeInfo(kRunningTaskId);
        Cache::KVService::getInstance().set(CacheKey::BackedUp, "");
    }
}

} // namespace
