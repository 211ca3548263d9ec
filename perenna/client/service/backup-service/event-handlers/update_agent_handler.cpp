/*
 * The handler logs the event and runs its own updater once; an exception from update() passes
 * through uncaught.
 */
#include "event-handlers/update_agent_handler.h"

#include "perenna-client/base/component_log.h"

void UpdateAgentHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO("default_component", "AsyncWorker (%d) (%llu): UpdateAgentHandler\n", workerId,
                     static_cast<unsigned long long>(event.id));
    _updater.update();
}
