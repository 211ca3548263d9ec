#include "zelmdedup-agent/copy/chunk_address_translation_file.h"

#include <fcntl.h>

#include <algorithm>
#include <string>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace DedupAgent::Copy {

namespace {

constexpr size_t RecordSize = ChunkAddressMappingRecord::RECORD_SIZE;
// Where backed-up chunks landed: kept like the repository's other metadata files.
constexpr mode_t TranslationFileMode = 0600;

} // namespace

ChunkAddressTranslationFileHeader::ChunkAddressTranslationFileHeader()
    : RecordHeader(ChunkAddressTranslationFileMagic, ChunkAddressTranslationFileVersion::MAJOR,
                   ChunkAddressTranslationFileVersion::MINOR)
{}

ChunkAddressTranslationFileHeader::ChunkAddressTranslationFileHeader(const orvik::ScopedFd& fd,
                                                                     DedupEngine::OpenAction action)
    : RecordHeader(fd, ChunkAddressTranslationFileMagic, ChunkAddressTranslationFileVersion(), action)
{}

ChunkAddressTranslationFile::ChunkAddressTranslationFile(const orvik::Path& translationFilePath)
{
    if (!translationFilePath.exists()) {
        ORVIK_LOG_DEBUG("Translation File path:[%s] is not exist, need to flush to create the file",
                        translationFilePath.c_str());
        return;
    }
    const orvik::ScopedFd file(translationFilePath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const ChunkAddressTranslationFileHeader header(file, DedupEngine::OpenAction::Read);
    // The count is checked against what the file holds before anything is sized by it.
    const uint64_t fileSize = file.getSize();
    const uint64_t stored = fileSize - std::min<uint64_t>(fileSize, header.getRecordStartOffset());
    const uint64_t expected = header.getRecNum() * RecordSize;
    if (stored != expected || expected > MAX_RECORD_MEM) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "read size not equal to total record");
    }
    std::string area(expected, '\0');
    if (!area.empty()) {
        file.securePread(area.data(), area.size(), header.getRecordStartOffset());
    }
    Records records;
    records.reserve(header.getRecNum());
    uint32_t crc = 0;
    for (size_t offset = 0; offset < area.size(); offset += RecordSize) {
        records.emplace_back(area.data() + offset);
        crc = orvik::crc32(crc, area.data() + offset, RecordSize);
    }
    std::sort(records.begin(), records.end());
    if (crc != header.getRecCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "crc mismatch, check if file corrupted");
    }
    _chunkAddressMappingRecords = std::move(records);
}

ChunkAddressTranslationFile::Records::iterator ChunkAddressTranslationFile::_query(uint32_t chunkAddressIndex)
{
    return std::lower_bound(_chunkAddressMappingRecords.begin(), _chunkAddressMappingRecords.end(), chunkAddressIndex,
                            mapping_record_compare);
}

void ChunkAddressTranslationFile::_addMappingRecord(const ChunkAddressMappingRecord& record)
{
    _chunkAddressMappingRecords.push_back(record);
}

std::optional<DedupEngine::ChunkAddress> ChunkAddressTranslationFile::queryMapping(uint32_t chunkAddressIndex)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto found = _query(chunkAddressIndex);
    if (found == _chunkAddressMappingRecords.end() || chunkAddressIndex < found->getSrcChunkAddressIndex()) {
        return std::nullopt;
    }
    DedupEngine::ChunkAddress address(found->getDstChunkAddressData());
    address.advance(chunkAddressIndex - found->getSrcChunkAddressIndex(), true);
    return address;
}

void ChunkAddressTranslationFile::addMapping(uint32_t chunkAddressIndex, uint64_t dstChunkAddressData)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto next = _query(chunkAddressIndex);
    const bool hasNext = next != _chunkAddressMappingRecords.end();
    if (hasNext && next->getSrcChunkAddressIndex() <= chunkAddressIndex) {
        return;
    }
    _isDirty = true;
    const auto previous =
        next == _chunkAddressMappingRecords.begin() ? _chunkAddressMappingRecords.end() : std::prev(next);
    const bool joinsPrevious =
        previous != _chunkAddressMappingRecords.end() &&
        previous->getDstChunkAddressData() + previous->getMappingChunkNum() == dstChunkAddressData &&
        uint64_t{previous->getSrcChunkAddressIndex()} + previous->getMappingChunkNum() == chunkAddressIndex;
    const bool joinsNext = hasNext && dstChunkAddressData + 1 == next->getDstChunkAddressData() &&
                           uint64_t{chunkAddressIndex} + 1 == next->getSrcChunkAddressIndex();
    if (joinsPrevious && joinsNext) {
        previous->resetMapNum(static_cast<uint16_t>(previous->getMappingChunkNum() + 1 + next->getMappingChunkNum()));
        _chunkAddressMappingRecords.erase(next);
    } else if (joinsPrevious) {
        previous->resetMapNum(static_cast<uint16_t>(previous->getMappingChunkNum() + 1));
    } else if (joinsNext) {
        next->reset(chunkAddressIndex, static_cast<uint16_t>(next->getMappingChunkNum() + 1), dstChunkAddressData);
    } else if (hasNext) {
        _chunkAddressMappingRecords.insert(next, ChunkAddressMappingRecord(chunkAddressIndex, 1, dstChunkAddressData));
    } else {
        _addMappingRecord(ChunkAddressMappingRecord(chunkAddressIndex, 1, dstChunkAddressData));
    }
}

void ChunkAddressTranslationFile::removeMapping(uint32_t chunkAddressIndex, uint64_t dstChunkAddressData)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto found = _query(chunkAddressIndex);
    if (found == _chunkAddressMappingRecords.end() || chunkAddressIndex < found->getSrcChunkAddressIndex()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "cannot remove not exist mapping, chunkAddressIndex:[%u]",
                    chunkAddressIndex);
    }
    const uint32_t first = found->getSrcChunkAddressIndex();
    const uint32_t last = found->getSrcChunkAddressEndIndex();
    const uint64_t oldDestination = found->getDstChunkAddressData();
    if (uint64_t{chunkAddressIndex - first} != dstChunkAddressData - oldDestination) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "destination chunkAddressData not consist current mapping, chunkAddressIndex:[%u] "
                    "dstChunkAddressData:[%lu]",
                    chunkAddressIndex, static_cast<unsigned long>(dstChunkAddressData));
    }
    _isDirty = true;
    const uint16_t length = found->getMappingChunkNum();
    if (length == 1) {
        _chunkAddressMappingRecords.erase(found);
    } else if (chunkAddressIndex == first) {
        found->reset(chunkAddressIndex + 1, static_cast<uint16_t>(length - 1), dstChunkAddressData + 1);
    } else if (chunkAddressIndex == last) {
        found->resetMapNum(static_cast<uint16_t>(length - 1));
    } else {
        found->reset(chunkAddressIndex + 1, static_cast<uint16_t>(last - chunkAddressIndex), dstChunkAddressData + 1);
        _chunkAddressMappingRecords.insert(
            found, ChunkAddressMappingRecord(first, static_cast<uint16_t>(chunkAddressIndex - first), oldDestination));
    }
}

std::vector<ChunkAddressMappingRecord> ChunkAddressTranslationFile::getMappingRecords() const
{
    orvik::threads::MutexLock lock(_mutex);
    return _chunkAddressMappingRecords;
}

bool ChunkAddressTranslationFile::isFileDirty() const
{
    orvik::threads::MutexLock lock(_mutex);
    return _isDirty;
}

void ChunkAddressTranslationFile::markFileClean()
{
    orvik::threads::MutexLock lock(_mutex);
    _isDirty = false;
}

void ChunkAddressTranslationFile::flushFile(const orvik::Path& flushFilePath) const
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_isDirty) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "dont flush file that is not dirty");
    }
    const orvik::ScopedFd file(flushFilePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                               TranslationFileMode);
    ChunkAddressTranslationFileHeader header;
    std::string area;
    area.reserve(_chunkAddressMappingRecords.size() * RecordSize);
    uint32_t crc = 0;
    for (const ChunkAddressMappingRecord& record : _chunkAddressMappingRecords) {
        area.append(record.data(), RecordSize);
        crc = orvik::crc32(crc, record.data(), RecordSize);
    }
    if (!area.empty()) {
        file.pwrite(area.data(), area.size(), header.getRecordStartOffset());
    }
    header.setRecNum(_chunkAddressMappingRecords.size());
    header.setRecCrc(crc);
    file.pwrite(header.output(), header.size(), 0);
}

} // namespace DedupAgent::Copy
