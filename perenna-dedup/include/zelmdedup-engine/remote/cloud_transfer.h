// The repository engine's access to cloud object storage for one repository of one destination:
// repository-relative paths, metadata keys in the storage kind's form, the link key refreshed before
// every write, and one process-wide directory-listing cache per repository.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/transfer_agent/transfer_agent.h"
#include "zelmdedup-engine/remote/cloud_directory_content_cache.h"
#include "zelmdedup-engine/remote/link_key.h"
#include "zelmdedup-engine/remote/util.h"

namespace orvik {
class RateLimiter;
class TransferAgentExternalCloud;
} // namespace orvik

namespace DedupEngine::Remote {

// The agent seen as external object storage; InvalidArgument for the kinds that never are, null
// for an S3 or Azure agent that does not implement it.
orvik::TransferAgentExternalCloud* cast_external_cloud_agent(std::shared_ptr<orvik::TransferAgent> agent);

// No lock of its own: one thread uses an object at a time (the thread-local pool hands each thread
// its own).
class CloudTransfer {
public:
    CloudTransfer(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context);
    virtual ~CloudTransfer() = default;
    CloudTransfer(const CloudTransfer&) = default;
    CloudTransfer& operator=(const CloudTransfer&) = default;

    // InvalidArgument for an absolute path: only repository-relative paths are accepted.
    orvik::Path getCloudPath(const orvik::Path& relativePath) const;
    std::string getAuthTypeStr() const;
    // Empties the context's directory listings.
    static void ClearCache(const orvik::DedupResourceContext& context);

    void sendEmptyFile(const orvik::Path& cloudPath, const Metadata& metadata);
    orvik::FileInfo sendFile(const orvik::Path& localPath, const orvik::Path& cloudPath, const Metadata& metadata,
                             const std::shared_ptr<orvik::RateLimiter>& rateLimiter);
    orvik::FileInfo sendFileWithChecksum(const orvik::Path& localPath, const orvik::Path& cloudPath,
                                         const Metadata& metadata,
                                         const std::shared_ptr<orvik::RateLimiter>& rateLimiter, bool forceVerify);
    orvik::FileInfo sendFileWithChecksum(const std::string& data, const orvik::Path& cloudPath,
                                         const Metadata& metadata,
                                         const std::shared_ptr<orvik::RateLimiter>& rateLimiter);
    orvik::FileInfo sendFileWithChecksum(std::string&& data, const orvik::Path& cloudPath, const Metadata& metadata,
                                         const std::shared_ptr<orvik::RateLimiter>& rateLimiter);
    orvik::FileInfo recvFile(const orvik::Path& cloudPath, const orvik::Path& localPath);
    orvik::FileInfo recvFileRange(const orvik::Path& cloudPath, const orvik::Path& localPath, uint64_t offset,
                                  uint64_t length);
    void removeFile(const orvik::Path& cloudPath);
    void removeFileIfExist(const orvik::Path& cloudPath);
    void removeDir(const orvik::Path& cloudPath);
    orvik::FileInfo stat(const orvik::Path& cloudPath) const;
    // Entries as the agent names them (within the directory).
    std::list<orvik::FileInfo> listDir(const orvik::Path& relativePath) const;
    std::list<orvik::FileInfo> listPrefix(const std::string& prefix) const;
    // From the process-wide listing cache of the repository, listing on a miss.
    std::list<orvik::FileInfo> listDirCached(const orvik::Path& relativePath) const;

    void removeFileWithVersion(const orvik::Path& cloudPath, const std::optional<std::string>& versionId);
    std::list<std::string> listVersions(const orvik::Path& search) const;
    std::pair<bool, bool> isImmutableEnabled() const;
    std::optional<uint64_t> getImmutableTime(const orvik::Path& cloudPath) const;
    // A time already past, or an existing lock at least as late, is accepted as done.
    void setImmutableTime(const orvik::Path& cloudPath, uint64_t immutableTime);
    std::pair<std::list<orvik::FileInfo>, std::optional<std::string>>
    listDirWithKey(const orvik::Path& search, const std::optional<std::string>& nextToken,
                   const std::optional<int>& maxKeys) const;

private:
    orvik::FileInfo _modifyAsRelativePath(orvik::FileInfo info) const;
    orvik::FileInfo _adaptCloudMetadata(orvik::FileInfo info) const;
    orvik::FileInfo _returned(orvik::FileInfo info) const;
    orvik::TransferAgentExternalCloud& _external() const;

    orvik::DedupResourceContext _context;
    std::shared_ptr<orvik::TransferAgent> _agent;
    orvik::Path _repoRoot;
    LinkKey _linkKey;

    // One per process, shared by every library and program that loads this header.
    inline static std::mutex _DirectoryContentCacheMutex;
    inline static std::map<orvik::DedupResourceContext, CloudDirectoryContentCache> _DirectoryContentCacheMap;
};

using PCloudTransfer = std::shared_ptr<CloudTransfer>;

} // namespace DedupEngine::Remote
