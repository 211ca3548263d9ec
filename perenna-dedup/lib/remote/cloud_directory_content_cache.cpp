#include "zelmdedup-engine/remote/cloud_directory_content_cache.h"

#include "orvik/logger.h"

namespace DedupEngine::Remote {

CloudDirectoryContentCache::CloudDirectoryContentCache(size_t metaCacheSize)
    : _lruCache(orvik::Path(), {}, metaCacheSize)
{}

std::optional<CloudDirectoryContentCache::FileInfos> CloudDirectoryContentCache::lookup(const orvik::Path& cloudDir)
{
    const FileInfos* found = _lruCache.get(cloudDir);
    if (!found) {
        return std::nullopt;
    }
    return *found;
}

CloudDirectoryContentCache::FileInfos CloudDirectoryContentCache::update(const orvik::Path& cloudDir,
                                                                         FileInfos&& fileInfos)
{
    ORVIK_LOG_INFO("Cacheing Cloud Dir [%s]", cloudDir.c_str());
    return *_lruCache.set(cloudDir, std::move(fileInfos));
}

void CloudDirectoryContentCache::clear()
{
    _lruCache.clear();
}

} // namespace DedupEngine::Remote
