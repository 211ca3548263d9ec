// Where copy repositories and the copy metadata of copied versions live, and the creation of a
// copy repository with its translation-table state.
#pragma once

#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace orvik {
class DedupResourceContext;
}

namespace DedupAgent::Copy {

inline constexpr const char* COPY_REPO_ROOT_PREFIX = "copy";
inline constexpr const char* CATT_FILE_STATE_PATH = "catt_file_state";

// /pv/copy for a copy service (launch mode KSN_COPY), /pv_index/copy otherwise.
orvik::Path getCopyRepoBase();
// <base>/<connectionId><URL-safe Base64 of ksnRepository>, or without one <base>/<connectionId> for
// the default account and <base>/<accountId>/<connectionId> for another. The names must be plain
// path components.
orvik::Path getCopyRepoRootByConnectionId(const std::string& connectionId,
                                          const std::optional<std::string>& ksnRepository,
                                          const std::string& accountId);
// <root>/@data/catt_file_state
orvik::Path getCattFileStatePath(const orvik::Path& repoRoot);
// The root whose state file this is: the path without its last two components.
orvik::Path getCopyRepoRootByCattFileState(const orvik::Path& cattFileStatePath);

// copy_meta_file/<versionUid>, relative: the cloud object directory of a version's copy metadata.
orvik::Path getCopyMetaCloudDir(const std::string& versionUid);
orvik::Path getCopyMetaCloudPath(const std::string& versionUid, const std::string& basename);
// /pv/<accountId>/copy_meta_file
orvik::Path getCopyMetaBase(const std::string& accountId);
// /pv/tmp/copy_meta_file
orvik::Path getTmpCopyMetaBase();

// A target meta path, given relative to the account's copy metadata directory or absolute below
// /pv/<any account>/copy_meta_file/, in its three forms: relative, absolute under the context's
// account, and relative to the data volume root.
orvik::Path toRelCopyTargetMetaPath(const std::string& targetMetaPathStr, const orvik::DedupResourceContext& context);
orvik::Path toAbsCopyTargetMetaPath(const std::string& targetMetaPathStr, const orvik::DedupResourceContext& context);
orvik::Path toRestoreTargetMetaPath(const std::string& targetMetaPathStr, const orvik::DedupResourceContext& context);

// Creates the copy repository at `repoRoot` once; a created one is left as it is.
void ensureCopyRepository(const orvik::Path& repoRoot, const DedupEngine::StorageAlgorithm& storageAlgorithm,
                          orvik::AuthInfo::AuthType authType);

// An agent repository of type Copy: its layout adds the data pool and the translation table's
// state file, in Ready, with its lock file.
class RepositoryCopyAgent : public DedupEngine::RepositoryAgent {
public:
    explicit RepositoryCopyAgent(const orvik::Path& root) : RepositoryAgent(root) {}

protected:
    void _create(const DedupEngine::RepositoryAgentConfig& config) override;
};

} // namespace DedupAgent::Copy
