// "get_running_task_result": fetches the result of a running task and the device's last backup result and keeps
// them for the status command and the next backup.
#pragma once

#include <json/value.h>

#include <string>

#include "event-handlers/async_handler.h"

class GetRunningTaskResultHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;

    // The server's answer for the device and `versionUuid` (none when empty): one try, a failure logged and thrown on
    // unless the service's stop ended it.
    static Json::Value fetchResult(const std::string& versionUuid);
};
