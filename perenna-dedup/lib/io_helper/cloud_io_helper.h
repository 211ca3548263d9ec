// Repository files in cloud object storage, read through local copies that the helper's downloader
// keeps under the cache base.
#pragma once

#include <memory>

#include "orvik/resource_context/dedup_resource_context.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace DedupEngine {

class CloudDownloader;

// Readers refer to the helper's downloader: destroy them before the helper. Not changed after
// construction; the downloader guards its own state.
class CloudIoHelper : public IoHelper {
public:
    static constexpr uint64_t DefaultListCacheSize = 4096;
    static constexpr uint64_t DefaultCacheSize = 8589934592;
    // Bucket and Collection files are read in blocks of this size.
    static constexpr uint64_t PartitionSize = 4194304;
    static constexpr int DownloadAttempts = 10;

    CloudIoHelper(const orvik::AuthInfo& authInfo, const orvik::DedupResourceContext& context,
                  const orvik::Path& cacheBase, uint64_t listCacheSize, uint64_t cacheSize, Mode mode);
    CloudIoHelper(const orvik::AuthInfo& authInfo, const orvik::DedupResourceContext& context,
                  const orvik::Path& cacheBase, Mode mode);
    ~CloudIoHelper() override;

    // Lists the file's directory again.
    void syncMetaCache(const orvik::Path& path) override;
    // Bucket and Collection: `seqId` must be the cloud's latest (AnySequenceId: any); the other
    // types read the latest version whatever the id.
    std::unique_ptr<orvik::ScopedFd> getScopedFdReader(const orvik::Path& path, uint64_t seqId, FileType type) override;
    std::unique_ptr<orvik::ScopedIo> getCachedSequenceIdScopedIoReader(const orvik::Path& path, FileType type) override;
    std::unique_ptr<orvik::ScopedFd> getCachedSequenceIdScopedFdReader(const orvik::Path& path, FileType type) override;
    std::unique_ptr<orvik::ScopedIo> getLatestSequenceIdScopedIoReader(const orvik::Path& path, FileType type) override;
    std::unique_ptr<orvik::ScopedFd> getLatestSequenceIdScopedFdReader(const orvik::Path& path, FileType type) override;

    void setMaxCommittedSequenceId(uint64_t maxCommittedSeqId);
    void clearMeta();
    void clearCache();
    CloudDownloader& getCloudDownloader() { return *_pDownloader; }

private:
    std::unique_ptr<orvik::ScopedFd> _getScopedFd(const orvik::Path& path, std::optional<uint64_t> seqId, FileType type,
                                                  bool update);

    std::unique_ptr<CloudDownloader> _pDownloader;
};

} // namespace DedupEngine
