// What several jobs of the backup chain share: the stored connection and the code of a refused server call.
#pragma once

#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/errors.h"

namespace JobSupport {

inline constexpr const char* kComponent = "running_task_backup";

// False, after ERROR "Failed to get main account id", when the stored connection cannot be read.
bool loadStoredConnection(ConnectionInfo& connection);
// After ERROR "exception: %s": 2 when the server rejected the request, else 5 (retried soon).
int httpFailureCode(const Vyre::Http::Exception& error);

} // namespace JobSupport
