// Serves wrapped data keys read through the repository's I/O backend, for any number of threads.
// A key beyond what its cached key file holds makes the reader read that file again, so keys
// committed later become visible; on a remote repository it retries with back-off while the new
// files are on their way. The caches are only locked while they are used: reads and back-off sleeps
// run without the lock, and a key file being loaded is marked so that other threads that need it
// wait for that load instead of starting their own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "orvik/cache"
#include "orvik/path.h"
#include "repository/data_key_file.h"
#include "util/critical_section.h"

namespace DedupEngine {

class IoHelper;

class EncDataKeyReader {
public:
    static constexpr size_t FILE_CACHE_CAPACITY = 5;
    static constexpr size_t KEY_CACHE_CAPACITY = 128;
    static constexpr uint32_t MAX_READ_ATTEMPTS = 5;

    EncDataKeyReader(const orvik::Path& repoRoot, const std::shared_ptr<IoHelper>& ioHelper);
    ~EncDataKeyReader();
    EncDataKeyReader(const EncDataKeyReader&) = delete;
    EncDataKeyReader& operator=(const EncDataKeyReader&) = delete;

    // The keys in the order of `keyIds`; InvalidArgument when an id is listed twice.
    EncDataKeyList getEncKeys(const std::list<uint64_t>& keyIds);

private:
    // The stored keys of one key file and their number.
    struct CachedKeyArea {
        std::unique_ptr<char[]> data;
        uint32_t count = 0;
    };

    // What the caches answer for a key without reading anything.
    struct CacheLookup {
        std::optional<DataKeyInfo> key;
        // The key file is cached but holds fewer keys than the request needs.
        bool staleFile = false;
    };

    class LoadingMark;

    std::optional<DataKeyInfo> _getKey(uint64_t keyId);
    DataKeyInfo _udpateKeyCache(uint64_t keyId);
    CacheLookup _lookup(uint64_t keyId);
    // Reads the key file of `keyId` until it holds the key; the caller has marked the file loading.
    DataKeyInfo _loadKey(uint64_t keyId, bool staleFile);
    // Stores a key area read from the files; returns the key when the area holds it.
    std::optional<DataKeyInfo> _storeArea(uint64_t keyId, CachedKeyArea area);
    // Under the section: the key out of a cached area that holds it, now also in the key cache.
    std::optional<DataKeyInfo> _keyFromArea(uint64_t keyId, const CachedKeyArea& area);

    const orvik::Path _repoRoot;
    const std::shared_ptr<IoHelper> _ioHelper;
    orvik::CriticalSection _keyCacheSection;
    orvik::LRUCache<uint64_t, CachedKeyArea, FILE_CACHE_CAPACITY> _fileCache;
    orvik::LRUCache<uint64_t, DataKeyInfo, KEY_CACHE_CAPACITY> _keyCache;

    // Key file ids being read by some thread.
    std::mutex _loadingMutex;
    std::condition_variable _loadingDone;
    std::set<uint64_t> _loadingFiles;
};

} // namespace DedupEngine
