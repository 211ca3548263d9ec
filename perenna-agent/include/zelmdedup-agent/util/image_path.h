// The disk and version that an image file's path names.
#pragma once

#include <string>
#include <utility>

#include "orvik/path.h"

namespace DedupAgent {

// "/<share>/<version>/<disk>_{<n>}.img" or "/<share>/<version>/<disk>.img" (n = 0) as
// (disk, version followed by n).
std::pair<std::string, std::string> parseMacImagePath(const orvik::Path& imgPath);

} // namespace DedupAgent
