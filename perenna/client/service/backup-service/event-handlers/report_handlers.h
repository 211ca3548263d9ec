// The reports to the management server that run for the life of the service: queued client logs ("log_report")
// and the ids of finished server events ("done_event_report"); and "get_log", which needs no work here.
#pragma once

#include "event-handlers/async_handler.h"

class GetLogHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;
};

// Uploads whenever woken, backing off after failures; returns at service stop.
class LogReportHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;
};

// Confirms done server event ids and forgets exactly those sent; a refused report keeps them and backs off like the
// log report. Returns at service stop.
class DoneEventReportHandler : public AsyncHandler {
public:
    void handle(const AsyncEvent& event) override;
};
