// What several jobs of the backup chain share: the stored connection and the code of a refused server call.
#pragma once

#include "event-handlers/backup/backup_context.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/errors.h"

namespace JobSupport {

inline constexpr const char* kComponent = "running_task_backup";

// False, after ERROR "Failed to get main account id", when the stored connection cannot be read.
bool loadStoredConnection(ConnectionInfo& connection);
// After ERROR "exception: %s": 2 when the server rejected the request, else 5 (retried soon).
int httpFailureCode(const Vyre::Http::Exception& error);
// Writes the event's row and holds the event. A failed write logs ERROR "Failed to update event" and becomes the
// run's error (the data folder full, or a failed write), so that the finish report tells the server why the backup
// failed; false then.
bool storeEvent(BackupContext* context, const BackupRestoreEvent& event);

} // namespace JobSupport
