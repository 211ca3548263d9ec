// Object-storage access of a repository: storage URL, token, container and repository root.
#pragma once

#include <string>

#include "orvik/path.h"

namespace orvik {

struct SwiftInfo {
    std::string url;
    std::string container;
    std::string token;
    Path repoRoot;
};

} // namespace orvik
