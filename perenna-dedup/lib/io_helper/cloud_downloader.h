// Makes files of a cloud repository readable as local files: resolves the latest committed version
// of a file, downloads it (whole or one byte range) into a local cache directory once however many
// threads ask, and keeps finished downloads under a byte quota, least recently used first out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <sys/types.h>

#include "io_helper/cloud_latest_sequence_id_cache.h"
#include "orvik/authinfo.h"
#include "orvik/cache"
#include "orvik/exception/exception"
#include "orvik/resource_context/dedup_resource_context.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/io_helper/io_helper.h"

namespace DedupEngine {

// Local copies are named after the version they hold (the requested name with "@v" and the
// sequence id; for a file without one its entity tag, or its size and time), so a copy of a
// superseded version is never taken for the latest. Transfers run outside every lock on the requesting thread's own
// transfer.
class CloudDownloader {
public:
    // The rendezvous of one download; owns the local file and deletes it when the last holder lets
    // go (outside the Persistent mode). A descriptor already open keeps reading.
    class FileStatusMonitor {
    public:
        explicit FileStatusMonitor(IoHelper::Mode mode);
        ~FileStatusMonitor();
        FileStatusMonitor(const FileStatusMonitor&) = delete;
        FileStatusMonitor& operator=(const FileStatusMonitor&) = delete;

        // Blocks until the download ended; NetworkError "download fail" when it failed.
        void wait();
        void notify(const orvik::Path& path);
        void notify(const orvik::exception::Exception& e);

    private:
        // Guards this download's outcome; the condition variable waits on it.
        std::mutex _mutex;
        std::condition_variable _cv;
        std::optional<orvik::Path> _path;
        std::optional<orvik::exception::Exception> _exception;
        const IoHelper::Mode _mode;
        // The file this download made: a later download of the same name is never deleted here.
        std::optional<std::pair<dev_t, ino_t>> _identity;
    };
    using PFileStatusMonitor = std::shared_ptr<FileStatusMonitor>;

    // `pathCacheSize` is the byte quota of the local copies. The local base is created when missing
    // and must be a directory only root (or this user) controls.
    CloudDownloader(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context,
                    const orvik::Path& localBase, size_t metaCacheSize, uint64_t pathCacheSize, IoHelper::Mode mode);
    ~CloudDownloader();
    CloudDownloader(const CloudDownloader&) = delete;
    CloudDownloader& operator=(const CloudDownloader&) = delete;

    // A read-only descriptor on the local copy of the latest version of `rremote` (a repository-
    // relative cloud path without sequence id), stored under the name `relative`.
    orvik::ScopedFd prepare(const orvik::Path& relative, const orvik::Path& rremote);
    // As prepare after listing the file's directory again; FileContentChange when the cached
    // version was superseded.
    orvik::ScopedFd syncedPrepare(const orvik::Path& relative, const orvik::Path& rremote);
    // `length` bytes of the latest version from `offset` on; each range needs its own `relative`.
    orvik::ScopedFd rangePrepare(const orvik::Path& relative, const orvik::Path& rremote, uint64_t offset,
                                 uint64_t length);
    // Drops the cached copies of `relative` (every version).
    void remove(const orvik::Path& relative);
    // Drops the cached copies at or below `prefix`.
    void removePrefix(const orvik::Path& prefix);
    // Drops every cached copy and the sequence-id cache.
    void clear();

    orvik::Path getLocalBase() const { return _localCacheBase; }
    CloudLatestSequenceIdCache& getSeqIdCache() { return _seqIdCache; }

private:
    orvik::ScopedFd _prepare(const orvik::Path& relative, const CloudLatestSequenceIdCache::ParsedFileInfo& meta,
                             uint64_t offset, uint64_t length);
    orvik::ScopedFd _openFd(const orvik::Path& path, const orvik::Path& remote, uint64_t offset, uint64_t length);
    std::optional<std::variant<orvik::ScopedFd, PFileStatusMonitor>> _onDemandOpen(const orvik::Path& path);
    PFileStatusMonitor _openLru(const orvik::Path& path, const orvik::Path& remote, uint64_t offset, uint64_t length);
    void _download(const orvik::Path& path, const orvik::Path& remote, uint64_t offset, uint64_t length);

    // Guards the downloads in progress and the finished ones kept.
    std::mutex _mutex;
    std::map<orvik::Path, PFileStatusMonitor> _downloading;
    const orvik::AuthInfo _auth;
    const orvik::DedupResourceContext _context;
    const orvik::Path _localCacheBase;
    const IoHelper::Mode _mode;
    orvik::LRUCacheQuota<orvik::Path, PFileStatusMonitor> _lru;
    CloudLatestSequenceIdCache _seqIdCache;
};

} // namespace DedupEngine
