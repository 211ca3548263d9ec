// The proxy, bandwidth and trigger commands through the real dispatcher over real SQLite stores.
#include <gtest/gtest.h>

#include "records/json_text.h"
#include "service-handlers/settings_handlers.h"
#include "service-handlers/trigger_handlers.h"
#include "support/control_fixture.h"

namespace {

using palisor::testing::dailyAt;
using palisor::testing::planTask;

// Registers the handlers under their command names, so that each test sends a JSON request by name
// and sees the result code and the answer as a caller of the service would.
class CommandHandlersTest : public palisor::testing::ControlFixture {
protected:
    void SetUp() override
    {
        // This override hides the base version, so it has to be called by hand, and first, because
        // the tests build on the state it prepares.
        ControlFixture::SetUp();
        ServiceCommandDispatcher& dispatcher = ServiceCommandDispatcher::getInstance();
        dispatcher.registerHandler("get_proxy", std::make_unique<ServiceGetProxyHandler>());
        dispatcher.registerHandler("set_proxy", std::make_unique<ServiceSetProxyHandler>());
        dispatcher.registerHandler("get_bandwidth_control", std::make_unique<ServiceGetBandwidthControlHandler>());
        dispatcher.registerHandler("set_bandwidth_control", std::make_unique<ServiceSetBandwidthControlHandler>());
        dispatcher.registerHandler("backup_now", std::make_unique<ServiceBackupNowHandler>());
        dispatcher.registerHandler("generate_service_event", std::make_unique<ServiceGenerateEventHandler>());
        dispatcher.registerHandler("system_resume", std::make_unique<ServiceSystemResumeHandler>());
    }

    // Empties the queue and returns the events in the order they were popped, which the tests rely
    // on when they index the result. Each event is also removed by its id, so that nothing of it
    // remains for a later call.
    static std::vector<AsyncEvent> takeQueued()
    {
        std::vector<AsyncEvent> events;
        AsyncEvent event;
        while (AsyncEventList::getInstance().popEvent(event)) {
            events.push_back(event);
            AsyncEventList::getInstance().removeEvent(event.id);
        }
        return events;
    }
};

TEST_F(CommandHandlersTest, SetProxyReplacesTheWholeRecordAndKeepsTheConnection)
{
    storeConnection();
    Json::Value request = action("set_proxy");
    request["use_proxy"] = true;
    request["active_auth"] = true;
    request["url"] = "proxy.example";
    request["port"] = 3128;
    request["username"] = "user";
    request["password"] = "secret";
    Json::Value response;
    ASSERT_EQ(run(request, response), 0);
    EXPECT_TRUE(response.isNull());

    // This request leaves out active_auth, username and password. They must come back as false and
    // empty text, not as the values of the first request, so a caller has to send the full record
    // each time.
    request = action("set_proxy");
    request["use_proxy"] = true;
    request["url"] = "other.example";
    request["port"] = 8080;
    ASSERT_EQ(run(request, response), 0);
    ASSERT_EQ(run(action("get_proxy"), response), 0);
    EXPECT_EQ(response["use_proxy"], true);
    EXPECT_EQ(response["active_auth"], false);
    EXPECT_EQ(response["url"], "other.example");
    EXPECT_EQ(response["port"], 8080);
    EXPECT_EQ(response["username"], "");
    EXPECT_EQ(response["password"], "");

    // The proxy and the connection are loaded together, so this shows that writing the one did not
    // empty the other.
    ConnectionInfo connection;
    ProxyInfo proxy;
    ASSERT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
    EXPECT_EQ(connection.main_account_id, "account-1");

    // A port given as text is refused with code 4, even though it spells a valid number.
    request["port"] = "8080";
    EXPECT_EQ(run(request, response), -1);
    EXPECT_EQ(response["error"]["code"], 4);
}

// Before the first connection the proxy is stored alone: a record of empty values beside it would count as a
// connection, and the agent would never connect.
TEST_F(CommandHandlersTest, SetProxyWithoutConnectionStoresTheProxyAlone)
{
    // As the service's own store answers keys it never stored.
    Cache::KVService::getInstance().set("connection", "");
    Cache::KVService::getInstance().set("proxy_info", "");
    Json::Value request = action("set_proxy");
    request["use_proxy"] = true;
    request["url"] = "proxy.example";
    request["port"] = 3128;
    Json::Value response;
    ASSERT_EQ(run(request, response), 0);

    // Reads the raw key as well as the loaded record, because the load alone wouldn't show whether
    // something was written under "connection".
    std::string stored;
    ASSERT_EQ(Cache::KVService::getInstance().get("connection", stored), 0);
    EXPECT_EQ(stored, "");
    ConnectionInfo connection;
    ProxyInfo proxy;
    // The load reports -2 although a proxy is stored, while get_proxy below still returns that
    // proxy; the two answers don't depend on each other.
    EXPECT_EQ(loadConnectionInfo(getConnectionInfoMutex(), connection, proxy), -2) << "still not connected";
    ASSERT_EQ(run(action("get_proxy"), response), 0);
    EXPECT_EQ(response["url"], "proxy.example");
    EXPECT_EQ(response["port"], 3128);
}

TEST_F(CommandHandlersTest, GetProxyWithoutConnectionAnswersDefaults)
{
    Json::Value response;
    ASSERT_EQ(run(action("get_proxy"), response), 0);
    // JsonCpp keeps members sorted by name, so comparing the text pins the complete set of members
    // as well as their values.
    EXPECT_EQ(jsonToString(response),
              R"({"active_auth":false,"password":"","port":0,"url":"","use_proxy":false,"username":""})");
}

TEST_F(CommandHandlersTest, BandwidthSettingsFallBackToDefaults)
{
    Json::Value response;
    ASSERT_EQ(run(action("get_bandwidth_control"), response), 0);
    EXPECT_EQ(jsonToString(response["server_config"]), R"({"bandwidth_type":0})");
    // Remembered before anything is set, so the end of the test can compare with the built-in
    // settings without spelling them out.
    const std::string builtIn = jsonToString(response["client_config"]);

    Json::Value request = action("set_bandwidth_control");
    request["bandwidth"]["bandwidth_type"] = 1;
    request["bandwidth"]["bandwidth_rate"] = 5;
    ASSERT_EQ(run(request, response), 0);
    ASSERT_EQ(run(action("get_bandwidth_control"), response), 0);
    EXPECT_EQ(response["client_config"]["bandwidth_rate"], 5);

    // A set request without the "bandwidth" member is the way back: it drops the client's own
    // settings, and the next read gives the built-in ones.
    ASSERT_EQ(run(action("set_bandwidth_control"), response), 0);
    ASSERT_EQ(run(action("get_bandwidth_control"), response), 0);
    EXPECT_EQ(jsonToString(response["client_config"]), builtIn);
}

// The event is queued as unique, so the second request adds nothing while the first still waits.
// The caller isn't told: both requests answer 0 with no content.
TEST_F(CommandHandlersTest, BackupNowTwiceQueuesOneEvent)
{
    Json::Value response;
    ASSERT_EQ(run(action("backup_now"), response), 0);
    ASSERT_EQ(run(action("backup_now"), response), 0);
    EXPECT_TRUE(response.isNull());
    const std::vector<AsyncEvent> events = takeQueued();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "backup_now_async");
    EXPECT_TRUE(events[0].unique);
}

// A refused unique event is not an error. The command still returns 0, and only an event_id of 0
// tells the caller that nothing was queued.
TEST_F(CommandHandlersTest, GeneratedEventsCarryTheirContentAndAUniqueRefusalAnswersZero)
{
    Json::Value request = action("generate_service_event");
    request["type"] = "routine";
    request["content"]["subaction"] = "time_checking";
    Json::Value response;
    ASSERT_EQ(run(request, response), 0);
    EXPECT_NE(response["event_id"].asUInt64(), 0u);

    Json::Value unique = action("generate_service_event");
    unique["type"] = "log_report";
    unique["unique"] = true;
    ASSERT_EQ(run(unique, response), 0);
    EXPECT_NE(response["event_id"].asUInt64(), 0u);
    ASSERT_EQ(run(unique, response), 0);
    EXPECT_EQ(response["event_id"].asUInt64(), 0u);

    // A request without any type is accepted and queued with an empty type.
    ASSERT_EQ(run(action("generate_service_event"), response), 0);
    const std::vector<AsyncEvent> events = takeQueued();
    // Four requests were accepted but three events are queued: "routine", the first "log_report"
    // and the one without a type. The refused "log_report" left no trace.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].content["subaction"], "time_checking");
    EXPECT_EQ(events[2].type, "");

    // Text in place of a boolean is refused with code 4 and is not read as true.
    unique["unique"] = "yes";
    EXPECT_EQ(run(unique, response), -1);
    EXPECT_EQ(response["error"]["code"], 4);
}

TEST_F(CommandHandlersTest, SystemResumeReplaysMissedSchedulesOnly)
{
    storeConnection();
    // 1799996400 in seconds since 1970, which fits the unsigned 32 bits it is cast to below.
    const int64_t due = palisor::testing::utc(2027, 1, 15, 7, 0);
    cachePlan({planTask("t-7", dailyAt(7, 0))});
    Json::Value response;
    // No next backup time has been recorded for the task yet, so nothing can have been missed and
    // no event is stored.
    ASSERT_EQ(run(action("system_resume"), response), 0);
    EXPECT_TRUE(capturedLog.contains("ServiceSystemResumeHandler: ResumeNotify")) << log();
    EXPECT_TRUE(storedEvents().empty());

    // Records the due time in both places, per task under the key and for the whole service in the
    // manager, before the second resume.
    Json::Value record;
    record["t-7"]["next_backup_time"] = static_cast<Json::Int64>(due);
    record["t-7"]["next_backup_time_offset"] = 0;
    kv->set("task_next_backup_info", jsonToString(record));
    BackupDataManager::getInstance().setNextBackupTime(static_cast<uint32_t>(due), 0);
    ASSERT_EQ(run(action("system_resume"), response), 0);
    EXPECT_TRUE(response.isNull());
    const std::vector<BackupRestoreEvent> rows = storedEvents();
    // One row for the one missed task, marked as missed so that it can be told from a run started
    // on time.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].is_miss_scheduled);
}

} // namespace
