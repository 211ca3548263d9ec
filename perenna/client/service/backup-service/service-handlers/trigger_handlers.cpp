#include "service-handlers/trigger_handlers.h"

#include "perenna-client/base/component_log.h"
#include "queues/async_event_list.h"
#include "service-handlers/info_handlers.h"
#include "state/thread_signals.h"
#include "utility/control_utility.h"

namespace {

void queueAndWake(AsyncEvent& event)
{
    AsyncEventList::getInstance().addEvent(event);
    ThreadSignals::instance().notifyAsyncWorker();
}

} // namespace

int ServiceBackupNowHandler::handle(const Json::Value& /*request*/, Json::Value& /*response*/)
{
    AsyncEvent event;
    event.type = "backup_now_async";
    event.unique = true;
    queueAndWake(event);
    return 0;
}

int ServiceGenerateEventHandler::handle(const Json::Value& request, Json::Value& response)
{
    if ((request.isMember("type") && !request["type"].isString()) ||
        (request.isMember("unique") && !request["unique"].isBool())) {
        return refuseMemberType(response);
    }
    AsyncEvent event;
    event.type = request.get("type", "").asString();
    event.unique = request.get("unique", false).asBool();
    if (request.isMember("content")) {
        event.content = request["content"];
    }
    queueAndWake(event);
    response["event_id"] = static_cast<Json::UInt64>(event.id);
    return 0;
}

int ServiceSystemResumeHandler::handle(const Json::Value& /*request*/, Json::Value& /*response*/)
{
    PERENNA_LOG_INFO("default_component", "ServiceSystemResumeHandler: ResumeNotify ");
    ControlUtility::checkMissSchedule();
    return 0;
}
