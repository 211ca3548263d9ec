// The base of the server-event handlers. An async worker makes one per event through the handler factory, tells it
// its worker id, calls handle once and deletes it.
#pragma once

#include "queues/async_event_list.h"

class AsyncHandler {
public:
    AsyncHandler() = default;
    virtual ~AsyncHandler() = default;
    AsyncHandler(const AsyncHandler&) = delete;
    AsyncHandler& operator=(const AsyncHandler&) = delete;

    void setWorkerId(int id) { workerId = id; }

    // Exceptions are the async worker's to classify.
    virtual void handle(const AsyncEvent& event);

protected:
    // -1 until a worker takes the handler; printed in the handlers' log lines.
    int workerId = -1;
};
