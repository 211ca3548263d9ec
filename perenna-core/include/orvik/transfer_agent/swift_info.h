// Object-storage access of a repository: storage URL, token, container and repository root.
#pragma once

#include <string>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"

namespace orvik {

struct SwiftInfo {
    std::string url;
    std::string container;
    std::string token;
    Path repoRoot;
};

// The object-storage access of the context's repository, from the cloud backup service.
SwiftInfo getSwiftInfo(const AuthInfo& auth, const DedupResourceContext& context);

} // namespace orvik
