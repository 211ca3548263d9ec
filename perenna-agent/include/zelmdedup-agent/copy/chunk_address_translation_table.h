// Where the chunks of a copied repository landed in the destination (copy) repository, kept in
// translation files of 32 source buckets each: at most 128 of them in memory, changed ones written
// into the copy's write pool and renamed into its pool at each commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "orvik/cache"
#include "orvik/path.h"
#include "orvik/threads/annotated_mutex.h"
#include "zelmdedup-agent/copy/chunk_address_translation_file.h"
#include "zelmdedup-engine/repository/record_header.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace DedupAgent::Copy {

// The ids of the translation files a commit moves: 64-byte header, then the ids as u64 LE.
class UpdatedSetHeader : public DedupEngine::RecordHeader {
public:
    static constexpr DedupEngine::MagicType _UpdatedSetHeaderMagic = DedupEngine::makeMagic("OqMl");
    using FileVersion = DedupEngine::FileVersionTemplate<0, 0>;

    UpdatedSetHeader() : RecordHeader(_UpdatedSetHeaderMagic, 0, 0) {}
    UpdatedSetHeader(const orvik::ScopedFd& fd, DedupEngine::OpenAction action)
        : RecordHeader(fd, _UpdatedSetHeaderMagic, FileVersion(), action)
    {}

    size_t getRecordLength() const override { return sizeof(uint64_t); }
};

// Every public call locks the whole table, disk reads, eviction flushes and commit callbacks included.
class ChunkAddressTranslationTable {
public:
    static constexpr size_t MAX_TRANSLATION_FILE_CACHE_NUM = 128;
    static constexpr uint32_t TRANSLATION_FILE_ID_BIT_NUM = 40;
    static constexpr uint64_t MAX_TRANSLATION_FILE_NUM = uint64_t{1} << TRANSLATION_FILE_ID_BIT_NUM;
    static constexpr const char* UpdatedSetFileName = "updated_translation_file";
    static constexpr const char* TranslationFileExtension = ".trf";

    // Reads nothing from disk.
    explicit ChunkAddressTranslationTable(const orvik::Path& repoRoot);
    ChunkAddressTranslationTable(const ChunkAddressTranslationTable&) = delete;
    ChunkAddressTranslationTable& operator=(const ChunkAddressTranslationTable&) = delete;
    // Changes not committed are dropped.
    ~ChunkAddressTranslationTable();

    // Empty also for an unset address.
    std::optional<DedupEngine::ChunkAddress> queryMapping(const DedupEngine::ChunkAddress& srcChunkAddress);
    void addMapping(const DedupEngine::ChunkAddress& srcChunkAddress, const DedupEngine::ChunkAddress& dstChunkAddress);
    void removeMapping(const DedupEngine::ChunkAddress& srcChunkAddress,
                       const DedupEngine::ChunkAddress& dstChunkAddress);

    // The commit: changed files and the updated-set file into the write pool, one file-system
    // sync, flushDoneCallback, the renames into the pool, a second sync, moveDoneCallback, the
    // updated-set file removed.
    void flushAndMoveUpdatedSet(const std::function<void()>& flushDoneCallback,
                                const std::function<void()>& moveDoneCallback);
    // Finishes a commit interrupted after its sync, from the updated-set file alone; without that
    // file the moves were all done and synced.
    void rollback();
    void removeUpdatedSetFile() const;

    static uint32_t GetChunkAddressIndex(const DedupEngine::ChunkAddress& address);
    static uint64_t GetTranslationFileIndex(uint64_t bucketId);
    static uint64_t GetTranslationFileIndexMinBucketId(uint64_t index);
    static uint64_t GetTranslationFileId(uint8_t streamId, uint64_t index);
    // (stream id, file index)
    static std::pair<uint8_t, uint64_t> ParseTranslationFileId(uint64_t id);
    // Beside the bucket file of the file's first bucket: e.g. 1/1/40.trf for index 40 of stream 1.
    static orvik::Path GetTranslationFileRelativePath(uint64_t id);
    static orvik::Path GetUpdatedSetFilePath(const orvik::Path& repoRoot);
    // Creates the file's directory below the pool; returns the file's path.
    static orvik::Path PrepareTranslationFileDir(const orvik::Path& poolPath, uint64_t id);

private:
    using TranslationFilePtr = std::shared_ptr<ChunkAddressTranslationFile>;
    using Cache = orvik::LRUCache<uint64_t, TranslationFilePtr, MAX_TRANSLATION_FILE_CACHE_NUM>;

    TranslationFilePtr _ensureTranslationFileFromLRU(uint8_t streamId, uint64_t bucketId)
        ORVIK_REQUIRES(_lruCacheMutex);
    TranslationFilePtr _fileOf(const DedupEngine::ChunkAddress& srcChunkAddress) ORVIK_REQUIRES(_lruCacheMutex);
    void _evict(uint64_t id, const TranslationFilePtr& file) ORVIK_REQUIRES(_lruCacheMutex);
    // Writes a changed file into the write pool and lists it for the next commit.
    void _flushToWritePool(uint64_t id, ChunkAddressTranslationFile& file) ORVIK_REQUIRES(_lruCacheMutex);
    void _flushTranslationFileCache() ORVIK_REQUIRES(_lruCacheMutex);
    std::set<uint64_t> _loadUpdatedSet() const;
    void _flushUpdatedSet() const ORVIK_REQUIRES(_lruCacheMutex);
    void _moveUpdatedSet(const std::set<uint64_t>& ids, bool isRollback) const;
    void _syncMoves() const;
    orvik::Path _readPool() const;
    orvik::Path _writePool() const;

    orvik::threads::Mutex _lruCacheMutex;
    // Evicts through _evict, so only with the mutex held.
    std::unique_ptr<Cache> _translationFileCache ORVIK_PT_GUARDED_BY(_lruCacheMutex);
    std::set<uint64_t> _updatedTranslationFiles ORVIK_GUARDED_BY(_lruCacheMutex);
    const orvik::Path _repoRoot;
};

} // namespace DedupAgent::Copy
