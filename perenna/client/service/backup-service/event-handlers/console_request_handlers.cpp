#include "event-handlers/console_request_handlers.h"

#include "perenna-client/base/component_log.h"
#include "utility/control_utility.h"

namespace {
constexpr const char* kComponent = "default_component";
} // namespace

void UpdateTimezoneHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): UpdateTimezoneHandler\n", workerId,
                     static_cast<unsigned long long>(event.id));
}

void HealthCheckHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): HealthCheckHandler\n", workerId,
                     static_cast<unsigned long long>(event.id));
    ControlUtility::runHealthCheck();
    PERENNA_LOG_INFO(kComponent, "AsyncWorker: HealthCheckHandler end");
}
