// What several jobs of the backup chain share: the stored connection and what a failed server call or store makes
// of the run.
#pragma once

#include "job.h"
#include "orvik/exception/exception"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/errors.h"
#include "state/backup_context.h"

namespace JobSupport {

inline constexpr const char* kComponent = "running_task_backup";

// False, after ERROR "Failed to get main account id", when the stored connection cannot be read.
bool loadStoredConnection(ConnectionInfo& connection);
// What a server call that threw `error` makes of the run: JOB_REFUSED for a suspended account (after ERROR "account
// been suspend") or a request the server rejected (after ERROR "exception: %s"), else JOB_SERVER_CALL_FAILED, retried
// soon. A job catches its own special cases first.
JobOutcome serverFailureOutcome(const orvik::exception::Exception& error);
// Writes the event's row and holds the event. A failed write logs ERROR "Failed to update event" and becomes the
// run's error (the data folder full, or a failed write), so that the finish report tells the server why the backup
// failed; false then.
bool storeEvent(BackupContext* context, const BackupRestoreEvent& event);
// A store of the run failed: logs ERROR `failure` and, when the data folder is full, makes its no-space error the
// run's error; JOB_FAILED. A store that failed for another reason keeps what it reported.
JobOutcome storeFailed(BackupContext* context, const char* failure);

} // namespace JobSupport
