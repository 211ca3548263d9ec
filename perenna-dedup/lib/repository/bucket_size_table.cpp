#include "zelmdedup-engine/repository/bucket_size_table.h"

#include <cstring>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

constexpr uint32_t RecordMask = (uint32_t{1} << SizeStore::REC_BIT_NUM) - 1;
constexpr uint32_t SizeBits = (uint32_t{1} << SizeStore::SIZE_BIT_NUM) - 1;

uint32_t tableLength(uint32_t ckNum)
{
    return (SizeStore::REC_BIT_NUM * ckNum + 7) / 8;
}

// The record's most significant bit goes to stream bit 15 x index, inside the 32-bit word at
// byte 15 x index / 8.
uint32_t recordShift(uint32_t index)
{
    return SizeStore::EMPTY_BIT_NUM - (SizeStore::REC_BIT_NUM * index) % 8;
}

} // namespace

SizeStore::SizeStore(const std::string& storageType) : _storageType(storageType)
{
    if (_storageType == StorageTypeBucket || _storageType == StorageTypeCollection) {
        _pChunkData = std::make_unique<char[]>(CHUNK_BUFFER_LENG);
    }
}

void SizeStore::checkRecord(CompressType ct, uint16_t size)
{
    const auto type = static_cast<uint32_t>(ct);
    if (ct != CompressType::None && ((type & TypeMask) != 0 || (size & SizeMask) != 0)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid type[%u] size[%u]", type, unsigned{size});
    }
}

void SizeStore::add(CompressType ct, uint16_t size)
{
    checkRecord(ct, size);
    const uint32_t recordSize = ct == CompressType::None ? 0 : size;
    const uint32_t byteOff = (REC_BIT_NUM * _ckIdx) / 8;
    if (byteOff > MAX_LENG - 2) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid workflow[%u]", byteOff);
    }
    if (!_pChunkData) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid workflow");
    }
    const uint32_t record = (static_cast<uint32_t>(ct) << SIZE_BIT_NUM) | recordSize;
    char* word = _pChunkData.get() + byteOff;
    storeBigEndian(word, loadBigEndian<uint32_t>(word) | (record << recordShift(_ckIdx)));
    ++_ckIdx;
}

std::pair<std::unique_ptr<char[]>, uint32_t> SizeStore::flush()
{
    if (!_pChunkData) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Invalid workflow");
    }
    return {std::move(_pChunkData), getChunkSizeLeng()};
}

std::vector<std::pair<uint16_t, CompressType>> parseChunkSize(const orvik::ScopedIo& fd, uint32_t ckNum,
                                                              uint32_t sizeCrc)
{
    if (ckNum == 0 || ckNum > BUCKET_MAX_CHUNK_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunkNum[%u]", ckNum);
    }
    const uint32_t length = tableLength(ckNum);
    // Zeroed spare bytes let the last record be read as a whole 32-bit word.
    const auto table = std::make_unique<char[]>(length + 2);
    // Positional, so that a reader shared between threads never depends on the file position.
    if (fd.pread(table.get(), length, IndexHeader::LENGTH) != length) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid bucket size[%s]", fd.getPath().c_str());
    }
    if (orvik::crc32(0, table.get(), length) != sizeCrc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid bucket size[%s] content", fd.getPath().c_str());
    }
    std::vector<std::pair<uint16_t, CompressType>> sizes;
    sizes.reserve(ckNum);
    for (uint32_t i = 0; i < ckNum; ++i) {
        const uint32_t record =
            (loadBigEndian<uint32_t>(table.get() + SizeStore::REC_BIT_NUM * i / 8) >> recordShift(i)) & RecordMask;
        const auto type = static_cast<CompressType>(record >> SizeStore::SIZE_BIT_NUM);
        switch (type) {
        case CompressType::Lz4:
        case CompressType::ZSTD:
            sizes.emplace_back(static_cast<uint16_t>(record & SizeBits), type);
            break;
        case CompressType::None:
            sizes.emplace_back(static_cast<uint16_t>(FIXED_CHUNK_LENGTH), type);
            break;
        case CompressType::Compacted:
            sizes.emplace_back(0, type);
            break;
        default:
            sizes.emplace_back(0, CompressType::None);
            break;
        }
    }
    return sizes;
}

ChunkSizeKeeper::ChunkSizeKeeper(const std::vector<std::pair<uint16_t, CompressType>>& sizes)
    : _chunkNum(static_cast<uint16_t>(sizes.size()))
{
    if (sizes.size() > BUCKET_MAX_CHUNK_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunkNum[%zu]", sizes.size());
    }
    _chunkSizeMetas.reserve(sizes.size());
    _precedingEmptyCounts.reserve(sizes.size() + 1);
    uint32_t endOffset = 0;
    uint16_t emptyCount = 0;
    for (const auto& [size, type] : sizes) {
        _precedingEmptyCounts.push_back(emptyCount);
        endOffset += size;
        emptyCount += size == 0 ? 1 : 0;
        _chunkSizeMetas.emplace_back(endOffset, type);
    }
    _precedingEmptyCounts.push_back(emptyCount);
}

void ChunkSizeKeeper::_checkIndex(uint32_t ckIdx) const
{
    if (ckIdx >= _chunkNum) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk index[%u]", ckIdx);
    }
}

uint32_t ChunkSizeKeeper::getChunkOffset(uint32_t ckIdx) const
{
    return ckIdx == 0 ? 0 : _chunkSizeMetas[ckIdx - 1].first;
}

uint32_t ChunkSizeKeeper::getChunkSize(uint32_t ckIdx) const
{
    _checkIndex(ckIdx);
    return _chunkSizeMetas[ckIdx].first - getChunkOffset(ckIdx);
}

CompressType ChunkSizeKeeper::getCompressType(uint32_t ckIdx) const
{
    _checkIndex(ckIdx);
    return _chunkSizeMetas[ckIdx].second;
}

uint32_t ChunkSizeKeeper::getTotalSize() const
{
    return _chunkSizeMetas.empty() ? 0 : _chunkSizeMetas.back().first;
}

uint32_t ChunkSizeKeeper::getPrecedingCompactedChunkCount(uint32_t ckIdx) const
{
    if (ckIdx > _chunkNum) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk index[%u]", ckIdx);
    }
    return _precedingEmptyCounts[ckIdx];
}

ChunkSizeKeeper::ChunkLocators ChunkSizeKeeper::getChunkLocators(uint32_t ckIdx, uint32_t count,
                                                                 bool isAllowCompacted) const
{
    if (uint64_t{ckIdx} + count > _chunkNum) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid chunk index[%u][%u]", ckIdx, count);
    }
    ChunkLocators locators;
    locators.offset = getChunkOffset(ckIdx);
    locators.compressInfoList.reserve(count);
    for (uint32_t i = ckIdx; i < ckIdx + count; ++i) {
        const uint32_t size = _chunkSizeMetas[i].first - getChunkOffset(i);
        if (size == 0 && !isAllowCompacted) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "reading compacted chunk [%u]", ckIdx);
        }
        locators.compressInfoList.push_back({_chunkSizeMetas[i].second, static_cast<uint16_t>(size)});
        locators.length += size;
    }
    return locators;
}

} // namespace DedupEngine
