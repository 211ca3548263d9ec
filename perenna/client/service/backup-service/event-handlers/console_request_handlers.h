// Web-console requests that need no work on this platform beyond their log lines: "update_timezone" and
// "health_check".
#pragma once

#include "event-handlers/async_handler.h"

class UpdateTimezoneHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;
};

class HealthCheckHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;
};
