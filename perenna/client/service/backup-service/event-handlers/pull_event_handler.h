// The "pull_event" event: asks the management server for this device's pending events, listing the server events
// the agent already holds, and queues one async event per returned event under the name of its handler.
#pragma once

#include <json/value.h>

#include "event-handlers/async_handler.h"

class PullEventHandler : public AsyncHandler {
public:
    // Errors of the server call and of the answer's JSON are the async worker's to classify; an answer without
    // "data"."events" is a failed pull (AnswerCheckRuns logs the first of a run), tried again as after a 502.
    void handle(const AsyncEvent& event) override;

    // Queues the events of one answer in order; an unknown action is logged and skipped. Returns 0.
    static int dispatchEvents(const Json::Value& events);
};
