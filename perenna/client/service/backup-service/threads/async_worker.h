// One of the service's async workers: takes ready events of the async event list, runs the handler registered under
// each event's type and settles the event by the outcome: done, retried later, held until the connection is back,
// or, when the management server refuses the agent, the service's background work stopped.
#pragma once

#include <cstdint>
#include <string>

#include "event-handlers/async_handler.h"

namespace orvik::exception {
class Exception;
}

class AsyncWorker {
public:
    explicit AsyncWorker(uint32_t id) : _id(id) {}

    // Returns when the service stop flag is set.
    void run();
    // Runs one taken event on its handler and settles the event by the outcome.
    void runEvent(const AsyncEvent& event, AsyncHandler& handler);

private:
    void onHttpError(const orvik::exception::Exception& error, AsyncEvent event);

    uint32_t _id;
};

// "update_task", "update_running_task" and "get_running_task_result".
bool isTaskUpdateEvent(const std::string& type);
// Whether a finished event leaves a version error (code 6 or 7) in the status detail; task updates clear it.
bool keepsVersionError(const std::string& type);
// Stops the background work with the reason and shows the status 0xF000 with {"error":{"code": code}}.
void abortService(int reason, int code);
// 1 with the back-off delay for a retryable error, counting the retry in the event; else 0.
int getRetryDelay(const orvik::exception::Exception& error, AsyncEvent& event, int& delay);
