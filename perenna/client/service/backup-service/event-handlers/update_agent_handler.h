// "update_agent": one self-update attempt towards the build the management server expects.
#pragma once

#include "event-handlers/async_handler.h"
#include "updater/agent_updater.h"

class UpdateAgentHandler : public AsyncHandler {
public:
    // The updater's exceptions are the async worker's; a refused update does not stop the service.
    void handle(const AsyncEvent& event) override;

private:
    AgentUpdater _updater;
};
