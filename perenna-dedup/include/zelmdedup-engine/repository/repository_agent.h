// The repository the agent keeps on the protected machine for one destination, under a root path
// that must exist: repo_info, the data area @data with its pool and trash bin, the write area of a
// running backup, a temporary area and, where deduplication runs on the agent, the agent file
// state, the sample index, the committed bucket ids and the cached-file list.
#pragma once

#include <list>
#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/repo_type/repo_type.h"
#include "zelmdedup-engine/repository/repo_info/repo_info_arguments.h"
#include "zelmdedup-engine/repository/repository_rw.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace DedupEngine {

struct RepositoryAgentConfig {
    const orvik::AuthInfo::AuthType authType;
    const orvik::AgentRepoType repoType;
    const StorageAlgorithm storageAlgorithm;
    // Derived from authType when empty.
    const std::optional<DedupSource> dedupSource;
};

// Agent for VyreBackup destinations, the server for every other kind.
DedupSource get_dedup_source(orvik::AuthInfo::AuthType authType);
bool is_global_dedup_supported(orvik::AuthInfo::AuthType authType);

class RepositoryAgent : public RepositoryRw<RepositoryAgentConfig> {
public:
    static constexpr const char* BackupingTempData = "@backuping_temp_data";
    static constexpr const char* AgentFileState = "agent_file_state";
    static constexpr const char* DataRebuild = "@data_rebuild";

    enum class ProgStatus { Idle = 0, Sneak = 1, Upgrade = 2 };

    // Touches nothing on disk.
    explicit RepositoryAgent(const orvik::Path& root) : RepositoryRw<RepositoryAgentConfig>(root) {}

    orvik::Path getBackupTempDirPath() const;
    orvik::Path getFileStatePath() const;
    orvik::Path getDataRebuildPath() const;

    // False when the root was already created (nothing is touched). An unmarked root that holds a
    // first-generation repository is migrated instead of being wiped.
    bool create(const StorageAlgorithm& storageAlgorithm, orvik::AgentRepoType repoType,
                orvik::AuthInfo::AuthType authType, const std::optional<DedupSource>& dedupSource);

    orvik::Path prepareDataPool() const;
    // The write area (not its Pool), after making sure both exist.
    orvik::Path prepareDataWrite() const;
    orvik::Path prepareDeltaWrite() const;
    // Emptied and made again.
    orvik::Path prepareEmptyBackupTempDir() const;
    // Writes a new repo_info; an existing one is refused.
    void prepareRepoInfo(const RepositoryAgentConfig& config) const;

    // Distinct per root and process; Idle and Sneak share one.
    std::string getProgressKey(ProgStatus status) const;
    std::list<orvik::Path> getDiskUsageObservePaths() const;

protected:
    void _create(const RepositoryAgentConfig& config) override;
    // Leaves a root that create can make again; never throws.
    void _remove() override;

private:
    // What a creation writes besides @data: repo_info and the agent file state with its lock.
    void _removeCreationFiles() const;
};

} // namespace DedupEngine
