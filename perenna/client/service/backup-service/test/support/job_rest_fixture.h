// The backup jobs' test fixture for the jobs that talk to the management service: a real system database behind
// the key-value cache, the credential store, a stored connection, the REST stand-in as the API service's server and
// the running-task logs the jobs queue.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/sender.h"
#include "queues/client_log_queue.h"
#include "services/client-log-service.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"

namespace jobs_test {

using Rest = palisor::testing::LoopbackManagementRest;
// This is 2^53 + 1, which a double cannot hold: an id that passes through a floating-point JSON
// number comes out as 9007199254740992 and no longer compares equal.
inline constexpr uint64_t kDeviceId = 9007199254740993ULL;
inline constexpr uint64_t kTask = 31;
inline constexpr const char* kAccount = "1234";

// The parser's result is not checked, so text that is not JSON does not fail the test here; the
// assertions on the returned value have to notice it.
inline Json::Value parse(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

inline Json::Value dataAnswer(const Json::Value& data)
{
    Json::Value answer;
    answer["data"] = data;
    return answer;
}

// The management service's error record of a backup-server error code.
inline Rest::Answer backupServerError(int code)
{
    Json::Value body;
    body["service"] = "ksr-bkp-srv";
    // The code goes out as decimal text, not as a number: 12 becomes "12".
    body["error_code"] = std::to_string(code);
    body["error_desc"] = "scripted";
    return Rest::json(body, 500);
}

// Each test gets a new database and server, but the managers, caches, API service and log queue
// are process-wide. SetUp therefore points them at this test's objects, and TearDown clears what
// the next test of the process could otherwise see.
class JobRestTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        // Opened before the key-value cache is set on top of it; TearDown goes the other way,
        // dropping the cache before it closes the database.
        ASSERT_EQ(SystemDB::initialize(dir / "system-db.sqlite"), 0);
        BackupDataManager::getInstance().reset();
        // Set explicitly after the reset, here and in TearDown, so that the flag is false at the
        // start whatever an earlier test left.
        BackupDataManager::getInstance().setAbnormalExit(false);
        Cache::KVService::getInstance().init(new Cache::SystemDBStore);
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        CredentialStoreService::instance().set(CacheKey::AccessToken, "device-token-secret-83");
        CredentialStoreService::instance().set(CacheKey::PrivateKey, "private-key-secret-82");
        useRest(rest);
        ConnectionInfo connection;
        connection.device_id = kDeviceId;
        connection.main_account_id = kAccount;
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, ProxyInfo()), 0);
        // Empties the process-wide queue last, so that a test's first call sees only the logs
        // queued after SetUp.
        takeQueuedLogs();
    }
    void TearDown() override
    {
        takeQueuedLogs();
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Cache::KVService::getInstance().init(nullptr);
        BackupDataManager::getInstance().reset();
        BackupDataManager::getInstance().setAbnormalExit(false);
        SystemDB::deinitialize();
    }

    static void useRest(Rest& server)
    {
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(server.caFile());
        const std::string address = "127.0.0.1:" + std::to_string(server.port());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address, address, address});
    }

    // Reading consumes: the types come back in queue order, and a second call returns only what
    // was queued in between. Activity logs are not touched.
    static std::vector<int32_t> takeQueuedLogs()
    {
        std::list<ClientLog> logs;
        ClientLogQueue::instance().takeRunningTaskLogs(logs);
        std::vector<int32_t> types;
        for (const ClientLog& log : logs) {
            types.push_back(log.type);
        }
        return types;
    }

    // One entry per request, so a call sent twice shows up twice. Looks only at the fixture's own
    // `rest`, not at another server given to useRest.
    std::vector<Json::Value> bodiesTo(const std::string& method, const std::string& path) const
    {
        std::vector<Json::Value> bodies;
        for (const auto& request : rest.requestsTo(method, path)) {
            bodies.push_back(parse(request.body));
        }
        return bodies;
    }

    // The event of a started running task.
    static BackupRestoreEvent backupEvent()
    {
        BackupRestoreEvent event;
        event.id = 12;
        event.event_type = EVENT_TYPE_BACKUP;
        event.running_task_id = kTask;
        event.result_uuid = "result-1";
        event.version_uuid = "version-1";
        event.task_uuid = "plan-task-1";
        return event;
    }

    Rest rest;
    // Constructed with the fixture, before SetUp opens the database, and destroyed after TearDown
    // has closed it.
    BackupContext context;
};

} // namespace jobs_test
