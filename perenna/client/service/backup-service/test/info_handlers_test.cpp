// "get_status", "get_portal_link" and "get_connection_info" through the real dispatcher, over real SQLite stores
// and the management service stand-in's address.
#include "service-handlers/info_handlers.h"

#include <gtest/gtest.h>

#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "records/json_text.h"
#include "state/connection_state.h"
#include "support/control_fixture.h"
#include "system-db/log_db.h"

namespace {

using palisor::testing::dailyAt;
using palisor::testing::planTask;

class InfoHandlersTest : public palisor::testing::ControlFixture {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        ASSERT_EQ(LogDB::initialize(dir / "log-db.sqlite"), 0);
        ServiceCommandDispatcher& dispatcher = ServiceCommandDispatcher::getInstance();
        dispatcher.registerHandler("get_status", std::make_unique<ServiceGetStatusHandler>());
        dispatcher.registerHandler("get_portal_link", std::make_unique<ServiceGetPortalLinkHandler>());
        dispatcher.registerHandler("get_connection_info", std::make_unique<ServiceGetConnectionInfoHandler>());
        serviceUrl = "https://127.0.0.1:" + std::to_string(rest.port());
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{serviceUrl, serviceUrl, serviceUrl});
    }
    void TearDown() override
    {
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        LogDB::deinitialize();
        ControlFixture::TearDown();
    }

    static void storeConnection(const std::string& accountType, const std::string& email)
    {
        ConnectionInfo connection;
        connection.device_id = 42;
        connection.username = "admin";
        connection.account_type = accountType;
        connection.email = email;
        ProxyInfo proxy;
        proxy.use_proxy = true;
        proxy.url = "proxy.example";
        proxy.port = 3128;
        proxy.username = "proxy-user";
        proxy.password = "proxy-secret";
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
    }
    static int64_t insertLog(const Json::Value& body)
    {
        ClientLog entry;
        entry.time = 1000;
        entry.type = 1200;
        entry.body = body;
        EXPECT_EQ(LogDB::insertLog(entry), 0);
        std::list<ClientLog> rows;
        LogDB::getLogs(rows, 0);
        return rows.empty() ? 0 : rows.front().id;
    }

    palisor::testing::LoopbackManagementRest rest;
    std::string serviceUrl;
};

TEST_F(InfoHandlersTest, StatusShowsTransferOnlyWhileABackupOrRestoreRuns)
{
    storeConnection("biz", "admin@example.com");
    ConnectionState::instance().setDisconnected(false);
    BackupDataManager::getInstance().setBackedUp(true);
    BackupDataManager::getInstance().setLastBackupResult({1234, 1});
    BackupDataManager::getInstance().setNextBackupTime(5000, 3600);
    struct Case {
        int code;
        bool transfer;
    };
    for (const Case c : {Case{0x2000, false}, Case{0x3003, true}, Case{0x4000, true}}) {
        BackupDataManager::getInstance().setStatus(c.code, Json::Value());
        Json::Value response;
        ASSERT_EQ(run(action("get_status"), response), 0);
        EXPECT_EQ(response["status"], c.code);
        const Json::Value& content = response["content"];
        EXPECT_EQ(content.isMember("transfer"), c.transfer) << jsonToString(response);
        EXPECT_EQ(content["last_backup_result"]["last_backup_time"].asUInt64(), 1234u);
        EXPECT_EQ(content["last_backup_result"]["backed_up"], true);
        EXPECT_EQ(content["connected"], true);
        EXPECT_EQ(content["next_backup_time"].asUInt(), 5000u);
        EXPECT_EQ(content["next_backup_time_offset"], 3600);
        EXPECT_FALSE(content.isMember("logs"));
        EXPECT_EQ(response["connection"]["proxy"]["username"], "proxy-user");
        EXPECT_EQ(response["connection"]["is_auth_fork"], "0");
        EXPECT_EQ(jsonToString(response).find("proxy-secret"), std::string::npos);
    }
}

TEST_F(InfoHandlersTest, StatusListsNewerLogsAndTheTaskOfTheLastOneNamingATask)
{
    cachePlan({planTask("t-1", dailyAt(10, 0))});
    Json::Value known;
    known["task_uuid"] = "t-1";
    Json::Value unknown;
    unknown["task_uuid"] = "no-such-task";
    const int64_t first = insertLog(Json::Value(Json::objectValue));
    insertLog(known);
    const int64_t newest = insertLog(unknown);

    Json::Value request = action("get_status");
    request["log_id"] = static_cast<Json::Int64>(newest);
    Json::Value response;
    ASSERT_EQ(run(request, response), 0);
    EXPECT_EQ(response["content"]["logs"], Json::Value(Json::arrayValue));
    EXPECT_FALSE(response["content"].isMember("agent_scope"));

    request["log_id"] = static_cast<Json::Int64>(first);
    ASSERT_EQ(run(request, response), 0);
    const Json::Value& logs = response["content"]["logs"];
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["id"].asInt64(), newest);
    // Rows come newest first, so the known task's row is listed last and wins.
    EXPECT_EQ(response["content"]["agent_scope"]["uuid"], "t-1");

    request["log_id"] = static_cast<Json::Int64>(newest - 1);
    ASSERT_EQ(run(request, response), 0);
    EXPECT_EQ(response["content"]["agent_scope"], BackupPlanTask().toJson());

    request["log_id"] = "1";
    EXPECT_EQ(run(request, response), -1);
    EXPECT_EQ(response["error"]["code"], 4);
}

TEST_F(InfoHandlersTest, StatusWithoutNextTimeWalksTheScheduleTypes)
{
    const std::string eventOnly = R"({"schedule_setting_type": 2, "event": {"interval": 1, "unit": 0, "types": [3]}})";
    const std::string both = R"({"schedule_setting_type": 3, "event": {"interval": 1, "unit": 0, "types": [3]}})";
    struct Case {
        std::vector<BackupPlanTask> tasks;
        int type;
    };
    const Case cases[] = {
        {{}, 0},
        {{planTask("a", eventOnly)}, 2},
        {{planTask("a", eventOnly), planTask("b", both)}, 3},
        {{planTask("b", both), planTask("a", eventOnly)}, 3},
        {{planTask("bad", "{x"), planTask("a", eventOnly)}, 2},
    };
    for (const Case& c : cases) {
        BackupDataManager::getInstance().reset();
        if (!c.tasks.empty()) {
            cachePlan(c.tasks);
        }
        Json::Value response;
        ASSERT_EQ(run(action("get_status"), response), 0);
        EXPECT_EQ(response["content"]["schedule_type"], c.type) << jsonToString(response);
        EXPECT_FALSE(response["content"].isMember("next_backup_time"));
        EXPECT_EQ(response["connection"]["username"], "");
    }
    EXPECT_TRUE(capturedLog.contains("failed to parse schedule content [{x]")) << log();
}

TEST_F(InfoHandlersTest, PortalLinksByKindAndSite)
{
    Json::Value response;
    Json::Value request = action("get_portal_link");
    request["subaction"] = "help";
    ASSERT_EQ(run(request, response), 0);
    EXPECT_NE(response["url"].asString(), "");
    request["subaction"] = "web_console";
    EXPECT_EQ(run(request, response), -1);
    EXPECT_EQ(response["error"]["code"], -1);
    EXPECT_EQ(response["error"]["reason"], "failed to get connection info");

    struct Case {
        const char* accountType;
        const char* email;
        const char* subaction;
        std::string url;
    };
    const std::string siteHost = Vyre::ApiService::instance().buildServiceHost("eu");
    const Case cases[] = {
        {"biz", "a@eu.vyre.example", "web_console", serviceUrl + "/on-premises/endpoint"},
        {"biz", "a@eu.vyre.example", "restore_portal", siteHost + "/portal/devices/42"},
        {"zelm", "a@eu.vyre.example", "restore_portal", serviceUrl + "/portal/devices/42"},
        {"biz", "a@example.com", "restore_portal", serviceUrl + "/portal/devices/42"},
        {"biz", "a@evil/x.vyre.example", "restore_portal", serviceUrl + "/portal/devices/42"},
        {"biz", "a@example.com", "subscription", serviceUrl + "/subscription"},
        {"biz", "a@example.com", "other", ""},
    };
    for (const Case& c : cases) {
        storeConnection(c.accountType, c.email);
        request["subaction"] = c.subaction;
        ASSERT_EQ(run(request, response), 0);
        EXPECT_EQ(response["url"].asString(), c.url) << c.subaction << " " << c.email;
    }

    BackupPlan plan;
    plan.uuid = "plan-2";
    plan.backup_type = 3;
    BackupDataManager::getInstance().updateBackupPlan(plan);
    ASSERT_EQ(run(action("get_portal_link"), response), 0);
    EXPECT_EQ(response["url"].asString(), serviceUrl + "/on-premises/server/42");
}

TEST_F(InfoHandlersTest, ConnectionInfoWithoutProxyOrNullWhenNothingStored)
{
    Json::Value response;
    ASSERT_EQ(run(action("get_connection_info"), response), 0);
    EXPECT_TRUE(response.isNull());
    storeConnection("biz", "a@example.com");
    ASSERT_EQ(run(action("get_connection_info"), response), 0);
    EXPECT_EQ(response["connection"]["username"], "admin");
    EXPECT_EQ(response["connection"]["address"], "Zelmora Vyre Server");
    EXPECT_FALSE(response["connection"].isMember("proxy"));
}

} // namespace
