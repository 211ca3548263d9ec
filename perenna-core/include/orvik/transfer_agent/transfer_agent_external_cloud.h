// The operations only external object storage (kinds S3 and Azure) offers: object versions,
// immutable locks and paged listing. This system builds no agent of this kind.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <utility>

#include "orvik/transfer_agent/transfer_agent.h"

namespace orvik {

class TransferAgentExternalCloud : public TransferAgent {
public:
    ~TransferAgentExternalCloud() override = default;

    virtual void removeFileWithVersion(const Path& remoteRPath, const std::optional<std::string>& versionId) = 0;
    virtual std::list<std::string> listVersions(const Path& remoteRPath) = 0;
    virtual void setImmutableTime(const Path& remoteRPath, uint64_t immutableTime) = 0;
    virtual std::optional<uint64_t> getImmutableTime(const Path& remoteRPath) = 0;
    virtual std::pair<bool, bool> isImmutableEnabled() = 0;
    // A page of the listing and the token of the next one.
    virtual std::pair<std::list<FileInfo>, std::optional<std::string>>
    listDirWithKey(const Path& remoteRPath, const std::optional<std::string>& nextToken,
                   const std::optional<int>& maxKeys) = 0;
    virtual void removeOldVersionsByLatestModified(const Path& remoteRPath) = 0;

protected:
    explicit TransferAgentExternalCloud(const DedupResourceContext& context) : TransferAgent(context) {}
};

} // namespace orvik
