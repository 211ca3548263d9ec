#include "zelmdedup-engine/repository/repository.h"

#include "orvik/encoding.h"
#include "orvik/util/sprintf.h"

namespace DedupEngine {

namespace {

orvik::Path joined(orvik::Path base, const char* name)
{
    base.join(name);
    return base;
}

// <md5 hex of mountBase>/<crtime>
orvik::Path getCollectionPrefixPath(const std::string& mountBase, uint64_t crtime)
{
    orvik::Path prefix(orvik::getMD5Hex(mountBase));
    prefix.join(orvik::util::sprintf("%lu", crtime));
    return prefix;
}

} // namespace

orvik::Path Repository::getDataPath() const
{
    return joined(_repositoryRoot, Data);
}
orvik::Path Repository::getFullyCreatedPath() const
{
    return joined(_repositoryRoot, FullyCreated);
}
bool Repository::isRepositoryCreated() const
{
    return getFullyCreatedPath().exists();
}
orvik::Path Repository::getConfigPath() const
{
    return joined(_repositoryRoot, Config);
}
orvik::Path Repository::getConfigFilePath() const
{
    return joined(getConfigPath(), ConfigJsonPath);
}
orvik::Path Repository::getSuspendPath() const
{
    return joined(_repositoryRoot, Suspend);
}
orvik::Path Repository::getCompactPath() const
{
    return joined(_repositoryRoot, Compact);
}
orvik::Path Repository::getCopyMetaFilePath() const
{
    return joined(_repositoryRoot, CopyMetaFile);
}

orvik::Path Repository::getPoolPath() const
{
    return joined(getDataPath(), Pool);
}
orvik::Path Repository::getCompositionPath() const
{
    return joined(getDataPath(), Composition);
}
orvik::Path Repository::getCollectionPath() const
{
    return joined(getDataPath(), Collection);
}
orvik::Path Repository::getHotPath() const
{
    return joined(getDataPath(), Hot);
}
orvik::Path Repository::getEncryptPath() const
{
    return joined(getDataPath(), Encrypt);
}
orvik::Path Repository::getPublicKeyPath() const
{
    return joined(getEncryptPath(), PublicKey);
}
orvik::Path Repository::getTrashbinPath() const
{
    return joined(getDataPath(), Trashbin);
}
orvik::Path Repository::getDataWritePath() const
{
    return joined(getDataPath(), DataWrite);
}
orvik::Path Repository::getPoolWritePath() const
{
    return joined(getDataWritePath(), Pool);
}
orvik::Path Repository::getDataUnlinkPath() const
{
    return joined(getDataPath(), DataUnlink);
}
orvik::Path Repository::getPoolUnlinkPath() const
{
    return joined(getDataUnlinkPath(), Pool);
}
orvik::Path Repository::getDataTaintPath() const
{
    return joined(getDataPath(), DataTaint);
}
orvik::Path Repository::getDataCompactPath() const
{
    return joined(getDataPath(), DataCompact);
}
orvik::Path Repository::getDataUpgradePath() const
{
    return joined(getDataPath(), DataUpgrade);
}
orvik::Path Repository::getDataCheckPath() const
{
    return joined(getDataPath(), DataCheck);
}

orvik::Path Repository::getCollectionRedirectTablePath(const std::string& mountBase, uint64_t crtime) const
{
    orvik::Path path = getCollectionPath();
    path.join(getCollectionPrefixPath(mountBase, crtime));
    path.join("redirect_table.sql");
    return path;
}

orvik::Path Repository::getCollectionFilePath(const std::string& mountBase, uint64_t crtime, uint16_t colId) const
{
    orvik::Path path = getCollectionPath();
    path.join(getCollectionPrefixPath(mountBase, crtime));
    path.join(orvik::util::sprintf("%d.clc", static_cast<int>(colId)));
    return path;
}

} // namespace DedupEngine
