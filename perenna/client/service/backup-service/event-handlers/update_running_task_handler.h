// "update_running_task": pulls the server's running tasks, resynchronises the plan when they no longer match the
// agent's backup and restore events, hands their states to those events and opens the running-task gate.
#pragma once

#include <vector>

#include "event-handlers/async_handler.h"
#include "records/running_task.h"

class UpdateRunningTaskHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;
    // Refills the list; 0, every failure is an exception (a 2xx in the server's place logged once per run first).
    int pullRunningTaskList();
    bool isRunningTaskStatusChanged();

private:
    std::vector<RunningTaskInfo> _runningTasks;
};
