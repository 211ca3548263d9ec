// The event lists and the notification collector shared by several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/temp_dir.h"
#include "queues/async_event_list.h"
#include "queues/backup_restore_event_list.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"
#include "utility/notification_helper.h"

namespace {

constexpr int kThreads = 4;
constexpr int kEventsPerThread = 25;

TEST(EventListsThreads, EveryAddedBackupEventIsTakenOnceAndItsRowRemoved)
{
    palisor::testing::TempDir dir;
    ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
    {
        BackupRestoreEventList list;
        std::atomic<int> added{0};
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&] {
                for (int i = 0; i < kEventsPerThread; ++i) {
                    BackupRestoreEvent event;
                    event.event_type = EVENT_TYPE_RESTORE;
                    list.addEvent(event);
                    ++added;
                    list.isRunningTaskStatusChanged({});
                }
            });
        }
        // One worker, as the service runs: take, sometimes give back, then remove.
        std::set<uint64_t> done;
        int returned = 0;
        while (done.size() < kThreads * kEventsPerThread) {
            BackupRestoreEvent event;
            if (!list.popNextEvent(event)) {
                std::this_thread::yield();
                continue;
            }
            if (returned++ % 3 == 0) {
                list.returnEvent(event, ABORT_REASON_AT_ONCE);
                continue;
            }
            EXPECT_TRUE(done.insert(event.id).second);
            list.removeEvent(event);
        }
        for (std::thread& producer : producers) {
            producer.join();
        }
        EXPECT_TRUE(list.isIdle());
    }
    std::vector<BackupRestoreEvent> rows;
    EXPECT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
    EXPECT_TRUE(rows.empty());
    SystemDB::deinitialize();
}

TEST(EventListsThreads, AsyncWorkersShareTheListAndReportEveryServerEventDone)
{
    AsyncEventList list;
    std::atomic<int> handled{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
            while (producing || list.hasReadyEvent()) {
                AsyncEvent event;
                if (!list.popEvent(event)) {
                    std::this_thread::yield();
                    continue;
                }
                ++handled;
                list.removeEvent(event.id);
            }
        });
    }
    for (uint64_t id = 1; id <= kThreads * kEventsPerThread; ++id) {
        AsyncEvent event;
        event.type = "notify";
        event.server_event_id = id;
        list.addEvent(event);
    }
    producing = false;
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(handled, kThreads * kEventsPerThread);
    std::set<uint64_t> done;
    list.getDoneServerEventIds(done);
    EXPECT_EQ(done.size(), static_cast<size_t>(kThreads * kEventsPerThread));
}

TEST(EventListsThreads, NotifyThreadRunsBesideThePushersAndStops)
{
    NotificationHelper& helper = NotificationHelper::getInstance();
    helper.initialize();
    static std::atomic<int> sleeps{0};
    orvik::setSleepHook([](uint32_t) {
        ++sleeps;
        std::this_thread::yield();
    });
    BackupDataManager::getInstance().setStopRequested(false, 0);
    std::thread notify([&] { helper.run(); });
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&] {
            for (int i = 0; i < kEventsPerThread; ++i) {
                helper.pushTypeNotification(10);
            }
        });
    }
    for (std::thread& pusher : pushers) {
        pusher.join();
    }
    BackupDataManager::getInstance().setStopRequested(true, kStopReasonServiceStop);
    notify.join();
    orvik::setSleepHook(nullptr);
    BackupDataManager::getInstance().setStopRequested(false, 0);
    NotificationRecord last;
    last.type = 6;
    helper.pushNotification(last);
    EXPECT_EQ(last.id, kThreads * kEventsPerThread + 1);
    EXPECT_FALSE(helper.hasNotificationType(10));
    helper.initialize();
}

} // namespace
