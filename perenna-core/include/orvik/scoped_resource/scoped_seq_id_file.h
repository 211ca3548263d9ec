// Choosing and opening the newest version of a versioned file ("dir/bucket" -> "dir/bucket.12"),
// with a process-wide cache of the largest id per base path.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvik/cache"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

// The name of the newest version among `fileNames`: any "<wanted>.<id>" beats the bare
// `fileNameWanted`; with `transactionId` only ids below it count. FileNotExist when none qualifies.
std::string getLargestSeqIdName(const std::string& fileNameWanted, const std::list<std::string>& fileNames,
                                const std::optional<uint64_t>& transactionId);

// The newest version of `path` in its directory, and whether a version was passed over because of
// `transactionId`.
std::pair<Path, bool> getLargestSeqIdPath(const Path& path, const std::optional<uint64_t>& transactionId);
Path getLargestSeqIdPath(const Path& path);

// Every "<name>.<id>" version of `pathWithNoSeqId`, in directory order. A bare file of that name
// makes it throw.
std::vector<Path> listSeqIdPath(const Path& pathWithNoSeqId);

// Remembers the largest id per base path; one scan of a directory fills it for every base path there.
// A cached id is trusted while its file exists.
// Process-wide: any number of threads may use it at once.
class SeqIdCacheHelper {
public:
    static constexpr size_t CachePathNum = 3072;

    SeqIdCacheHelper() = default;
    SeqIdCacheHelper(const SeqIdCacheHelper&) = delete;
    SeqIdCacheHelper& operator=(const SeqIdCacheHelper&) = delete;

    // From the cache alone.
    std::optional<Path> getLargestSeqIdPath(const Path& path);
    // After rescanning the directory of `path`.
    std::optional<Path> updateAndReadCache(const Path& path);

private:
    static std::optional<Path> _checkFoundPath(const Path& candidate);

    // Guards the cache.
    std::mutex _cacheMtx;
    LRUCache<Path, uint64_t, CachePathNum> _cache;
};

// The newest version through the cache, else the bare file; FileNotExist when neither exists.
Path getLargestSeqIdPath(const Path& path, SeqIdCacheHelper& seqIdCacheHelper);

// A descriptor on the newest version of a base path.
class ScopedSeqIdFile : public ScopedFd {
public:
    ScopedSeqIdFile(const Path& path, int openFlag);
    ScopedSeqIdFile(const Path& path, int openFlag, SeqIdCacheHelper& seqIdCacheHelper);
    ~ScopedSeqIdFile() override = default;

    // Opened through the process-wide cache.
    static std::unique_ptr<ScopedSeqIdFile> CreateScopedFdWithCache(const Path& path, int openFlag);

private:
    static SeqIdCacheHelper _SeqIdCacheHelper;
};

} // namespace orvik
