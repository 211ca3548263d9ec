// The repository the agent keeps on the protected machine for one destination, under a root path
// that must exist.
#pragma once

#include "zelmdedup-engine/repository/repository.h"

namespace DedupEngine {

class RepositoryAgent : public Repository {
public:
    // Touches nothing on disk.
    explicit RepositoryAgent(const orvik::Path& root) : Repository(root) {}
};

} // namespace DedupEngine
