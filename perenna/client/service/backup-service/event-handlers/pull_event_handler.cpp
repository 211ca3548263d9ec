/*
 * One pull runs from the stored device identity to queued work: the handler sends the device and
 * connection records with the ids of the server events still held here, and passes the answer's
 * event array to dispatchEvents. That turns each known action into an AsyncEvent, queues it and
 * wakes the async worker, then hands the queued ids to ServerNews. An exception that leaves the
 * server call ends the pull before anything is queued.
 */
#include "event-handlers/pull_event_handler.h"

#include <set>
#include <string>
#include <vector>

#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "state/answer_check_runs.h"
#include "state/server_news.h"
#include "state/thread_signals.h"
#include "system-db/stored_device_info.h"
#include "system-db/system_db.h"

namespace {

constexpr const char* kComponent = "default_component";

std::string joinedMacAddresses(const StoredDeviceInfo& device)
{
    // The comma goes in front of an address once something is joined, so none trails: "a" and "b"
    // give "a,b", and a device without addresses gives an empty string.
    std::string joined;
    for (const std::string& address : device.mac_addresses) {
        if (!joined.empty()) {
            joined += ",";
        }
        joined += address;
    }
    return joined;
}

// The async event of one server event; false for an action the agent does not know.
bool toAsyncEvent(const std::string& action, const Json::Value& serverEvent, AsyncEvent& event)
{
    if (action == "update_task" || action == "update_running_task") {
        event.type = action;
    } else if (action == "act_client") {
        // Here the outer action is only an envelope: the type comes from the action inside
        // "web_ui_event", which is not compared with the known names, and the whole request
        // travels along as the content.
        const Json::Value& request = serverEvent["web_ui_event"];
        event.type = request["action"].asString();
        event.content = request;
    } else if (action == "update_agent" || action == "upload_debug" || action == "daily_backup" ||
               action == "manual_backup") {
        event.type = action;
        event.unique = true;
    } else if (action == "get_running_task_result") {
        event.type = action;
        // The plan id is optional and keeps the event's default when absent. The version id is
        // read without a test, since jsoncpp turns a missing member into an empty string.
        if (serverEvent.isMember("plan_uuid")) {
            event.plan_uuid = serverEvent["plan_uuid"].asString();
        }
        event.version_uuid = serverEvent["version_uuid"].asString();
    } else if (action == "get_log") {
        event.type = action;
        event.content["subaction"] = "get_log";
    } else {
        return false;
    }
    return true;
}

} // namespace

void PullEventHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): PullEventHandler", workerId, (unsigned long long)event.id);
    // Failed reads leave the records empty: the server then answers for what it was sent.
    StoredDeviceInfo device;
    SystemDB::getDeviceInfo(device);
    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);

    Json::Value headers(Json::objectValue);
    headers["mac_address"] = joinedMacAddresses(device);
    headers["bios_uuid"] = device.bios_uuid;
    headers["disk_uuid"] = device.disk_uuid;

    // A set holds each id once and in ascending order, so the request lists no duplicates.
    std::set<uint64_t> held;
    AsyncEventList::getInstance().getQueuedServerEventIds(held);
    Json::Value body(Json::objectValue);
    body["device_id"] = Json::UInt64(connection.device_id);
    // Made an array before the loop, so that holding no events is sent as an empty array and not
    // as a missing member.
    body["event_ids"] = Json::Value(Json::arrayValue);
    for (const uint64_t id : held) {
        body["event_ids"].append(Json::UInt64(id));
    }

    Json::Value answer;
    // The lambda fills the answer by reference, so it can be read only after fetch has returned.
    AnswerCheckRuns::instance().fetch(AnswerCheckRuns::Call::Events, kComponent, [&] {
        Vyre::ApiService::instance().pullEvents(headers, body, answer, Vyre::Http::SendOptions());
    });
    dispatchEvents(answer["data"]["events"]);
}

// Events with ids 7, 8 and 9, where the action of 8 is unknown, queue 7 and 9 in that order with
// one wake-up each. A null or empty array queues nothing, yet ServerNews is still told, with an
// empty list.
int PullEventHandler::dispatchEvents(const Json::Value& events)
{
    PERENNA_LOG_DEBUG(kComponent, "events: %s", events.toStyledString().c_str());
    std::vector<uint64_t> eventIds;
    for (const Json::Value& serverEvent : events) {
        const std::string action = serverEvent["action"].asString();
        AsyncEvent event;
        if (!toAsyncEvent(action, serverEvent, event)) {
            PERENNA_LOG_INFO(kComponent, "Unknow action '%s', maybe agent can handle it after upgrading. Ignore now",
                             action.c_str());
            // Skipped before its id is noted, so ServerNews is not told of an event that was never
            // queued.
            continue;
        }
        event.server_event_id = serverEvent["event_id"].asUInt64();
        eventIds.push_back(event.server_event_id);
        AsyncEventList::getInstance().addEvent(event);
        ThreadSignals::instance().notifyAsyncWorker();
    }
    ServerNews::instance().pulled(eventIds);
    return 0;
}
