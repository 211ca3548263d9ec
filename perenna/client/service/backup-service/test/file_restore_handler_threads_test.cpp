// The file-restore handler over the real event list, status object, client log queue and stage pipeline; the core
// sleep hook stands in for the 300 ms polls and tells the time spent waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "event-handlers/restore/file_restore_handler.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/isolation.h"
#include "queues/backup_restore_event_list.h"
#include "queues/client_log_queue.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "state/thread_signals.h"
#include "support/dev_log.h"
#include "system-db/system_db.h"

namespace {

// Every poll of the handler returns at once; the hook counts them, notes the status shown meanwhile and can ask
// for a service stop after a number of polls.
struct PollHook {
    static inline std::atomic<int> polls{0};
    static inline std::atomic<int> statusSeen{0};
    static inline std::atomic<int> stopAfter{-1};
    // A test whose other thread must run between polls gives it this long of each one; a notification sent while
    // that thread is not yet waiting is lost, so yielding alone may let the whole bound pass on a loaded host.
    static inline std::atomic<int> pollMilliseconds{0};

    static void sleep(uint32_t)
    {
        const int count = ++polls;
        int code = 0;
        Json::Value detail;
        BackupDataManager::getInstance().getStatus(code, detail);
        statusSeen = code;
        if (count == stopAfter.load()) {
            BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
        }
        if (const int pause = pollMilliseconds.load(); pause > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        } else {
            std::this_thread::yield();
        }
    }
};

// The queue stays pending for one take after logs were taken, each take judging by the list it fills: two takes, each
// into lists of its own, leave it empty and not pending, whatever an earlier test of the process queued.
void drainQueue()
{
    for (int pass = 0; pass < 2; ++pass) {
        std::list<ClientLog> runningTaskLogs;
        std::list<ClientLog> activityLogs;
        ClientLogQueue::instance().takeRunningTaskLogs(runningTaskLogs);
        ClientLogQueue::instance().takeActivityLogs(activityLogs);
    }
}

ClientLog runningTaskLog(int64_t runningTaskId)
{
    ClientLog log;
    log.type = 1102;
    if (runningTaskId != 0) {
        log.body["running_task_id"] = Json::Int64(runningTaskId);
    }
    return log;
}

class FileRestoreHandlerTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        BackupRestoreEventList::getInstance().clearAllEvents();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupDataManager::getInstance().setStatus(kStatusIdle, Json::Value());
        BackupDataManager::getInstance().resetProgress();
        drainQueue();
        PollHook::polls = 0;
        PollHook::stopAfter = -1;
        PollHook::pollMilliseconds = 0;
        previousHook = orvik::setSleepHook(&PollHook::sleep);
    }
    void TearDown() override
    {
        orvik::setSleepHook(previousHook);
        drainQueue();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        BackupRestoreEventList::getInstance().clearAllEvents();
        SystemDB::deinitialize();
    }

    // A restore event that the list holds as its running event.
    BackupRestoreEvent runningRestore(int32_t runningTaskStatus)
    {
        BackupRestoreEvent event;
        event.event_type = EVENT_TYPE_RESTORE;
        event.running_task_id = 31;
        event.running_task_status = runningTaskStatus;
        event.current_size = 100;
        event.total_size = 400;
        event.destination = "/restore/here";
        BackupRestoreEventList::getInstance().addEvent(event);
        BackupRestoreEvent taken;
        EXPECT_TRUE(BackupRestoreEventList::getInstance().popNextEvent(taken));
        return taken;
    }

    static int status()
    {
        int code = 0;
        Json::Value detail;
        BackupDataManager::getInstance().getStatus(code, detail);
        return code;
    }
    static uint64_t shownTotal()
    {
        uint64_t transferred = 0, delta = 0, total = 0, start = 0;
        int speed = 0;
        BackupDataManager::getInstance().getProgress(transferred, delta, total, speed, start);
        return total;
    }

    orvik::SleepHook previousHook = nullptr;
};

TEST_F(FileRestoreHandlerTest, ACancelledTaskEndsTheEventAndOneNotRunningYetWaitsWithNothingShown)
{
    struct Row {
        const char* name;
        int32_t listStatus;
        int32_t eventStatus;
        int result;
    } rows[] = {
        {"still queued on the server", RUNNING_TASK_STATUS_WAITING, RUNNING_TASK_STATUS_WAITING, 1},
        {"pausing", RUNNING_TASK_STATUS_PAUSING, RUNNING_TASK_STATUS_PAUSING, 1},
        // The cancel is seen before the running state.
        {"cancelled", RUNNING_TASK_STATUS_CANCELING, RUNNING_TASK_STATUS_RUNNING, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BackupRestoreEvent event = runningRestore(row.listStatus);
        event.running_task_status = row.eventStatus;
        FileRestoreHandler handler;
        EXPECT_EQ(handler.run(event), row.result);
        EXPECT_EQ(status(), kStatusIdle);
        EXPECT_EQ(shownTotal(), 0u);
        EXPECT_EQ(PollHook::polls.load(), 0) << "no pipeline ran";
        BackupRestoreEventList::getInstance().clearAllEvents();
    }
    EXPECT_TRUE(capturedLog.contains("Restore is cancelled or error occurred by server")) << log();
}

TEST_F(FileRestoreHandlerTest, ARunningRestoreIsShownLoggedOnceLocallyAndRunsBothStages)
{
    palisor::testing::runInPrivateMounts({"/dev"}, [this] {
        const service_test::DevLog devLog;
        std::vector<ClientLog> announced;
        ClientLogService::getInstance().setLogCallback([&](const ClientLog& entry) {
            announced.push_back(entry);
            return 0;
        });
        BackupRestoreEvent event = runningRestore(RUNNING_TASK_STATUS_RUNNING);
        FileRestoreHandler handler;
        EXPECT_EQ(handler.run(event), 0);
        ClientLogService::getInstance().setLogCallback(nullptr);

        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0].type, 1201);
        EXPECT_EQ(announced[0].body["destination"].asString(), "/restore/here");
        EXPECT_TRUE(devLog.next().has_value()) << "the system log has the start";
        EXPECT_FALSE(ClientLogQueue::instance().hasPending()) << "the start is not queued for the server";
        EXPECT_EQ(PollHook::statusSeen.load(), kStatusFileRestoreRunning);
        EXPECT_EQ(status(), kStatusIdle);
        EXPECT_EQ(shownTotal(), 0u) << "progress reset";
        for (const char* line :
             {"Event info: ", "FileRestoreDownloadWorker: start to run", "FileRestoreDownloadWorker: stop",
              "FileRestoreWriteFileWorker: start to run", "FileRestoreWriteFileWorker: stop"}) {
            EXPECT_TRUE(capturedLog.contains(line)) << line << "\n" << log();
        }
    });
}

TEST_F(FileRestoreHandlerTest, PendingClientLogsAreAwaitedWhileTheReportDrainsThem)
{
    ClientLogQueue::instance().pushRunningTaskLog(runningTaskLog(31));
    PollHook::pollMilliseconds = 5;
    std::atomic<bool> done{false};
    std::atomic<int> wakeUps{0};
    std::thread reporter([&] {
        while (!done) {
            ThreadSignals::instance().waitLogReport();
            if (!done && ++wakeUps >= 3) {
                std::list<ClientLog> taken;
                ClientLogQueue::instance().takeRunningTaskLogs(taken);
                ClientLogQueue::instance().takeActivityLogs(taken);
            }
        }
    });
    BackupRestoreEvent event = runningRestore(RUNNING_TASK_STATUS_RUNNING);
    FileRestoreHandler handler;
    EXPECT_EQ(handler.run(event), 0);
    done = true;
    ThreadSignals::instance().notifyLogReport();
    reporter.join();
    EXPECT_GE(wakeUps.load(), 3) << "the handler woke the report while logs waited";
    EXPECT_FALSE(ClientLogQueue::instance().hasPending());
    EXPECT_FALSE(capturedLog.contains("still waiting to be reported")) << log();
}

TEST_F(FileRestoreHandlerTest, TheWaitForClientLogsIsBoundedAndEndsOnAServiceStop)
{
    struct Row {
        const char* name;
        int64_t runningTaskId;
        int stopAfter;
        bool warned;
        bool stillPending;
    } rows[] = {
        // A log without a running task is never sent; it must not hold the only backup/restore thread.
        {"unsendable log", 0, -1, false, false},
        {"sendable log nobody reports", 31, -1, true, true},
        {"service stop while waiting", 31, 50, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        drainQueue();
        BackupDataManager::getInstance().setStopRequested(false, 0);
        ClientLogQueue::instance().pushRunningTaskLog(runningTaskLog(row.runningTaskId));
        PollHook::polls = 0;
        PollHook::stopAfter = row.stopAfter;
        BackupRestoreEvent event = runningRestore(RUNNING_TASK_STATUS_RUNNING);
        const size_t logBefore = log().size();
        FileRestoreHandler handler;
        EXPECT_EQ(handler.run(event), 0);
        const bool warned =
            log().find("Client logs are still waiting to be reported after 60 seconds", logBefore) != std::string::npos;
        EXPECT_EQ(warned, row.warned) << log();
        if (row.warned) {
            EXPECT_GE(PollHook::polls.load() * 300, 60 * 1000) << "waited its full minute";
        }
        EXPECT_EQ(ClientLogQueue::instance().hasPending(), row.stillPending) << "a sent log stays for the report";
        EXPECT_EQ(status(), kStatusIdle);
        BackupRestoreEventList::getInstance().clearAllEvents();
    }
}

} // namespace
