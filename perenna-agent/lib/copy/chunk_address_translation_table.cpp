#include "zelmdedup-agent/copy/chunk_address_translation_table.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <string>

#include "orvik/crc32.h"
#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/repository/file_moved.h"
#include "zelmdedup-engine/repository/repository.h"
#include "zelmdedup-engine/util/little_endian.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupAgent::Copy {

namespace {

using DedupEngine::loadLittleEndian;
using DedupEngine::storeLittleEndian;

constexpr uint64_t BucketIdMask = (uint64_t{1} << DedupEngine::BUCKET_ID_BIT_NUM) - 1;
constexpr uint64_t FileIndexMask = ChunkAddressTranslationTable::MAX_TRANSLATION_FILE_NUM - 1;
constexpr uint32_t GroupChunkIndexMask = 0x3e000;
constexpr size_t IdSize = sizeof(uint64_t);
constexpr size_t IdsPerBlock = 1024;
constexpr size_t BlockSize = IdsPerBlock * IdSize;
constexpr mode_t UpdatedSetFileMode = 0600;

} // namespace

ChunkAddressTranslationTable::ChunkAddressTranslationTable(const orvik::Path& repoRoot)
    : _translationFileCache(std::make_unique<Cache>([this](const uint64_t& id, TranslationFilePtr& file)
                                                        ORVIK_REQUIRES(_lruCacheMutex) { _evict(id, file); })),
      _repoRoot(repoRoot)
{}

ChunkAddressTranslationTable::~ChunkAddressTranslationTable() = default;

uint32_t ChunkAddressTranslationTable::GetChunkAddressIndex(const DedupEngine::ChunkAddress& address)
{
    return static_cast<uint32_t>((address.getAddrID() << DedupEngine::BUCKET_CHUNK_BIT_NUM) & GroupChunkIndexMask) +
           address.getChunkIdx();
}

uint64_t ChunkAddressTranslationTable::GetTranslationFileIndex(uint64_t bucketId)
{
    return bucketId >> ChunkAddressTranslationFile::GROUP_BUCKET_NUM_BIT;
}

uint64_t ChunkAddressTranslationTable::GetTranslationFileIndexMinBucketId(uint64_t index)
{
    return index << ChunkAddressTranslationFile::GROUP_BUCKET_NUM_BIT;
}

uint64_t ChunkAddressTranslationTable::GetTranslationFileId(uint8_t streamId, uint64_t index)
{
    return (uint64_t{streamId} << TRANSLATION_FILE_ID_BIT_NUM) | (index & FileIndexMask);
}

std::pair<uint8_t, uint64_t> ChunkAddressTranslationTable::ParseTranslationFileId(uint64_t id)
{
    return {static_cast<uint8_t>(id >> TRANSLATION_FILE_ID_BIT_NUM), id & FileIndexMask};
}

orvik::Path ChunkAddressTranslationTable::GetTranslationFileRelativePath(uint64_t id)
{
    const auto [streamId, index] = ParseTranslationFileId(id);
    orvik::Path path = DedupEngine::getPoolIDLayerPath(streamId, GetTranslationFileIndexMinBucketId(index)).dirname();
    return path.join(std::to_string(index) + TranslationFileExtension);
}

orvik::Path ChunkAddressTranslationTable::GetUpdatedSetFilePath(const orvik::Path& repoRoot)
{
    return DedupEngine::Repository(repoRoot).getPoolWritePath().join(UpdatedSetFileName);
}

orvik::Path ChunkAddressTranslationTable::PrepareTranslationFileDir(const orvik::Path& poolPath, uint64_t id)
{
    return orvik::prepareDir(poolPath, GetTranslationFileRelativePath(id));
}

orvik::Path ChunkAddressTranslationTable::_readPool() const
{
    return DedupEngine::Repository(_repoRoot).getPoolPath();
}

orvik::Path ChunkAddressTranslationTable::_writePool() const
{
    return DedupEngine::Repository(_repoRoot).getPoolWritePath();
}

void ChunkAddressTranslationTable::_evict(uint64_t id, const TranslationFilePtr& file)
{
    if (file->isFileDirty()) {
        _flushToWritePool(id, *file);
    }
}

void ChunkAddressTranslationTable::_flushToWritePool(uint64_t id, ChunkAddressTranslationFile& file)
{
    file.flushFile(PrepareTranslationFileDir(_writePool(), id));
    _updatedTranslationFiles.insert(id);
}

ChunkAddressTranslationTable::TranslationFilePtr
ChunkAddressTranslationTable::_ensureTranslationFileFromLRU(uint8_t streamId, uint64_t bucketId)
{
    const uint64_t id = GetTranslationFileId(streamId, GetTranslationFileIndex(bucketId));
    if (const TranslationFilePtr* cached = _translationFileCache->get(id)) {
        return *cached;
    }
    // The newest version of a file evicted since the last commit is in the write pool.
    const orvik::Path pool = _updatedTranslationFiles.contains(id) ? _writePool() : _readPool();
    _translationFileCache->set(
        id, std::make_shared<ChunkAddressTranslationFile>(orvik::Path(pool).join(GetTranslationFileRelativePath(id))));
    const TranslationFilePtr* inserted = _translationFileCache->get(id);
    if (inserted == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "translation file cache set failed");
    }
    return *inserted;
}

ChunkAddressTranslationTable::TranslationFilePtr
ChunkAddressTranslationTable::_fileOf(const DedupEngine::ChunkAddress& srcChunkAddress)
{
    const uint64_t addrId = srcChunkAddress.getAddrID();
    return _ensureTranslationFileFromLRU(static_cast<uint8_t>(addrId >> DedupEngine::BUCKET_ID_BIT_NUM),
                                         addrId & BucketIdMask);
}

std::optional<DedupEngine::ChunkAddress>
ChunkAddressTranslationTable::queryMapping(const DedupEngine::ChunkAddress& srcChunkAddress)
{
    // Data that came from no source chunk has nothing to translate.
    if (!srcChunkAddress.isAddressSet()) {
        return std::nullopt;
    }
    orvik::threads::MutexLock lock(_lruCacheMutex);
    return _fileOf(srcChunkAddress)->queryMapping(GetChunkAddressIndex(srcChunkAddress));
}

void ChunkAddressTranslationTable::addMapping(const DedupEngine::ChunkAddress& srcChunkAddress,
                                              const DedupEngine::ChunkAddress& dstChunkAddress)
{
    orvik::threads::MutexLock lock(_lruCacheMutex);
    _fileOf(srcChunkAddress)->addMapping(GetChunkAddressIndex(srcChunkAddress), dstChunkAddress.exportData());
}

void ChunkAddressTranslationTable::removeMapping(const DedupEngine::ChunkAddress& srcChunkAddress,
                                                 const DedupEngine::ChunkAddress& dstChunkAddress)
{
    orvik::threads::MutexLock lock(_lruCacheMutex);
    _fileOf(srcChunkAddress)->removeMapping(GetChunkAddressIndex(srcChunkAddress), dstChunkAddress.exportData());
}

void ChunkAddressTranslationTable::_flushTranslationFileCache()
{
    for (auto& [id, file] : *_translationFileCache) {
        if (file->isFileDirty()) {
            _flushToWritePool(id, *file);
            file->markFileClean();
        }
    }
}

void ChunkAddressTranslationTable::_flushUpdatedSet() const
{
    const orvik::ScopedFd file(GetUpdatedSetFilePath(_repoRoot), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                               UpdatedSetFileMode);
    UpdatedSetHeader header;
    std::array<char, BlockSize> block{};
    uint64_t offset = header.getRecordStartOffset();
    size_t gathered = 0;
    uint32_t crc = 0;
    const auto writeGathered = [&] {
        if (gathered > 0) {
            file.pwrite(block.data(), gathered * IdSize, offset);
            offset += gathered * IdSize;
            gathered = 0;
        }
    };
    for (const uint64_t id : _updatedTranslationFiles) {
        char* at = block.data() + gathered * IdSize;
        storeLittleEndian(at, id);
        crc = orvik::crc32(crc, at, IdSize);
        if (++gathered == IdsPerBlock) {
            writeGathered();
        }
    }
    writeGathered();
    header.setRecNum(_updatedTranslationFiles.size());
    header.setRecCrc(crc);
    file.pwrite(header.output(), header.size(), 0);
}

std::set<uint64_t> ChunkAddressTranslationTable::_loadUpdatedSet() const
{
    const orvik::ScopedFd file(GetUpdatedSetFilePath(_repoRoot), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const UpdatedSetHeader header(file, DedupEngine::OpenAction::Read);
    const uint64_t fileSize = file.getSize();
    uint64_t offset = header.getRecordStartOffset();
    const uint64_t stored = fileSize - std::min(fileSize, offset);
    if (stored % IdSize != 0) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "data corrupt: record num mismatch");
    }
    std::set<uint64_t> ids;
    std::array<char, BlockSize> block{};
    uint32_t crc = 0;
    for (uint64_t left = stored; left > 0;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(left, BlockSize));
        file.securePread(block.data(), length, offset);
        for (size_t at = 0; at < length; at += IdSize) {
            crc = orvik::crc32(crc, block.data() + at, IdSize);
            ids.insert(loadLittleEndian<uint64_t>(block.data() + at));
        }
        offset += length;
        left -= length;
    }
    if (ids.size() != header.getRecNum()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "data corrupt: record num mismatch");
    }
    if (crc != header.getRecCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "data corrupt: crc mismatch");
    }
    return ids;
}

void ChunkAddressTranslationTable::_moveUpdatedSet(const std::set<uint64_t>& ids, bool isRollback) const
{
    for (const uint64_t id : ids) {
        const orvik::Path source = orvik::Path(_writePool()).join(GetTranslationFileRelativePath(id));
        const orvik::Path destination = PrepareTranslationFileDir(_readPool(), id);
        DedupEngine::moveFile(DedupEngine::FileMoved(source, destination, DedupEngine::MoveFile::FORCE_RENAME),
                              isRollback);
    }
}

void ChunkAddressTranslationTable::removeUpdatedSetFile() const
{
    GetUpdatedSetFilePath(_repoRoot).unlink();
}

void ChunkAddressTranslationTable::flushAndMoveUpdatedSet(const std::function<void()>& flushDoneCallback,
                                                          const std::function<void()>& moveDoneCallback)
{
    orvik::threads::MutexLock lock(_lruCacheMutex);
    _flushTranslationFileCache();
    _flushUpdatedSet();
    // Every written file is durable before the commit point.
    orvik::os::syncfsByDir(orvik::ScopedDir(_repoRoot));
    if (flushDoneCallback) {
        flushDoneCallback();
    }
    _moveUpdatedSet(_updatedTranslationFiles, false);
    _updatedTranslationFiles.clear();
    _syncMoves();
    if (moveDoneCallback) {
        moveDoneCallback();
    }
    removeUpdatedSetFile();
}

void ChunkAddressTranslationTable::_syncMoves() const
{
    // The renames are on disk before the state leaves WriteFlush and the list of them goes.
    orvik::os::syncfsByDir(orvik::ScopedDir(_repoRoot));
}

void ChunkAddressTranslationTable::rollback()
{
    orvik::threads::MutexLock lock(_lruCacheMutex);
    // The list is removed only after its moves were synced: without it they are all done.
    if (!GetUpdatedSetFilePath(_repoRoot).exists()) {
        return;
    }
    _moveUpdatedSet(_loadUpdatedSet(), true);
    _syncMoves();
    removeUpdatedSetFile();
}

} // namespace DedupAgent::Copy
