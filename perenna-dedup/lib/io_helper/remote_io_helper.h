// Repository files of a backup server, read over its data channel.
#pragma once

#include <memory>

#include "orvik/scoped_resource/scoped_temp_folder.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace orvik {
class CacheHelper;
class DataChannelReadAgentPool;
} // namespace orvik

namespace DedupEngine {

// Serves generic readers of Bucket and Composition files only. Every reader shares the helper's
// data-channel agents and its page cache and keeps them alive, so it may outlive the helper. Not
// changed after construction: any number of threads may ask for readers.
class RemoteIoHelper : public IoHelper {
public:
    // The auth type must be one the data channel serves (Local, Vault, Krt, PeerKrt).
    RemoteIoHelper(const orvik::AuthInfo& authInfo, const orvik::Path& cacheBase);
    ~RemoteIoHelper() override;

    void syncMetaCache(const orvik::Path& path) override;
    std::unique_ptr<orvik::ScopedFd> getScopedFdReader(const orvik::Path& path, uint64_t seqId, FileType type) override;
    // The server always has the latest version: cached and latest readers are the same.
    std::unique_ptr<orvik::ScopedIo> getCachedSequenceIdScopedIoReader(const orvik::Path& path, FileType type) override;
    std::unique_ptr<orvik::ScopedFd> getCachedSequenceIdScopedFdReader(const orvik::Path& path, FileType type) override;
    // `path` is taken relative to the cache base, which must be set.
    std::unique_ptr<orvik::ScopedIo> getLatestSequenceIdScopedIoReader(const orvik::Path& path, FileType type) override;
    std::unique_ptr<orvik::ScopedFd> getLatestSequenceIdScopedFdReader(const orvik::Path& path, FileType type) override;

    orvik::Path getTmpFolder() const { return _tmpFolder.getPath(); }

private:
    std::shared_ptr<orvik::DataChannelReadAgentPool> _agentPool;
    orvik::ScopedTempFolder _tmpFolder;
    std::shared_ptr<orvik::CacheHelper> _cacheHelper;
};

} // namespace DedupEngine
