// The stores of a running service over real SQLite files (the system database holds the key-value entries and the
// encrypted credentials, the log database the activity log), the command handlers of registration and sign-out in
// the dispatcher, and the management service's REST stand-in as the server.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent-backup-utils/platform/device-info.h"
#include "data_dir_paths.h"
#include "local_commands.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/base/service_handler.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/sender.h"
#include "queues/async_event_list.h"
#include "service-handlers/create_device_handler.h"
#include "service-handlers/logout_handler.h"
#include "service-handlers/tray_and_reset_handlers.h"
#include "state/backup_data_manager.h"
#include "system-db/log_db.h"
#include "system-db/system_db.h"
#include "system-db/system_db_store.h"

namespace palisor::testing {

// The system database's store, whose writes of chosen key and value pairs fail.
class RefusingStore : public Cache::IStore {
public:
    // A refused write returns -1 before it reaches the database, so the earlier value stays. Key
    // and value must both match: with {"a", "1"} refused, writing "2" under "a" still goes
    // through.
    int set(const std::string& key, const std::string& value) override
    {
        const auto refused = refusedWrites.find(key);
        if (refused != refusedWrites.end() && refused->second == value) {
            return -1;
        }
        return _store.set(key, value);
    }
    // Reads are passed on unchanged, so a test sees what really was stored after a refusal.
    int get(const std::string& key, std::string& value) override { return _store.get(key, value); }

    std::multimap<std::string, std::string> refusedWrites;

private:
    Cache::SystemDBStore _store;
};

// SetUp opens the databases first, then puts the process-wide services on top of them; TearDown
// goes the other way. These services outlive a single test, so what SetUp sets there has to be
// replaced or cleared again.
class RegistrationFixture : public CapturedLogTest<Logger>, public LocalCommands {
protected:
    using Rest = LoopbackManagementRest;

    void SetUp() override
    {
        CapturedLogTest::SetUp();
        // ASSERT leaves only SetUp when it fails, so the later steps can count on the device info
        // and both databases.
        ASSERT_EQ(agentbackuputils::DeviceInfo::getInstance().initialize(), 0);
        ASSERT_EQ(SystemDB::initialize(dir / "system.db"), 0);
        ASSERT_EQ(LogDB::initialize(dir / "log.db"), 0);
        // The pointer is kept so that a test can add refused writes while the service uses the
        // same object; the fixture does not delete it.
        Cache::KVService::getInstance().init(kv = new RefusingStore);
        // The credentials get a store of their own over the system database, so refusedWrites has
        // no effect on them.
        CredentialStoreService::instance().init(new AESCipher("machine-key"), new Cache::SystemDBStore);
        // Status and events that an earlier test left in the singletons would otherwise show up in
        // this one.
        BackupDataManager::getInstance().reset();
        AsyncEventList::getInstance().clear();
        std::filesystem::create_directory(dir / "data");
        Paths::instance().setImpl(new DataDirPaths(dir / "data"));
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(rest.caFile());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address(), address(), address()});
        ServiceCommandDispatcher& dispatcher = ServiceCommandDispatcher::getInstance();
        // The names are the "action" values that the requests carry; TearDown leaves the handlers
        // registered.
        dispatcher.registerHandler("logout", std::make_unique<ServiceLogoutHandler>());
        dispatcher.registerHandler("create_device", std::make_unique<ServiceCreateDeviceHandler>());
        dispatcher.registerHandler("clean_local", std::make_unique<ServiceCleanLocalHandler>());
        dispatcher.registerHandler("update_tray_menu", std::make_unique<ServiceUpdateBillingTrayHandler>());
    }
    void TearDown() override
    {
        // The services let go of their stores before the databases close, so that none of them
        // still points at a closed file. The credential service gets a plain store in memory
        // instead of none.
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        Paths::instance().setImpl(nullptr);
        AsyncEventList::getInstance().clear();
        BackupDataManager::getInstance().reset();
        Cache::KVService::getInstance().init(nullptr);
        CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
        LogDB::deinitialize();
        SystemDB::deinitialize();
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(rest.port()); }

    // What the appliance login answered, as the command-line client passes it on.
    Json::Value createDeviceRequest() const
    {
        Json::Value request = action("create_device");
        request["dp_ip"] = address();
        request["tmp_dp_pub_key"] = rest.publicKeyPin();
        request["dp_name"] = "dp-1";
        // An array of one address, the same as "dp_ip".
        request["dp_ip_list"]["prefer_ips"].append(address());
        return request;
    }

    // Reads through the service, not straight from the file as storedValue does. A failed read is
    // reported with its key, and the test goes on with an empty text.
    static std::string kvText(const std::string& key)
    {
        std::string value;
        EXPECT_EQ(Cache::KVService::getInstance().get(key, value), 0) << key;
        return value;
    }
    // Empty also when the read fails: the store's cipher refuses to hand out an empty text.
    static std::string credential(const char* key)
    {
        std::string value;
        CredentialStoreService::instance().get(key, value);
        return value;
    }
    // The row as the database file holds it, past every read cache.
    static std::string storedValue(const std::string& key)
    {
        std::string value;
        EXPECT_EQ(SystemDB::getValue(key, value), 0) << key;
        return value;
    }
    static ConnectionInfo storedConnection()
    {
        ConnectionInfo connection;
        ProxyInfo proxy;
        // The result of the load is not checked: when it stores nothing, the caller gets a default
        // ConnectionInfo.
        loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
        return connection;
    }
    static int status()
    {
        // The status detail is dropped; only the code is returned.
        int code = 0;
        Json::Value detail;
        BackupDataManager::getInstance().getStatus(code, detail);
        return code;
    }
    // Empties the queue of the events that can run now, so a second call returns only what became
    // ready since.
    static std::vector<std::string> queuedEventTypes()
    {
        std::vector<std::string> types;
        AsyncEvent event;
        while (AsyncEventList::getInstance().popEvent(event)) {
            types.push_back(event.type);
            // Popping hands the event out; it is removed by its id as a separate step.
            AsyncEventList::getInstance().removeEvent(event.id);
        }
        return types;
    }

    // Built with the fixture object, so its port and CA file are already there when SetUp asks for
    // them.
    Rest rest;
    // Null until SetUp has opened the databases.
    RefusingStore* kv = nullptr;
};

} // namespace palisor::testing
