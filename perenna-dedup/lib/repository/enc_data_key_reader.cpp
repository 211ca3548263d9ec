/*
 * Answers key requests from two caches, one of single keys and one of whole key files, and reads
 * the key file when neither holds the key. A request goes through _getKey, then _udpateKeyCache,
 * which lets one thread per file into _loadKey by means of a LoadingMark. What was read goes
 * through _storeArea into the file cache, and _keyFromArea cuts the wanted key out of it. Two
 * locks are at work: _keyCacheSection guards the caches, _loadingMutex the set of files being
 * read.
 */
#include "repository/enc_data_key_reader.h"

#include <string>

#include "data_key_area.h"
#include "data_key_path.h"
#include "orvik/exception/throw.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/utility"
#include "transfer_data.pb.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

using orvik::CriticalSection;

} // namespace

// Held by the one thread that reads a key file; others that need the same file wait for it.
class EncDataKeyReader::LoadingMark {
public:
    // Test and insertion happen under one hold of the mutex, so two threads cannot both find the
    // file free and mark it.
    LoadingMark(EncDataKeyReader& reader, uint64_t fileId) : _reader(reader), _fileId(fileId)
    {
        std::unique_lock lock(_reader._loadingMutex);
        _reader._loadingDone.wait(lock, [this] { return !_reader._loadingFiles.contains(_fileId); });
        _reader._loadingFiles.insert(_fileId);
    }
    // Runs after a failed load as well, so the waiting threads go on and try the read themselves.
    ~LoadingMark()
    {
        {
            const std::lock_guard lock(_reader._loadingMutex);
            _reader._loadingFiles.erase(_fileId);
        }
        // Waiters for different files share this condition variable; waking a single one could
        // pick a thread whose own file is still being read.
        _reader._loadingDone.notify_all();
    }
    LoadingMark(const LoadingMark&) = delete;
    LoadingMark& operator=(const LoadingMark&) = delete;

private:
    EncDataKeyReader& _reader;
    const uint64_t _fileId;
};

EncDataKeyReader::EncDataKeyReader(const orvik::Path& repoRoot, const std::shared_ptr<IoHelper>& ioHelper)
    : _repoRoot(repoRoot), _ioHelper(ioHelper)
{}

EncDataKeyReader::~EncDataKeyReader() = default;

EncDataKeyList EncDataKeyReader::getEncKeys(const std::list<uint64_t>& keyIds)
{
    // The whole list is checked before the first key is fetched, so a duplicate costs no read.
    std::set<uint64_t> seen;
    for (const uint64_t keyId : keyIds) {
        if (!seen.insert(keyId).second) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "data key id duplicate");
        }
    }
    EncDataKeyList keys;
    for (const uint64_t keyId : keyIds) {
        std::optional<DataKeyInfo> key = _getKey(keyId);
        keys.push_back(key ? std::move(*key) : _udpateKeyCache(keyId));
    }
    return keys;
}

std::optional<DataKeyInfo> EncDataKeyReader::_getKey(uint64_t keyId)
{
    const CriticalSection::Guard guard(CriticalSection::Lock::Exclusive, orvik::Wait::Perennial, _keyCacheSection);
    if (const DataKeyInfo* key = _keyCache.get(keyId)) {
        // The pointer leads into the cache, where another thread could replace the entry, so the
        // key is copied while the section is still held.
        return *key;
    }
    return std::nullopt;
}

DataKeyInfo EncDataKeyReader::_udpateKeyCache(uint64_t keyId)
{
    // A key whose file is cached needs no wait for somebody else's read of that file.
    if (std::optional<DataKeyInfo> key = _lookup(keyId).key) {
        return std::move(*key);
    }
    const LoadingMark mark(*this, get_key_file_id(keyId));
    // The read this thread may have waited for can have brought the key.
    CacheLookup found = _lookup(keyId);
    if (found.key) {
        return std::move(*found.key);
    }
    // The mark is still held here and goes away when the load returns or throws.
    return _loadKey(keyId, found.staleFile);
}

// Has three answers: the key; no key but staleFile, when the file is cached with too few keys; or
// neither, when the file is not cached. The second tells _loadKey to ask for the newest version at
// once.
EncDataKeyReader::CacheLookup EncDataKeyReader::_lookup(uint64_t keyId)
{
    const CriticalSection::Guard guard(CriticalSection::Lock::Exclusive, orvik::Wait::Perennial, _keyCacheSection);
    if (const DataKeyInfo* key = _keyCache.get(keyId)) {
        return {*key, false};
    }
    if (const CachedKeyArea* area = _fileCache.get(get_key_file_id(keyId))) {
        std::optional<DataKeyInfo> key = _keyFromArea(keyId, *area);
        const bool stale = !key;
        return {std::move(key), stale};
    }
    return {};
}

// Leaves the loop by returning the key or by throwing. A local repository gets one attempt, since
// no newer files are on their way there. Otherwise damaged data and a missing key are both tried
// again, up to MAX_READ_ATTEMPTS: with 5, attempts 0 to 4 run with at most four pauses between
// them.
DataKeyInfo EncDataKeyReader::_loadKey(uint64_t keyId, bool staleFile)
{
    using orvik::Grpc::DataChannel::RequestFileType;
    const bool isLocal = _ioHelper->getAuthType() == orvik::AuthInfo::Local;
    const orvik::Path encDir = getEncryptDir(_repoRoot);
    const uint64_t fileId = get_key_file_id(keyId);
    const orvik::Path headerPath = get_header_path_by_file_id(encDir, fileId);
    const orvik::Path keyPath = get_key_path_by_file_id(encDir, fileId);
    // Once this file has been seen short of the key, only its newest version can help.
    bool refresh = staleFile;
    for (uint32_t attempt = 0;; ++attempt) {
        const bool lastAttempt = attempt + 1 == MAX_READ_ATTEMPTS;
        // Stays empty when the files failed their check, which skips the search below and goes on
        // to the pause.
        std::optional<CachedKeyArea> area;
        {
            // Header and key file are opened with the same choice of version, and both descriptors
            // are closed before the pause.
            const auto open = [&](const orvik::Path& path) {
                return refresh ? _ioHelper->getLatestSequenceIdScopedFdReader(path, RequestFileType::Default)
                               : _ioHelper->getCachedSequenceIdScopedFdReader(path, RequestFileType::Default);
            };
            const std::unique_ptr<orvik::ScopedFd> headerFd = open(headerPath);
            const std::unique_ptr<orvik::ScopedFd> keyFileFd = open(keyPath);
            try {
                auto [data, count] = get_crc_checked_datakey(*headerFd, *keyFileFd, keyId, fileId);
                area = CachedKeyArea{std::move(data), count};
            } catch (const orvik::exception::DataCorrupt&) {
                if (isLocal) {
                    throw;
                }
                if (lastAttempt) {
                    ORVIK_LOG_ERROR("Error: retry reach Max[%u], DataCorrupt key id [%lu]", MAX_READ_ATTEMPTS, keyId);
                    throw;
                }
            }
        }
        if (area) {
            refresh = true;
            // Copied out first, because the area is moved away in the next step and the error text
            // still needs the number.
            const uint32_t count = area->count;
            if (std::optional<DataKeyInfo> key = _storeArea(keyId, std::move(*area))) {
                return std::move(*key);
            }
            if (isLocal) {
                ORVIK_THROW(engine_error::DataNotExist, "Key id not found[%lu]", keyId);
            }
            if (lastAttempt) {
                ORVIK_THROW(engine_error::DedupException,
                            "Error: retry reach Max[%u], requested key id[%lu] index[%u] >= headerKeyStartIdx[%u]",
                            MAX_READ_ATTEMPTS, keyId, get_key_index(keyId), count);
            }
        }
        ORVIK_LOG_ERROR("retry[%u] to updated header&key file [%lu], requested key id [%lu]", attempt, fileId, keyId);
        // The process's stop cuts the pause, and nothing is tried after it.
        orvik::Grpc::pauseUnlessAborted(orvik::exponential_retry_seconds(attempt) * 1000U);
    }
}

std::optional<DataKeyInfo> EncDataKeyReader::_storeArea(uint64_t keyId, CachedKeyArea area)
{
    const CriticalSection::Guard guard(CriticalSection::Lock::Exclusive, orvik::Wait::Perennial, _keyCacheSection);
    // An area that is short of the key is stored too, in place of the older one. Storing and
    // searching share one hold of the section, so the pointer stays good in between.
    const CachedKeyArea* stored = _fileCache.set(get_key_file_id(keyId), std::move(area), true);
    return _keyFromArea(keyId, *stored);
}

std::optional<DataKeyInfo> EncDataKeyReader::_keyFromArea(uint64_t keyId, const CachedKeyArea& area)
{
    const uint32_t slot = get_key_index(keyId);
    // Slots count from 0: with a count of 3, slot 2 is the last one held and slot 3 gives nullopt.
    if (slot >= area.count) {
        return std::nullopt;
    }
    // The length is given because wrapped key bytes may include zeros. Slot 3 starts at 3 *
    // ENC_DATA_KEY_SIZE.
    DataKeyInfo key(keyId,
                    std::string(area.data.get() + static_cast<size_t>(slot) * ENC_DATA_KEY_SIZE, ENC_DATA_KEY_SIZE));
    // Another thread may have taken the same key from this area already.
    _keyCache.set(keyId, key, true);
    return key;
}

} // namespace DedupEngine
