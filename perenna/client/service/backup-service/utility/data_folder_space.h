// Whether the service's data folder has room for its stores, and the status error that tells a person it has none.
#pragma once

#include <json/value.h>

namespace DataFolderSpace {

// True when the file system of the data folder has less room than a commit of the stores takes.
bool isFull();
// The status error {"code": kServiceErrorDataFolderFull} while the data folder is full, else null.
Json::Value errorWhileFull();
// The detail of an idle status: that error, or null.
Json::Value idleStatusDetail();

} // namespace DataFolderSpace
