// The directory tree of a repository under its root: the names of its folders and files and the
// paths built from them. Nothing here touches the disk except isRepositoryCreated.
#pragma once

#include <cstdint>
#include <string>

#include "orvik/path.h"

namespace DedupEngine {

class Repository {
public:
    static constexpr const char* Data = "@data";
    static constexpr const char* FullyCreated = ".fully_created";
    static constexpr const char* Config = "config";
    static constexpr const char* ConfigJsonPath = "config.json";
    static constexpr const char* Suspend = "suspend";
    static constexpr const char* Compact = "compact";
    static constexpr const char* CopyMetaFile = "copy_meta_file";
    static constexpr const char* Pool = "Pool";
    static constexpr const char* Composition = "Composition";
    static constexpr const char* Collection = "Collection";
    static constexpr const char* Hot = "Hot";
    static constexpr const char* Encrypt = "encrypt";
    static constexpr const char* PublicKey = "public.key";
    static constexpr const char* Trashbin = "trashbin";
    static constexpr const char* DataWrite = "@data_write";
    static constexpr const char* DataUnlink = "@data_unlink";
    static constexpr const char* DataTaint = "@data_taint";
    static constexpr const char* DataCompact = "@data_compact";
    static constexpr const char* DataUpgrade = "@data_upgrade";
    static constexpr const char* DataCheck = "@data_check";
    static constexpr const char* Delta = "delta";

    // An empty root makes every path relative.
    Repository() = default;
    explicit Repository(const orvik::Path& repositoryRoot) : _repositoryRoot(repositoryRoot) {}
    virtual ~Repository() = default;
    Repository(const Repository&) = default;
    Repository& operator=(const Repository&) = default;

    orvik::Path getRootPath() const { return _repositoryRoot; }
    orvik::Path getDataPath() const;
    orvik::Path getFullyCreatedPath() const;
    // True when the creation marker exists.
    bool isRepositoryCreated() const;
    orvik::Path getConfigPath() const;
    orvik::Path getConfigFilePath() const;
    orvik::Path getSuspendPath() const;
    orvik::Path getCompactPath() const;
    orvik::Path getCopyMetaFilePath() const;

    orvik::Path getPoolPath() const;
    orvik::Path getCompositionPath() const;
    orvik::Path getCollectionPath() const;
    orvik::Path getHotPath() const;
    orvik::Path getEncryptPath() const;
    orvik::Path getPublicKeyPath() const;
    orvik::Path getTrashbinPath() const;
    orvik::Path getDataWritePath() const;
    orvik::Path getPoolWritePath() const;
    orvik::Path getDataUnlinkPath() const;
    orvik::Path getPoolUnlinkPath() const;
    orvik::Path getDataTaintPath() const;
    orvik::Path getDataCompactPath() const;
    orvik::Path getDataUpgradePath() const;
    orvik::Path getDataCheckPath() const;

    // data/Collection/<md5 of mountBase>/<crtime>/redirect_table.sql; an empty mountBase is refused.
    orvik::Path getCollectionRedirectTablePath(const std::string& mountBase, uint64_t crtime) const;
    // data/Collection/<md5 of mountBase>/<crtime>/<colId>.clc; an empty mountBase is refused.
    orvik::Path getCollectionFilePath(const std::string& mountBase, uint64_t crtime, uint16_t colId) const;

protected:
    orvik::Path _repositoryRoot;
};

} // namespace DedupEngine
