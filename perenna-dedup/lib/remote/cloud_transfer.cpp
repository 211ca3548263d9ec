#include "zelmdedup-engine/remote/cloud_transfer.h"

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/transfer_agent/transfer_agent_external_cloud.h"

namespace DedupEngine::Remote {

namespace {

std::string kindName(orvik::AuthInfo::AuthType type)
{
    return orvik::AuthInfo::AuthType_traits::to_string_or_throw(type);
}

} // namespace

orvik::TransferAgentExternalCloud* cast_external_cloud_agent(std::shared_ptr<orvik::TransferAgent> agent)
{
    const orvik::AuthInfo::AuthType type = agent->type();
    switch (type) {
    case orvik::AuthInfo::S3:
    case orvik::AuthInfo::Azure:
        return dynamic_cast<orvik::TransferAgentExternalCloud*>(agent.get());
    case orvik::AuthInfo::None:
    case orvik::AuthInfo::Local:
    case orvik::AuthInfo::Vault:
    case orvik::AuthInfo::Krt:
    case orvik::AuthInfo::VyreBackup:
    case orvik::AuthInfo::PeerKrt:
        ORVIK_THROW(orvik::exception::InvalidArgument, "can not cast derived class[%s]", kindName(type).c_str());
    }
    return nullptr;
}

CloudTransfer::CloudTransfer(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context)
    : _context(context), _agent(orvik::TransferAgent::factory(auth, context)), _repoRoot(_agent->getRepoRoot()),
      _linkKey(auth, nullptr)
{
    const std::lock_guard<std::mutex> guard(_DirectoryContentCacheMutex);
    _DirectoryContentCacheMap.try_emplace(_context);
}

orvik::Path CloudTransfer::getCloudPath(const orvik::Path& relativePath) const
{
    if (orvik::Path::cwd().rootPath() == relativePath.rootPath()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid cloud path[%s], relative path only.",
                    relativePath.c_str());
    }
    return orvik::Path(_repoRoot).join(relativePath);
}

std::string CloudTransfer::getAuthTypeStr() const
{
    return kindName(_agent->type());
}

void CloudTransfer::ClearCache(const orvik::DedupResourceContext& context)
{
    const std::lock_guard<std::mutex> guard(_DirectoryContentCacheMutex);
    ORVIK_LOG_INFO("CloudTransfer::ClearCache for [%s]", context.getDebugString().c_str());
    const auto found = _DirectoryContentCacheMap.find(context);
    if (found != _DirectoryContentCacheMap.end()) {
        found->second.clear();
    }
}

orvik::FileInfo CloudTransfer::_modifyAsRelativePath(orvik::FileInfo info) const
{
    const orvik::Path& path = info.getRpath();
    info.setRpath(path.relative(path.rootPath()).relative(_repoRoot));
    return info;
}

orvik::FileInfo CloudTransfer::_adaptCloudMetadata(orvik::FileInfo info) const
{
    info.setMetadata(adaptCloudMetadata(info.getMetadata(), _agent->type()));
    return info;
}

orvik::FileInfo CloudTransfer::_returned(orvik::FileInfo info) const
{
    return _adaptCloudMetadata(_modifyAsRelativePath(std::move(info)));
}

orvik::TransferAgentExternalCloud& CloudTransfer::_external() const
{
    orvik::TransferAgentExternalCloud* external = cast_external_cloud_agent(_agent);
    if (!external) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "can not cast derived class[%s]", getAuthTypeStr().c_str());
    }
    return *external;
}

void CloudTransfer::sendEmptyFile(const orvik::Path& cloudPath, const Metadata& metadata)
{
    _linkKey.evoke();
    _agent->sendEmptyFile(getCloudPath(cloudPath), adaptCloudMetadata(metadata, _agent->type()));
}

orvik::FileInfo CloudTransfer::sendFile(const orvik::Path& localPath, const orvik::Path& cloudPath,
                                        const Metadata& metadata,
                                        const std::shared_ptr<orvik::RateLimiter>& rateLimiter)
{
    _linkKey.evoke();
    return _returned(_agent->sendFile(localPath, getCloudPath(cloudPath), adaptCloudMetadata(metadata, _agent->type()),
                                      rateLimiter));
}

orvik::FileInfo CloudTransfer::sendFileWithChecksum(const orvik::Path& localPath, const orvik::Path& cloudPath,
                                                    const Metadata& metadata,
                                                    const std::shared_ptr<orvik::RateLimiter>& rateLimiter,
                                                    bool forceVerify)
{
    _linkKey.evoke();
    return _returned(_agent->sendFileWithChecksum(
        localPath, getCloudPath(cloudPath), adaptCloudMetadata(metadata, _agent->type()), rateLimiter, forceVerify));
}

orvik::FileInfo CloudTransfer::sendFileWithChecksum(const std::string& data, const orvik::Path& cloudPath,
                                                    const Metadata& metadata,
                                                    const std::shared_ptr<orvik::RateLimiter>& rateLimiter)
{
    _linkKey.evoke();
    return _returned(_agent->sendFileWithChecksum(data, getCloudPath(cloudPath),
                                                  adaptCloudMetadata(metadata, _agent->type()), rateLimiter));
}

orvik::FileInfo CloudTransfer::sendFileWithChecksum(std::string&& data, const orvik::Path& cloudPath,
                                                    const Metadata& metadata,
                                                    const std::shared_ptr<orvik::RateLimiter>& rateLimiter)
{
    _linkKey.evoke();
    return _returned(_agent->sendFileWithChecksum(std::move(data), getCloudPath(cloudPath),
                                                  adaptCloudMetadata(metadata, _agent->type()), rateLimiter));
}

orvik::FileInfo CloudTransfer::recvFile(const orvik::Path& cloudPath, const orvik::Path& localPath)
{
    return _returned(_agent->recvFile(getCloudPath(cloudPath), localPath));
}

orvik::FileInfo CloudTransfer::recvFileRange(const orvik::Path& cloudPath, const orvik::Path& localPath,
                                             uint64_t offset, uint64_t length)
{
    return _returned(_agent->recvFileRange(getCloudPath(cloudPath), localPath, offset, length));
}

void CloudTransfer::removeFile(const orvik::Path& cloudPath)
{
    _linkKey.evoke();
    _agent->removeFile(getCloudPath(cloudPath));
}

void CloudTransfer::removeFileIfExist(const orvik::Path& cloudPath)
{
    _linkKey.evoke();
    _agent->removeFileIfExist(getCloudPath(cloudPath));
}

void CloudTransfer::removeDir(const orvik::Path& cloudPath)
{
    _linkKey.evoke();
    _agent->removeDir(getCloudPath(cloudPath));
}

orvik::FileInfo CloudTransfer::stat(const orvik::Path& cloudPath) const
{
    return _returned(_agent->stat(getCloudPath(cloudPath)));
}

std::list<orvik::FileInfo> CloudTransfer::listDir(const orvik::Path& relativePath) const
{
    std::list<orvik::FileInfo> listing = _agent->listDir(getCloudPath(relativePath));
    for (orvik::FileInfo& info : listing) {
        info = _adaptCloudMetadata(std::move(info));
    }
    return listing;
}

std::list<orvik::FileInfo> CloudTransfer::listPrefix(const std::string& prefix) const
{
    std::list<orvik::FileInfo> listing = _agent->listPrefix(getCloudPath(orvik::Path(prefix)).str());
    for (orvik::FileInfo& info : listing) {
        info = _returned(std::move(info));
    }
    return listing;
}

std::list<orvik::FileInfo> CloudTransfer::listDirCached(const orvik::Path& relativePath) const
{
    // Held across the listing, so that threads missing one directory together list it once.
    const std::lock_guard<std::mutex> guard(_DirectoryContentCacheMutex);
    if (auto cached = _DirectoryContentCacheMap.at(_context).lookup(relativePath)) {
        return std::move(*cached);
    }
    return _DirectoryContentCacheMap.at(_context).update(relativePath, listDir(relativePath));
}

void CloudTransfer::removeFileWithVersion(const orvik::Path& cloudPath, const std::optional<std::string>& versionId)
{
    _linkKey.evoke();
    _external().removeFileWithVersion(getCloudPath(cloudPath), versionId);
}

std::list<std::string> CloudTransfer::listVersions(const orvik::Path& search) const
{
    return _external().listVersions(getCloudPath(search));
}

std::pair<bool, bool> CloudTransfer::isImmutableEnabled() const
{
    return _external().isImmutableEnabled();
}

std::optional<uint64_t> CloudTransfer::getImmutableTime(const orvik::Path& cloudPath) const
{
    return _external().getImmutableTime(getCloudPath(cloudPath));
}

void CloudTransfer::setImmutableTime(const orvik::Path& cloudPath, uint64_t immutableTime)
{
    _linkKey.evoke();
    const std::string kind = getAuthTypeStr();
    try {
        _external().setImmutableTime(getCloudPath(cloudPath), immutableTime);
        ORVIK_LOG_INFO("Set immutable lock %s File[%s], immutableTime[%lu]", kind.c_str(), cloudPath.c_str(),
                       static_cast<unsigned long>(immutableTime));
    } catch (const orvik::exception::ImmutableTimeExpired&) {
        ORVIK_LOG_INFO("Skip immutable lock %s File[%s], requested immutableTime[%lu] is already in the past",
                       kind.c_str(), cloudPath.c_str(), static_cast<unsigned long>(immutableTime));
    } catch (const orvik::exception::NoPerm&) {
        const std::optional<uint64_t> existing = getImmutableTime(cloudPath);
        if (!existing || *existing < immutableTime) {
            throw;
        }
        ORVIK_LOG_INFO("Skip immutable lock %s File[%s], keep existing lock[%lu] which is later than requested "
                       "immutableTime[%lu]",
                       kind.c_str(), cloudPath.c_str(), static_cast<unsigned long>(*existing),
                       static_cast<unsigned long>(immutableTime));
    }
}

std::pair<std::list<orvik::FileInfo>, std::optional<std::string>>
CloudTransfer::listDirWithKey(const orvik::Path& search, const std::optional<std::string>& nextToken,
                              const std::optional<int>& maxKeys) const
{
    auto page = _external().listDirWithKey(getCloudPath(search), nextToken, maxKeys);
    for (orvik::FileInfo& info : page.first) {
        info = _adaptCloudMetadata(std::move(info));
    }
    return page;
}

} // namespace DedupEngine::Remote
