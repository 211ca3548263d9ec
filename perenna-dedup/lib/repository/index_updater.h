// Recomputes the extent index of every record of a repository's sample index and hot files from
// its bucket meta as it is now, and writes complete replacements with the extent-index-updated
// flag set. Both read `repoRoot`/"@data" and write only where the caller says; keeping writers
// away meanwhile and installing the replacements are the caller's steps.
#pragma once

#include "orvik/path.h"

namespace DedupEngine {

// Writes getSamplePath(writePath), which must not exist.
void updateSampleIndex(const orvik::Path& repoRoot, const orvik::Path& writePath);
// Writes one replacement per non-empty listed hot file into `hotWritePath`; nothing is written
// unless every record was found again.
void updateHotIndex(const orvik::Path& repoRoot, const orvik::Path& hotWritePath);

} // namespace DedupEngine
