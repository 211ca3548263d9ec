#include "event-handlers/async_handler.h"
#include "event-handlers/running_task_handler.h"
#include "perenna-client/base/component_log.h"

namespace {
constexpr const char* kComponent = "default_component";
} // namespace

void AsyncHandler::handle(const AsyncEvent&)
{
    PERENNA_LOG_ERROR(kComponent, "Dummy handler");
}

int RunningTaskHandler::run(BackupRestoreEvent&)
{
    PERENNA_LOG_ERROR(kComponent, "Dummy handler");
    return 0;
}
