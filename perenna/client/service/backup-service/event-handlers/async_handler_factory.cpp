// The async handlers by the type names of their events.
#include <string_view>

#include "event-handlers/backup_now_async_handler.h"
#include "event-handlers/backup_window_handler.h"
#include "event-handlers/console_request_handlers.h"
#include "event-handlers/get_running_task_result_handler.h"
#include "event-handlers/handler_factory.h"
#include "event-handlers/long_poll_handler.h"
#include "event-handlers/pull_event_handler.h"
#include "event-handlers/report_handlers.h"
#include "event-handlers/routine_handler.h"
#include "event-handlers/update_agent_handler.h"
#include "event-handlers/update_running_task_handler.h"
#include "event-handlers/update_task_handler.h"
#include "event-handlers/upload_debug_handler.h"

namespace {

struct Registration {
    std::string_view name;
    std::unique_ptr<AsyncHandler> (*create)();
};

template <typename Handler> std::unique_ptr<AsyncHandler> make()
{
    return std::make_unique<Handler>();
}

// Tested in this order; the first exact match wins.
constexpr Registration kHandlers[] = {
    {"long_poll", make<LongPollHandler>},
    {"pull_event", make<PullEventHandler>},
    {"update_task", make<UpdateTaskHandler>},
    {"update_running_task", make<UpdateRunningTaskHandler>},
    {"routine", make<RoutineHandler>},
    {"log_report", make<LogReportHandler>},
    {"update_agent", make<UpdateAgentHandler>},
    {"get_running_task_result", make<GetRunningTaskResultHandler>},
    {"done_event_report", make<DoneEventReportHandler>},
    {"get_log", make<GetLogHandler>},
    {"update_timezone", make<UpdateTimezoneHandler>},
    {"backup_window", make<BackupWindowHandler>},
    {"upload_debug", make<UploadDebugHandler>},
    {"health_check", make<HealthCheckHandler>},
    {"backup_now_async", make<BackupNowAsyncHandler>},
};

} // namespace

std::unique_ptr<AsyncHandler> HandlerFactory::createAsyncHandler(const std::string& eventName)
{
    for (const Registration& registration : kHandlers) {
        if (registration.name == eventName) {
            return registration.create();
        }
    }
    return nullptr;
}
