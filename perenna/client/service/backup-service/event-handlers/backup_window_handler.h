// "backup_window": for the life of the service, once a minute or when woken, decides whether the plan's backup
// window is open now, flags a running backup to stop when it closes, frees a paused backup when it opens and tells
// the server either way.
#pragma once

#include <cstdint>

#include "event-handlers/async_handler.h"

class BackupRestoreEvent;

class BackupWindowHandler : public AsyncHandler {
public:
    // Returns when the service stop flag is seen after a wake-up.
    void handle(const AsyncEvent& event) override;

private:
    // One decision; the server's refusals of the pause report are logged and otherwise ignored.
    void evaluate(uint64_t deviceId);
    static void reportPause(int logType, const BackupRestoreEvent& event, uint64_t deviceId, bool paused);
};
