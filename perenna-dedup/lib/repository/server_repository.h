// The repository the backup server keeps for an account (optionally narrowed to one server
// repository) on the data volume, with an optional second tree on the index volume that holds the
// bucket-group index files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvik/repo_type/repo_type.h"
#include "zelmdedup-engine/repository/repository_rw.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace orvik {
class DedupResourceContext;
}

namespace DedupEngine {

class RepositoryServerConfig {
public:
    RepositoryServerConfig(bool isWormSupported, orvik::ServerRepoType repoType,
                           const StorageAlgorithm& storageAlgorithm, const std::function<void()>& callback,
                           const std::string& serverRepoUuid)
        : isWormSupported(isWormSupported), repoType(repoType), storageAlgorithm(storageAlgorithm), callback(callback),
          _serverRepoUuid(serverRepoUuid)
    {}

    const std::string& getServerRepoUuid() const { return _serverRepoUuid; }

    const bool isWormSupported;
    const orvik::ServerRepoType repoType;
    const StorageAlgorithm storageAlgorithm;
    // Called once at the end of a successful creation, inside the creation lock; may be empty.
    const std::function<void()> callback;

private:
    const std::string _serverRepoUuid;
};

// Extensions of bucket-group metadata, fingerprint and reference-count files.
inline const std::set<std::string> IndexFileSuffix{".inf", ".fgp", ".ref"};

bool isBucketGroupIndexFile(const orvik::Path& path);

class ServerRepository : public RepositoryRw<RepositoryServerConfig> {
public:
    static constexpr EncryptAlgorithm _DefaultEncrypt = EncryptAlgorithm::NONE;

    // The index tree is kept only when `indexRoot` is given and differs from `root`.
    ServerRepository(const orvik::Path& root, const std::optional<orvik::Path>& indexRoot);
    ~ServerRepository() override;
    ServerRepository(const ServerRepository&) = default;
    ServerRepository& operator=(const ServerRepository&) = default;

    static bool ExpectUsingIndexVolume(orvik::ServerRepoType type);
    // "/pv" joined with the context path; the account id must be a plain name.
    static orvik::Path GetRootPath(const orvik::DedupResourceContext& ctx);
    static orvik::Path GetExpectIndexRootPath(const orvik::DedupResourceContext& ctx, orvik::ServerRepoType type);
    static ServerRepository GetExpectServerRepository(const orvik::DedupResourceContext& ctx,
                                                      orvik::ServerRepoType type);
    // Reads the repository type from the repo_info of the data-volume tree.
    static ServerRepository GetServerRepository(const orvik::DedupResourceContext& ctx);

    bool isUsingIndexVolume() const { return _indexRepository.has_value(); }
    // The index tree, or this repository's own tree when there is none.
    Repository getIndexRepository() const;
    orvik::Path getIndexRootPath() const;
    orvik::Path getIndexRepoPath() const;
    orvik::Path getIndexRepoWritePath() const;
    orvik::Path getIndexRepoUnlinkPath() const;
    orvik::Path getIndexRepoTaintPath() const;
    orvik::Path getIndexPoolPath() const;
    orvik::Path getIndexPoolWritePath() const;
    orvik::Path getIndexPoolUnlinkPath() const;

    // Loaded anew from repo_info on every call.
    orvik::ServerRepoType getServerRepoType() const;
    // The token must be a plain name.
    orvik::Path getSuspendStreamPath(const std::string& token) const;
    orvik::Path getSuspendDeltaFilePath(const std::string& token, uint64_t fid) const;
    // Bytes of the regular files of both trees.
    uint64_t getRepoSize() const;

    // With the default storage algorithm (LZ4, no encryption). False when already created.
    bool create(bool isWormSupported, orvik::ServerRepoType repoType, const std::string& serverRepoUuid,
                const std::function<void()>& callback);
    bool create(const RepositoryServerConfig& config);

    // Work areas below @data (and their Pool on the index tree); existing content stays.
    orvik::Path prepareDataWrite(bool encrypt) const;
    orvik::Path prepareDataUnlink() const;
    orvik::Path prepareDataCompact() const;
    orvik::Path prepareDataTaint() const;
    orvik::Path prepareUpgrade() const;
    orvik::Path prepareSuspendStream(const std::string& token) const;
    // Unlink and taint areas go to the trash bins; the write areas are removed outright.
    void cleanUnlinkIntermediateFileByRepo() const;
    void clearWriteRepository() const;
    void cleanDataTaint() const;
    // Flushes the file systems of both trees.
    void conditionalSyncfs() const;

    // Index files go to the index tree, every other file to the data-volume tree.
    orvik::Path getFileRootPath(const orvik::Path& file) const;
    orvik::Path getFileRepoPath(const orvik::Path& file) const;
    orvik::Path getFileRepoWritePath(const orvik::Path& file) const;

protected:
    void _prepareRepoInfo(const RepositoryServerConfig& config) const;
    // Makes `area` below @data with its folders, and `area`/Pool below the index tree's @data.
    orvik::Path _prepareWorkArea(const char* area, bool encrypt) const;

    bool _isIndexFile(const orvik::Path& file) const;
    // Pool, Composition, Collection, Hot, then encrypt when asked for.
    std::vector<std::string> _getDataUnderlyingFolders(bool encrypt) const;

    void _create(const RepositoryServerConfig& config) override;
    void _remove() override;

private:
    std::optional<Repository> _indexRepository;
};

// Ksl and Krm only.
bool is_global_dedup_supported(orvik::ServerRepoType repoType);

// root/@data/@data_check.
void createIntegrityCheckRepository(const orvik::Path& root);

// The repository type recorded for the server repository of that context.
orvik::ServerRepoType getServerRepoTypeByAccount(const orvik::DedupResourceContext& ctx);

} // namespace DedupEngine
