// The status error that stays shown, whatever else finishes, until its cause is gone: the data folder full (or found
// full by the last backup, until the next one starts), else a fetched plan that could not be stored, for which
// backups wait.
#pragma once

#include <json/value.h>

namespace StandingStatusError {

// {"code": kServiceErrorDataFolderFull} while the data folder is full or the last backup found it full; else
// {"code": kServiceErrorPlanNotStored, "reason": the store's error text} while the last fetched plan is not stored;
// else null.
Json::Value current();
// The detail of an idle status: that error, or null.
Json::Value idleStatusDetail();

} // namespace StandingStatusError
