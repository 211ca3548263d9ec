// A planned backup as the service runs it, on the presented host of the end-to-end fixture: the plan comes from the
// management stand-in into the service's stores, the schedule trigger queues the task when it is due, and the
// backup/restore worker runs the event through the handler the factory makes, asking the server for a stream token
// on the first run and taking it from the running-task update on the next. The trigger's and the worker's passes run
// on the test's thread through a sleep hook that moves a fixed wall clock. Not in the threaded list: the sanitizer
// cannot see gRPC's own synchronisation.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event-handlers/handler_factory.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/eventually.h"
#include "queues/async_event_list.h"
#include "records/json_text.h"
#include "state/test_connection_manager.h"
#include "support/backup_end_to_end_fixture.h"
#include "support/connection_tester.h"
#include "support/control_fixture.h"
#include "support/simulated_passes.h"
#include "threads/backup_restore_worker.h"
#include "threads/schedule_task_backup_trigger.h"

namespace {

using palisor::testing::countOf;
using palisor::testing::SimulatedPasses;
using service_test::data;
using service_test::kRunningTaskId;
using service_test::kTaskUuid;
using service_test::parse;
using service_test::Rest;

constexpr const char* kPlanRoute = "/agent-backup/v1/device/4242/backup-plan";
constexpr const char* kRunningTaskRoute = "/agent-backup/v1/agent/running-task";
constexpr const char* kTokenRoute = "/agent-backup/v1/backup/dedup-token";
constexpr const char* kFinishRoute = "/agent-backup/v1/backup/finish";
constexpr const char* kRemoved = "Remove event: ";
// Half a minute before the plan's daily eight o'clock, UTC.
const int64_t kNow = palisor::testing::utc(2027, 1, 15, 7, 59, 30);
const int64_t kDue = palisor::testing::utc(2027, 1, 15, 8, 0);

class FixedWallClock {
public:
    explicit FixedWallClock(int64_t seconds)
    {
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(seconds)));
    }
    ~FixedWallClock() { orvik::threads::setWallClock(std::nullopt); }
    FixedWallClock(const FixedWallClock&) = delete;
    FixedWallClock& operator=(const FixedWallClock&) = delete;
};

class RunningConnectionTester {
public:
    RunningConnectionTester() { TestConnectionManager::instance().start(); }
    ~RunningConnectionTester() { service_test::stopConnectionTester(); }
    RunningConnectionTester(const RunningConnectionTester&) = delete;
    RunningConnectionTester& operator=(const RunningConnectionTester&) = delete;
};

class PlannedBackupEndToEnd : public service_test::BackupEndToEndTest {
protected:
    void TearDown() override
    {
        BackupDataManager::getInstance().setStopRequested(false, 0);
        AsyncEventList::getInstance().clear();
        BackupEndToEndTest::TearDown();
    }

    // The server's plan: one whole-disk task, daily at eight.
    static void servePlan(Rest& rest)
    {
        Json::Value task;
        task["uuid"] = kTaskUuid;
        task["source_type"] = 1;
        task["sched_content"] = parse(palisor::testing::dailyAt(8, 0));
        Json::Value plan;
        plan["uuid"] = "plan-1";
        plan["name"] = "Nightly";
        plan["use_controller_timezone"] = true;
        plan["time_offset"] = 0;
        plan["task"].append(task);
        Json::Value answer;
        answer["backup_plans"].append(plan);
        rest.setStanding("GET", kPlanRoute, data(jsonToString(answer)));
    }

    // The connection test reaches the stand-in, pinned by its key; the stored data-plane address is already the
    // one it finds, so the service addresses stay on the backup server.
    static void serveConnectionTest(Rest& rest)
    {
        const std::string address = "127.0.0.1:" + std::to_string(rest.port());
        rest.setStanding("GET", "/agent-backup/v1/connection/test", Rest::json(Json::Value(Json::objectValue)));
        Cache::KVService::getInstance().set("dp_pub_key", rest.publicKeyPin());
        Cache::KVService::getInstance().set("dp_ip_list", R"({"data_ips":[")" + address + R"("]})");
        ConnectionInfo connection;
        ProxyInfo proxy;
        ASSERT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
        connection.dp_ip = address;
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
    }

    // The first event the list logged after `prefix`.
    BackupRestoreEvent loggedEvent(const std::string& prefix)
    {
        BackupRestoreEvent event;
        for (const std::string& line : palisor::testing::splitLines(log())) {
            const size_t at = line.find(prefix);
            if (at != std::string::npos) {
                event.fromString(line.substr(at + prefix.size()));
                return event;
            }
        }
        ADD_FAILURE() << "no line with " << prefix;
        return event;
    }

    static void runAsyncEvent(const std::string& type)
    {
        AsyncEvent event;
        event.id = 1;
        event.type = type;
        const std::unique_ptr<AsyncHandler> handler = HandlerFactory::createAsyncHandler(type);
        ASSERT_TRUE(handler);
        handler->handle(event);
    }

    // Runs `body` until `done` holds after a pass or a minute has passed for real. `step` runs at every sleep of
    // the test's thread; a connection-test wait lasts until the manager's thread has completed the test.
    static void runPasses(const std::function<void()>& body, const std::function<bool()>& done,
                          const std::function<void()>& step = {})
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        SimulatedPasses passes([&](uint32_t milliseconds) {
            if (step) {
                step();
            }
            if (milliseconds == 500) {
                EXPECT_TRUE(palisor::testing::eventually([] { return TestConnectionManager::instance().isCompleted(); },
                                                         std::chrono::seconds(20)));
            }
            if (done() || std::chrono::steady_clock::now() >= limit) {
                BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
            }
        });
        body();
        BackupDataManager::getInstance().setStopRequested(false, 0);
    }
};

TEST_F(PlannedBackupEndToEnd, ADueScheduleIsTriggeredRunByTheWorkerWithTheServersTokenAndRestoresTheDisk)
{
    onHost([&](service_test::Appliance& appliance, Rest& rest) {
        const FixedWallClock clock(kNow);
        servePlan(rest);
        rest.setStanding("GET", kRunningTaskRoute, data(R"({"running_tasks":[]})"));
        rest.setStanding("POST", kTokenRoute, data(R"({"support_dedup_resume":true})"));
        serveConnectionTest(rest);
        // As after the service connects: the plan and the server's (still empty) running tasks are synchronised.
        runAsyncEvent("update_task");
        runAsyncEvent("update_running_task");
        ASSERT_TRUE(BackupDataManager::getInstance().isTaskUpdated()) << log();
        ASSERT_TRUE(BackupDataManager::getInstance().isRunningTaskUpdated()) << log();
        palisor::testing::runChecked(
            {"dd", "if=/dev/urandom", "of=/payload", "bs=1M", "count=6", "conv=fsync", "status=none"});
        const uint64_t sequenceId = appliance.service().lastCommitId();

        runPasses([] { ScheduleTaskBackupTrigger().run(); }, [&] { return !storedEvents().empty(); });
        std::vector<BackupRestoreEvent> queued = storedEvents();
        ASSERT_EQ(queued.size(), 1u) << log();
        EXPECT_EQ(queued[0].task_uuid, kTaskUuid);
        EXPECT_EQ(queued[0].trigger_type, 1);
        EXPECT_GE(orvik::threads::wallClockSeconds(), kDue) << "not before its time";
        EXPECT_LT(orvik::threads::wallClockSeconds(), kDue + 2);

        // Once the first run has asked for a token and put the event back, the server starts the running task
        // with the token and tells the agent so.
        bool delivered = false;
        const auto deliverToken = [&] {
            if (delivered || rest.requestsTo("POST", kTokenRoute).empty() || countOf(log(), "Return event: ") == 0) {
                return;
            }
            delivered = true;
            rest.setStanding("GET", kRunningTaskRoute,
                             data(R"({"running_tasks":[{"id":31,"type":1,"status":1,"version_uuid":"version-1",
                                 "result_uuid":"result-1","main_account_id":)" +
                                  std::string(service_test::Account) + R"(,"dedup_stream_token":")" +
                                  service_test::StreamToken + R"(","backup_task":{"trigger_type":1,
                                 "trigger_event":0,"plan_task_uuid":")" +
                                  kTaskUuid + R"("}}]})"));
            runAsyncEvent("update_running_task");
        };
        {
            const RunningConnectionTester tester;
            runPasses([] { BackupRestoreWorker().run(); }, [&] { return countOf(log(), kRemoved) > 0; }, deliverToken);
        }

        const auto tokenRequests = rest.requestsTo("POST", kTokenRoute);
        ASSERT_EQ(tokenRequests.size(), 1u) << log();
        EXPECT_EQ(parse(tokenRequests[0].body)["running_task_id"].asUInt64(), kRunningTaskId);
        EXPECT_EQ(rest.requestsTo("POST", "/agent-backup/v1/backup/start").size(), 1u) << "one running task";
        const auto finishes = rest.requestsTo("POST", kFinishRoute);
        ASSERT_EQ(finishes.size(), 1u) << log();
        EXPECT_EQ(parse(finishes[0].body)["client_status"], 2) << log();
        EXPECT_TRUE(storedEvents().empty());
        const BackupRestoreEvent returned = loggedEvent("Return event: ");
        EXPECT_EQ(returned.running_task_id, kRunningTaskId);
        EXPECT_EQ(returned.dedup_token_status, 3) << "the first run waits for the requested token";
        const BackupRestoreEvent event = loggedEvent(kRemoved);
        EXPECT_EQ(event.running_task_id, kRunningTaskId);
        SnapshotInfo snapshot;
        ASSERT_EQ(SystemDB::getSnapshotByID(event.snapshot_id, snapshot), 0) << event.toLogText();
        EXPECT_EQ(snapshot.status, "complete");
        ASSERT_EQ(snapshot.disk_images.size(), 1u) << snapshot.toJson();
        expectRestoresTheSnapshot(appliance, snapshot, {sequenceId});
    });
}

} // namespace
