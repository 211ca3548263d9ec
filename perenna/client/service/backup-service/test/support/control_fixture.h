// The stores, the system database and a fixed wall clock that the control operations run over, with a plan of
// daily time-scheduled tasks and the activity logs they announce.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "local_commands.h"
#include "orvik/logger.h"
#include "orvik/threads/wall_clock.h"
#include "palisor/testing/captured_log.h"
#include "perenna-client/base/service_handler.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/cache/store.h"
#include "perenna-client/protocol/connection_info.h"
#include "queues/async_event_list.h"
#include "queues/backup_restore_event_list.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"

namespace palisor::testing {

inline int64_t utc(int year, int month, int day, int hour, int minute, int second = 0)
{
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return ::timegm(&fields);
}

inline std::string dailyAt(int hour, int minute)
{
    return R"({"schedule_setting_type": 1, "time": {"repeat_type": 1, "run_weekday": [0,1,2,3,4,5,6], "run_hour": )" +
           std::to_string(hour) + R"(, "run_min": )" + std::to_string(minute) + R"(, "repeat_hour": 0}})";
}

inline BackupPlanTask planTask(const std::string& uuid, const std::string& content)
{
    BackupPlanTask task;
    task.uuid = uuid;
    task.sched_content = content;
    return task;
}

// A memory store whose writes of the chosen keys fail.
class FailingStore : public Cache::IStore {
public:
    int set(const std::string& key, const std::string& value) override
    {
        return failingKeys.count(key) != 0 ? -1 : _store.set(key, value);
    }
    int get(const std::string& key, std::string& value) override { return _store.get(key, value); }

    std::set<std::string> failingKeys;

private:
    Cache::MemoryStore _store;
};

class ControlFixture : public CapturedLogTest<Logger>, public LocalCommands {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        orvik::threads::setWallClock(orvik::threads::WallClock::time_point(std::chrono::seconds(kNow)));
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        Cache::KVService::getInstance().init(kv = new FailingStore);
        CredentialStoreService::instance().init(new NoCipher, credentials = new FailingStore);
        freshServiceState();
        BackupRestoreEventList::getInstance().clearAllEvents();
        AsyncEventList::getInstance().clear();
        ClientLogService::getInstance().setLogCallback([this](const ClientLog& entry) {
            activityLogs.push_back(entry.type);
            return 0;
        });
    }
    void TearDown() override
    {
        ClientLogService::getInstance().setLogCallback({});
        BackupRestoreEventList::getInstance().clearAllEvents();
        AsyncEventList::getInstance().clear();
        freshServiceState();
        Cache::KVService::getInstance().init(nullptr);
        SystemDB::deinitialize();
        orvik::threads::setWallClock(std::nullopt);
    }

    // The service's state as a fresh process has it: a connection's reset, and what the reset keeps and a test of the
    // process may have changed, the backup window (closed, it cancels the backups of later tests) and the last backup
    // (recent, it holds their event-triggered backups back).
    static void freshServiceState()
    {
        BackupDataManager::getInstance().reset();
        BackupDataManager::getInstance().setOutOfBackupWindow(false);
        BackupDataManager::getInstance().setLastBackupResult({});
    }

    // Cached and stored; the plan's calendar is UTC.
    static BackupPlan cachePlan(const std::vector<BackupPlanTask>& tasks, const std::string& window = "")
    {
        BackupPlan plan;
        plan.uuid = "plan-1";
        plan.name = "Nightly";
        plan.use_controller_timezone = true;
        plan.time_offset = 0;
        plan.backup_window = window;
        for (const BackupPlanTask& task : tasks) {
            plan.tasks[task.uuid] = task;
        }
        BackupDataManager::getInstance().updateBackupPlan(plan);
        return plan;
    }

    static void storeConnection(const ProxyInfo& proxy = {})
    {
        ConnectionInfo connection;
        connection.device_id = 7;
        connection.main_account_id = "account-1";
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
    }

    std::string kvText(const std::string& key) const
    {
        std::string value;
        kv->get(key, value);
        return value;
    }

    static std::vector<BackupRestoreEvent> storedEvents()
    {
        std::vector<BackupRestoreEvent> rows;
        EXPECT_EQ(SystemDB::getBackupRestoreEventList(rows), 0);
        return rows;
    }

    static constexpr int64_t kDay = 86400;
    const int64_t kNow = utc(2027, 1, 15, 8, 0);
    FailingStore* kv = nullptr;
    FailingStore* credentials = nullptr;
    std::vector<int32_t> activityLogs;
};

} // namespace palisor::testing
