// "backup_now_async": queues a manual backup of every task of the synchronised plan; before the plan is
// synchronised on this connection the request waits, unless the versions of agent and server cannot meet.
#pragma once

#include "event-handlers/async_handler.h"

class BackupNowAsyncHandler : public AsyncHandler {
public:
    // Throws Vyre::Agent::RetryEventLater while the plan is not synchronised yet.
    void handle(const AsyncEvent& event) override;
    // The status detail holds service error 6 (agent too old) or 7 (server too old).
    static bool isVersionIncompatible();
};
