// The repository information file "repo_info" in a repository root: the 64-byte header with the
// repository UUID, then the compact JSON of the repository info arguments. Written once at
// creation and afterwards only to replace the wrapped data keys, always whole through a synced
// temporary file renamed over the old one.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "orvik/path.h"
#include "orvik/repo_type/repo_type.h"
#include "zelmdedup-engine/repository/repo_info/repo_info_arguments.h"
#include "zelmdedup-engine/repository/repo_info/repo_info_header.h"

namespace DedupEngine {

// RepoType is orvik::AgentRepoType or orvik::ServerRepoType; loading refuses a file of the other kind.
template <typename RepoType> class RepoInfo {
public:
    static constexpr bool IsServerRepoInfo = std::is_same_v<RepoType, orvik::ServerRepoType>;
    static constexpr bool IsAgentRepoInfo = !IsServerRepoInfo;

    static orvik::Path GetRepoInfoPath(const orvik::Path& repoRoot);
    // The file must not exist yet.
    static void CreateRepoInfo(const orvik::Path& repoRoot, const RepoInfoArguments& arguments,
                               const std::string& repoUuid);
    static RepoInfo LoadRepoInfo(const orvik::Path& repoRoot);
    static std::pair<RepoInfo, RepoInfoHeader> _LoadRepoInfoWithHeader(const orvik::Path& repoRoot);
    // Writes the whole file; the header takes the new body's CRC and size.
    static void _Flush(const orvik::Path& repoRoot, const RepoInfoArguments& arguments, RepoInfoHeader& header);
    // Replaces the wrapped data keys and keeps everything else, the UUID included.
    static void UpdateEncryptKeyInfo(const orvik::Path& repoRoot, const EncryptKeyInfo& encryptKeyInfo);

    // Refuses a record of the other kind, a WORM flag on an agent record or none on a server
    // record, and a dedup source on a server record.
    RepoInfo(const RepoInfoArguments& arguments, const RepoInfoHeader& header);

    const StorageAlgorithm& getStorageAlgorithm() const { return _repoInfoArguments.storageAlgorithm; }
    CompressAlgorithm getCompressAlgorithm() const { return getStorageAlgorithm().compressAlgorithm; }
    EncryptAlgorithm getEncryptAlgorithm() const { return getStorageAlgorithm().encryptAlgorithm; }
    RepoType getRepoType() const { return _repoType; }
    RepoFlagBitSet getRepoFlags() const { return _repoInfoArguments.repoFlags; }
    bool isGlobalDedupSupported() const { return _repoInfoArguments.isGlobalDedupSupported; }
    const std::optional<DedupSource>& getDedupSource() const { return _repoInfoArguments.dedupSource; }
    const std::optional<EncryptKeyInfo>& getEncryptKeyInfo() const { return _repoInfoArguments.encryptKeyInfo; }
    const std::string& getRepoUuid() const { return _repoUuid; }
    VersionPair getRepoVersionPair() const { return _repoVersionPair; }
    // Both refuse an algorithm that is NOT_SET or unknown.
    bool isRepoCompressed() const { return getStorageAlgorithm().isRepoCompressed(); }
    bool isRepoEncrypted() const { return getStorageAlgorithm().isRepoEncrypted(); }

private:
    RepoInfoArguments _repoInfoArguments;
    const RepoType _repoType;
    const std::string _repoUuid;
    const VersionPair _repoVersionPair;
};

extern template class RepoInfo<orvik::AgentRepoType>;
extern template class RepoInfo<orvik::ServerRepoType>;

// Vyre, S3 and Azure.
bool isCloudRepo(orvik::ServerRepoType repoType);

} // namespace DedupEngine
