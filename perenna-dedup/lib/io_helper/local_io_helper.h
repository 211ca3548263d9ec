// Repository files on the local file system, opened read-only without access-time updates.
#pragma once

#include "zelmdedup-engine/io_helper/io_helper.h"

namespace DedupEngine {

// Holds no mutable state: one helper may serve any number of threads.
class LocalIoHelper : public IoHelper {
public:
    LocalIoHelper(const orvik::AuthInfo& authInfo, const orvik::Path& cacheBase);

    void syncMetaCache(const orvik::Path& path) override;
    // Opens "path.seqId" whatever the type; AnySequenceId goes to the cached reader.
    std::unique_ptr<orvik::ScopedFd> getScopedFdReader(const orvik::Path& path, uint64_t seqId, FileType type) override;
    std::unique_ptr<orvik::ScopedIo> getCachedSequenceIdScopedIoReader(const orvik::Path& path, FileType type) override;
    std::unique_ptr<orvik::ScopedFd> getCachedSequenceIdScopedFdReader(const orvik::Path& path, FileType type) override;
    std::unique_ptr<orvik::ScopedIo> getLatestSequenceIdScopedIoReader(const orvik::Path& path, FileType type) override;
    // Bucket: the largest sequence id through the process-wide cache; Composition: the largest
    // by a fresh scan; the whole-file types: the path itself. InvalidArgument for any other type.
    std::unique_ptr<orvik::ScopedFd> getLatestSequenceIdScopedFdReader(const orvik::Path& path, FileType type) override;
};

} // namespace DedupEngine
