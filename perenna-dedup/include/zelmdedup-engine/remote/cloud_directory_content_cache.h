// Listings of cloud directories kept in memory, so that listing a directory again costs no request.
#pragma once

#include <cstddef>
#include <list>
#include <optional>

#include "orvik/cache"
#include "orvik/transfer_agent/file_info.h"

namespace DedupEngine::Remote {

// Listings never expire; they leave by capacity or clear. No lock: the cloud transfer guards every
// call with its process-wide directory-cache mutex.
class CloudDirectoryContentCache {
public:
    using FileInfos = std::list<orvik::FileInfo>;

    explicit CloudDirectoryContentCache(size_t metaCacheSize = 64);

    // Only the directory itself answers, not a path below it.
    std::optional<FileInfos> lookup(const orvik::Path& cloudDir);
    // The directory must not be cached yet.
    FileInfos update(const orvik::Path& cloudDir, FileInfos&& fileInfos);
    void clear();

private:
    orvik::PathLRUCache<FileInfos> _lruCache;
};

} // namespace DedupEngine::Remote
