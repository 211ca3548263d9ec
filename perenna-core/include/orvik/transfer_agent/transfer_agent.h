// The interface of an agent that moves repository files between this machine and a remote store.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/transfer_agent/file_info.h"
#include "orvik/transfer_agent/rate_limiter.h"

namespace orvik {

class TransferAgent {
public:
    using Metadata = std::map<std::string, std::string>;

    virtual ~TransferAgent() = default;

    // The agent of the destination's kind (only cloud repositories have one; other known kinds are
    // refused with InvalidArgument); empty for a number outside the kinds.
    static std::shared_ptr<TransferAgent> factory(const AuthInfo& auth, const DedupResourceContext& context);

    virtual bool isValid() const = 0;
    virtual AuthInfo::AuthType type() const = 0;
    virtual Path getRepoRoot() const = 0;
    virtual FileInfo sendFile(const Path& localPath, const Path& remoteRPath, const Metadata& metaData,
                              const std::shared_ptr<RateLimiter>& rateLimiter) = 0;
    virtual void sendEmptyFile(const Path& remoteRPath, const Metadata& metadata) = 0;
    virtual FileInfo sendFileWithChecksum(const Path& localPath, const Path& remoteRPath, const Metadata& metaData,
                                          const std::shared_ptr<RateLimiter>& rateLimiter, bool forceVerify) = 0;
    virtual FileInfo sendFileWithChecksum(const std::string& data, const Path& remoteRPath, const Metadata& metaData,
                                          const std::shared_ptr<RateLimiter>& rateLimiter) = 0;
    // Sends through the constant-reference form unless an agent overrides it to spare the copy.
    virtual FileInfo sendFileWithChecksum(std::string&& data, const Path& remoteRPath, const Metadata& metaData,
                                          const std::shared_ptr<RateLimiter>& rateLimiter);
    virtual FileInfo recvFile(const Path& remoteRPath, const Path& localPath) = 0;
    virtual FileInfo recvFileRange(const Path& remoteRPath, const Path& localPath, uint64_t offset,
                                   uint64_t length) = 0;
    virtual void copyFile(const Path& source, const Path& destination, const std::optional<Metadata>& metadata) = 0;
    virtual void removeFile(const Path& remoteRPath) = 0;
    virtual void removeFileIfExist(const Path& remoteRPath) = 0;
    virtual FileInfo stat(const Path& remoteRPath) = 0;
    virtual std::list<FileInfo> listDir(const Path& remoteRPath) = 0;
    virtual std::list<FileInfo> listPrefix(const std::string& prefix) = 0;
    virtual void removeDir(const Path& remoteRPath) = 0;

    bool isDebug() const { return _debug; }

protected:
    // InvalidArgument "account id is empty"; the first agent of the process sets up libcurl.
    explicit TransferAgent(const DedupResourceContext& context);

    DedupResourceContext _context;
    bool _debug = false;
};

using PTransferAgent = std::shared_ptr<TransferAgent>;

// libcurl's process-wide state.
void initCurl();
void cleanUpCurl();

} // namespace orvik
