// "get_running_task_result": fetches the result of a running task and the device's last backup result and keeps
// them for the status command and the next backup.
#pragma once

#include "event-handlers/async_handler.h"

class GetRunningTaskResultHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;
};
