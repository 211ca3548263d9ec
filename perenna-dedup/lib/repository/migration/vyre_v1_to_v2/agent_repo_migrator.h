// Turns a first-generation agent repository into a current one: a new repo_info carrying the old
// wrapped keys, then the created marker. The old files and the data stay where they are.
#pragma once

#include "orvik/path.h"

namespace DedupEngine {
struct RepositoryAgentConfig;
}

namespace DedupEngine::Migration::V1ToV2 {

class AgentRepoMigrator {
public:
    explicit AgentRepoMigrator(const orvik::Path& rootPath) : _rootPath(rootPath) {}

    // Not marked created and holding the first-generation files.
    bool needsMigration() const;
    // The caller asks needsMigration first. A failure reading the keys writes nothing.
    void migrate(const RepositoryAgentConfig& config);

private:
    orvik::Path _rootPath;
};

} // namespace DedupEngine::Migration::V1ToV2
