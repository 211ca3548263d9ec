// Pulls against the management service's event route: what the agent tells the server, and which async events the
// server's answer queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event-handlers/pull_event_handler.h"
#include "support/management_fixture.h"
#include "support/simulated_passes.h"
#include "system-db/stored_device_info.h"

namespace {

constexpr const char* kEventRoute = "/agent-backup/v2/event";

class PullEventHandlerTest : public palisor::testing::ManagementFixture {
protected:
    void pull(const std::string& events)
    {
        rest.script("POST", kEventRoute, {Rest::events(parseJsonOrNull(events))});
        PullEventHandler handler;
        handler.setWorkerId(4);
        AsyncEvent event;
        event.id = 17;
        handler.handle(event);
    }

    Rest::Request lastPull() const { return rest.requestsTo("POST", kEventRoute).back(); }
};

TEST_F(PullEventHandlerTest, ThePullNamesTheDeviceAndTheServerEventsAlreadyHeld)
{
    StoredDeviceInfo device;
    device.mac_addresses = {"52:54:00:12:34:56", "52:54:00:ab:cd:ef"};
    device.bios_uuid = "bios-1";
    device.disk_uuid = "disk-1";
    ASSERT_EQ(SystemDB::addDeviceInfo(device), 0);

    pull("[]");
    Rest::Request request = lastPull();
    EXPECT_EQ(request.headers["xagentmacaddress"], "52:54:00:12:34:56,52:54:00:ab:cd:ef");
    EXPECT_EQ(request.headers["xagentbiosuuid"], "bios-1");
    EXPECT_EQ(request.headers["xagentdiskuuid"], "disk-1");
    EXPECT_EQ(parseJsonOrNull(request.body), parseJsonOrNull(R"({"device_id": 56, "event_ids": []})"));
    EXPECT_NE(log().find("AsyncWorker (4) (17): PullEventHandler"), std::string::npos);

    // Server event 42 twice: queued once, and the second pull says the agent holds it.
    pull(R"([{"action": "update_task", "event_id": 42}, {"action": "upload_debug", "event_id": 7}])");
    pull(R"([{"action": "update_task", "event_id": 42}])");
    EXPECT_EQ(parseJsonOrNull(lastPull().body)["event_ids"], parseJsonOrNull("[7, 42]"));
    const std::vector<AsyncEvent> queued = takeReadyEvents();
    EXPECT_EQ(typesOf(queued), (std::vector<std::string>{"update_task", "upload_debug"}));

    ASSERT_EQ(SystemDB::removeDeviceInfo(), 0);
    pull("[]");
    request = lastPull();
    EXPECT_EQ(request.headers["xagentmacaddress"], "") << "no device row: empty values";
    EXPECT_EQ(request.headers["xagentbiosuuid"], "");
}

TEST_F(PullEventHandlerTest, EachKnownActionQueuesTheEventOfItsHandler)
{
    pull(R"([
        {"action": "update_running_task", "event_id": 1},
        {"action": "act_client", "event_id": 2, "web_ui_event": {"action": "backup_now_async", "task_uuid": "t-1"}},
        {"action": "reboot_everything", "event_id": 3},
        {"action": "update_agent", "event_id": 4},
        {"action": "get_running_task_result", "event_id": 5, "version_uuid": "ver-5"},
        {"action": "get_running_task_result", "event_id": 6, "plan_uuid": "plan-6"},
        {"action": "get_log", "event_id": 8},
        {"action": "daily_backup", "event_id": 9},
        {"action": "manual_backup"}
    ])");
    const std::vector<AsyncEvent> queued = takeReadyEvents();
    struct Row {
        const char* type;
        uint64_t serverEventId;
        bool unique;
        const char* planUuid;
        const char* versionUuid;
        const char* content;
    } rows[] = {
        {"update_running_task", 1, false, "", "", "null"},
        {"backup_now_async", 2, false, "", "", R"({"action": "backup_now_async", "task_uuid": "t-1"})"},
        {"update_agent", 4, true, "", "", "null"},
        {"get_running_task_result", 5, false, "", "ver-5", "null"},
        {"get_running_task_result", 6, false, "plan-6", "", "null"},
        {"get_log", 8, false, "", "", R"({"subaction": "get_log"})"},
        {"daily_backup", 9, true, "", "", "null"},
        {"manual_backup", 0, true, "", "", "null"},
    };
    ASSERT_EQ(queued.size(), std::size(rows));
    for (size_t i = 0; i < queued.size(); ++i) {
        SCOPED_TRACE(rows[i].type);
        EXPECT_EQ(queued[i].type, rows[i].type);
        EXPECT_EQ(queued[i].server_event_id, rows[i].serverEventId);
        EXPECT_EQ(queued[i].unique, rows[i].unique);
        EXPECT_EQ(queued[i].plan_uuid, rows[i].planUuid);
        EXPECT_EQ(queued[i].version_uuid, rows[i].versionUuid);
        EXPECT_EQ(queued[i].content, parseJsonOrNull(rows[i].content));
    }
    EXPECT_NE(log().find("Unknow action 'reboot_everything', maybe agent can handle it after upgrading. Ignore now"),
              std::string::npos);
}

// Something in front of the server may answer the pull "200 OK" with a JSON object of its own: the events it was to
// bring are still the server's to announce, so the pull failed (the worker tries it again as after a 502), and only
// the first failure of a run is logged. An empty list is the server's answer: nothing to queue.
TEST_F(PullEventHandlerTest, AnAnswerWithoutTheEventListFailsAndAnEmptyListQueuesNothing)
{
    const std::string withoutList =
        std::string("POST ") + kEventRoute + R"(: HTTP 200 without "data"."events" as an array)";
    const char* const foreign[] = {R"({"status": "ok"})", R"({"data": {}})", R"({"data": {"events": {}}})"};
    PullEventHandler handler;
    const size_t before = log().size();
    for (const char* answer : foreign) {
        SCOPED_TRACE(answer);
        rest.script("POST", kEventRoute, {Rest::json(parseJsonOrNull(answer))});
        try {
            handler.handle(AsyncEvent());
            ADD_FAILURE() << "taken as holding nothing";
        } catch (const Vyre::Http::ResponseError& e) {
            EXPECT_EQ(e.what(), withoutList);
            EXPECT_TRUE(Vyre::isRetryableError(e));
        }
        EXPECT_TRUE(takeReadyEvents().empty());
    }
    EXPECT_EQ(palisor::testing::countOf(log().substr(before), "[WARNIN]"), 1u) << log().substr(before);
    EXPECT_NE(log().find(withoutList, before), std::string::npos);

    pull("[]");
    EXPECT_TRUE(takeReadyEvents().empty());

    EXPECT_ANY_THROW(pull(R"([{"action": "get_log", "event_id": 1}, {"action": "get_log", "event_id": "two"},
                             {"action": "get_log", "event_id": 3}])"));
    EXPECT_EQ(typesOf(takeReadyEvents()), std::vector<std::string>{"get_log"}) << "the dispatch stops at event two";

    rest.script("POST", kEventRoute, {Rest::text(503, "")});
    EXPECT_THROW(handler.handle(AsyncEvent()), Vyre::Http::ServiceUnavailable) << "server errors pass to the worker";
}

} // namespace
