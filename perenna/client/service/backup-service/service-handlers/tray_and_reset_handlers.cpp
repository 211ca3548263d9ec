#include "service-handlers/tray_and_reset_handlers.h"

#include <json/value.h>

#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "queues/async_event_list.h"
#include "service-handlers/logout_handler.h"
#include "state/backup_data_manager.h"
#include "state/thread_signals.h"

namespace {

constexpr int64_t kBillingRefreshAfterSeconds = 43199;

} // namespace

int ServiceUpdateBillingTrayHandler::handle(const Json::Value& /*request*/, Json::Value& /*response*/)
{
    const int64_t storedAt = BackupDataManager::getInstance().getBillingInfoTime();
    if (orvik::threads::wallClockSeconds() - storedAt > kBillingRefreshAfterSeconds) {
        AsyncEvent event;
        event.type = "billing_user_info";
        event.unique = true;
        AsyncEventList::getInstance().addEvent(event);
        ThreadSignals::instance().notifyAsyncWorker();
    }
    return 0;
}

int ServiceCleanLocalHandler::handle(const Json::Value& /*request*/, Json::Value& /*response*/)
{
    PERENNA_LOG_INFO("default_component", "get internal cmd, clean local for e2e test");
    Json::Value reset;
    for (const char* member : {"device_uuid", "dp_pub_key", "agent_token", "ip"}) {
        reset["data"][member] = "";
    }
    revertToCreatedDevice(reset);
    return 0;
}
