// Places inside a copy repository.
#pragma once

#include "orvik/path.h"

namespace DedupAgent::Copy {

inline constexpr const char* CATT_FILE_STATE_PATH = "catt_file_state";

// <root>/@data/catt_file_state
orvik::Path getCattFileStatePath(const orvik::Path& repoRoot);
// The root whose state file this is: the path without its last two components.
orvik::Path getCopyRepoRootByCattFileState(const orvik::Path& cattFileStatePath);

} // namespace DedupAgent::Copy
