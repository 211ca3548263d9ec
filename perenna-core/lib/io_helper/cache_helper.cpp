#include <algorithm>
#include <cstring>

#include "orvik/cache"
#include "orvik/exception/throw.h"

namespace orvik {

FileCache::FileCache(size_t cachePageSizeShift)
    : _cachePageSizeShift(cachePageSizeShift), _cachePageSize(uint64_t{1} << cachePageSizeShift)
{}

CacheReadResult FileCache::tryReadFromCache(char* buf, uint64_t offset, size_t len)
{
    CacheReadResult result;
    const uint64_t end = offset + len;
    const uint64_t endIdx = getEndPageIdx(end);
    for (uint64_t i = getStartPageIdx(offset); i < endIdx; ++i) {
        const uint64_t pageStart = getPageStartOffset(i);
        const uint64_t pageEnd = pageStart + _cachePageSize;
        const uint64_t copyFrom = std::max(offset, pageStart);
        const uint64_t copyTo = std::min(pageEnd, end);
        const Page* page = _fileCache.get(i, true);
        if (page != nullptr && copyTo - pageStart <= page->validSize) {
            std::memcpy(buf + (copyFrom - offset), page->data.get() + (copyFrom - pageStart), copyTo - copyFrom);
            continue;
        }
        if (result.isHit) {
            result.isHit = false;
            result.missStartOffset = pageStart;
        }
        result.missEndOffset = pageEnd;
    }
    return result;
}

void FileCache::updateCache(const char* buf, uint64_t startOffset, size_t bufSize)
{
    if ((startOffset & (_cachePageSize - 1)) != 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "Should updata cache with size equals multiplication of page size");
    }
    const uint64_t end = startOffset + bufSize;
    const uint64_t endIdx = getEndPageIdx(end);
    for (uint64_t i = getStartPageIdx(startOffset); i < endIdx; ++i) {
        const uint64_t pageStart = getPageStartOffset(i);
        const size_t validSize = static_cast<size_t>(std::min(_cachePageSize, end - pageStart));
        _updatePage(i, buf + (pageStart - startOffset), validSize);
    }
}

void FileCache::_updatePage(uint64_t pageIdx, const char* src, size_t validSize)
{
    if (Page* cached = _fileCache.get(pageIdx, true)) {
        // Keep what is cached unless this read reaches further into the page (the file grew).
        if (validSize > cached->validSize) {
            std::memcpy(cached->data.get(), src, validSize);
            cached->validSize = validSize;
        }
        return;
    }
    Page page{std::unique_ptr<char[]>(new char[_cachePageSize]()), validSize};
    std::memcpy(page.data.get(), src, validSize);
    _fileCache.set(pageIdx, std::move(page), false);
}

std::unique_lock<std::mutex> FileCache::getFileCacheLock()
{
    return std::unique_lock<std::mutex>(_fileCacheMtx);
}

uint64_t FileCache::getStartPageIdx(uint64_t offset) const
{
    return offset >> _cachePageSizeShift;
}

uint64_t FileCache::getEndPageIdx(uint64_t offset) const
{
    return (offset >> _cachePageSizeShift) + ((offset & (_cachePageSize - 1)) != 0 ? 1 : 0);
}

uint64_t FileCache::getPageStartOffset(uint64_t pageIdx) const
{
    return pageIdx << _cachePageSizeShift;
}

uint64_t FileCache::getReadEndOffset(uint64_t offset, size_t len) const
{
    return std::min(offset + len, getPageStartOffset(getStartPageIdx(offset) + MAX_CACHE_PAGE_COUNT));
}

size_t FileCache::GetPreReadSize(const CacheReadResult& readResult, uint64_t fileSize)
{
    const uint64_t readEnd = std::min(fileSize, readResult.missEndOffset);
    // A miss that starts at or past the end of the file has nothing to read.
    return readEnd > readResult.missStartOffset ? static_cast<size_t>(readEnd - readResult.missStartOffset) : 0;
}

size_t FileCache::getCachePageSize() const
{
    return static_cast<size_t>(_cachePageSize);
}

size_t FileCache::getTotalCacheSize() const
{
    return static_cast<size_t>(_cachePageSize * MAX_CACHE_PAGE_COUNT);
}

CacheHelper::CacheHelper(size_t cachePageSizeShift) : _cachePageSizeShift(cachePageSizeShift) {}

std::shared_ptr<FileCache> CacheHelper::getFileCache(const orvik::Path& filePath)
{
    std::lock_guard<std::mutex> lock(_memoryCacheMtx);
    if (const auto* cached = _memoryCache.get(filePath, true)) {
        return *cached;
    }
    return *_memoryCache.set(filePath, std::make_shared<FileCache>(_cachePageSizeShift), false);
}

} // namespace orvik
