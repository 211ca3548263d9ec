#include "zelmdedup-engine/repository/bucket_refcount.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/repository/bucket_meta_io.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

using Header = ExtentRefTableHeader;

constexpr uint64_t BUCKET_ID_FILTER = (uint64_t{1} << BUCKET_ID_BIT_NUM) - 1;

uint64_t addrOfExtent(uint64_t ext)
{
    return ext >> ChunkAddress::CHUNK_BIT_NUM;
}

uint32_t readCount(const char* counter, uint8_t size)
{
    uint32_t count = 0;
    for (uint8_t i = 0; i < size; ++i) {
        count = count << 8 | static_cast<uint8_t>(counter[i]);
    }
    return count;
}

uint8_t bytesNeeded(uint64_t count)
{
    return count <= 0xFF ? 1 : count <= 0xFFFF ? 2 : count <= 0xFFFFFF ? 3 : 4;
}

// The table of `gid` from `indexPoolPath` into `buffer`; FileNotExist when there is none.
std::unique_ptr<Header> loadTable(const orvik::Path& indexPoolPath, const GroupID& gid, OpenAction action, char* buffer)
{
    const orvik::Path path = getRefTablePath(indexPoolPath, gid);
    const orvik::ScopedFd fd(path, O_RDONLY | O_CLOEXEC);
    auto header = std::make_unique<Header>(fd, action);
    const uint32_t dataLeng = header->getDataLeng();
    // A short file fails here, before its CRC is looked at.
    fd.securePread(buffer, dataLeng, Header::OFF_REF_DATA);
    if (orvik::crc32(0, buffer, dataLeng) != header->getRefCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid ref table crc[%s]", path.c_str());
    }
    return header;
}

std::unique_ptr<char[]> zeroTable()
{
    return std::make_unique<char[]>(Header::MAX_DATA_LENG);
}

} // namespace

orvik::Path getRefTablePath(const orvik::Path& indexPoolPath, const GroupID& gid)
{
    return orvik::Path(indexPoolPath).join(gid.getRelPath().concat(REF_TABLE_SUFFIX));
}

orvik::Path prepareRefTablePath(const orvik::Path& indexPoolPath, const GroupID& gid)
{
    return orvik::prepareDir(indexPoolPath, gid.getRelPath().concat(REF_TABLE_SUFFIX));
}

void set_ref_to_buf(char* buf, uint32_t refCount, size_t size)
{
    if (size <= 3 && uint64_t{refCount} >= (uint64_t{1} << (8 * size))) {
        ORVIK_THROW(engine_error::DedupException, "refCount[%u] > size [%zu]", refCount, size);
    }
    for (size_t i = size; i-- > 0;) {
        buf[i] = static_cast<char>(refCount & 0xFF);
        refCount >>= 8;
    }
}

ExtentRefTableHeader::ExtentRefTableHeader() : IndexHeader(REF_TABLE_MAGIC, MAJOR, MINOR)
{
    for (size_t s = 0; s < SEGMENT_NUM; ++s) {
        _refSizeAccArr[s] = static_cast<uint16_t>(s + 1);
    }
}

ExtentRefTableHeader::ExtentRefTableHeader(const orvik::ScopedFd& fd, OpenAction action)
    : IndexHeader(fd, REF_TABLE_MAGIC, ExtentRefTableVersion(), action)
{
    if (getVer() != VersionPair{0, 0}) {
        const size_t count = fd.pread(_badBucketBitmap.data(), BAD_BUCKET_BITMAP_BYTE_NUM, OFF_BAD_BUCKET_BITMAP);
        if (count != BAD_BUCKET_BITMAP_BYTE_NUM) {
            ORVIK_THROW(orvik::exception::DataCorrupt,
                        "failed to read bad bucket bitmap[%s], bitmap_size[%zu], ret[%zu]", fd.getPath().c_str(),
                        BAD_BUCKET_BITMAP_BYTE_NUM, count);
        }
        if (orvik::crc32(0, _badBucketBitmap.data(), BAD_BUCKET_BITMAP_BYTE_NUM) != getBadBucketBitmapCrc()) {
            ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid bad bucket bitmap crc[%s]", fd.getPath().c_str());
        }
    } else {
        _hasBadBucketBitmap = false;
    }
    uint16_t acc = 0;
    for (size_t s = 0; s < SEGMENT_NUM; ++s) {
        const auto codes = static_cast<uint8_t>(*get(OFF_EXTENT_SEGMENT_SIZE_ARR + s / 4));
        acc = static_cast<uint16_t>(acc + ((codes >> (EXTENT_SEGMENT_SIZE_BIT * (s % 4))) & 3) + 1);
        _refSizeAccArr[s] = acc;
    }
}

const char* ExtentRefTableHeader::output()
{
    char codes[SEGMENT_NUM / 4] = {};
    for (size_t s = 0; s < SEGMENT_NUM; ++s) {
        const uint16_t prev = s == 0 ? 0 : _refSizeAccArr[s - 1];
        const auto code = static_cast<uint8_t>((_refSizeAccArr[s] - prev - 1) & 3);
        codes[s / 4] = static_cast<char>(codes[s / 4] | code << (EXTENT_SEGMENT_SIZE_BIT * (s % 4)));
    }
    set(OFF_EXTENT_SEGMENT_SIZE_ARR, codes, sizeof(codes));
    return IndexHeader::output();
}

size_t ExtentRefTableHeader::_segment(uint64_t ext)
{
    return static_cast<size_t>((addrOfExtent(ext) % GROUP_BUCKET_NUM) / EXTENT_SEGMENT_BCK_NUM);
}

uint32_t ExtentRefTableHeader::getSegStart(uint64_t ext) const
{
    const size_t s = _segment(ext);
    return s == 0 ? 0 : uint32_t{_refSizeAccArr[s - 1]} * SEGMENT_COUNTER_NUM;
}

uint8_t ExtentRefTableHeader::getRefSize(uint64_t ext) const
{
    const size_t s = _segment(ext);
    return static_cast<uint8_t>(s == 0 ? _refSizeAccArr[0] : _refSizeAccArr[s] - _refSizeAccArr[s - 1]);
}

std::pair<uint32_t, uint8_t> ExtentRefTableHeader::getRefOffAndSize(uint64_t ext) const
{
    const uint32_t etIdx = static_cast<uint32_t>(ext & ChunkAddress::CHUNK_IDX_FILTER);
    if (etIdx >= EXTENT_UNIT_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid extent index[%u]", etIdx);
    }
    const uint64_t bucketIdx = addrOfExtent(ext) % EXTENT_SEGMENT_BCK_NUM;
    const uint32_t counterIdx = static_cast<uint32_t>(bucketIdx * EXTENT_UNIT_NUM) + etIdx;
    const uint8_t size = getRefSize(ext);
    return {getSegStart(ext) + size * counterIdx, size};
}

void ExtentRefTableHeader::setRefSize(uint64_t ext, uint32_t size)
{
    if (size < 1 || size > MAX_REF_SIZE) {
        ORVIK_THROW(engine_error::DedupException, "size should between [1-%llu] you give [%u]",
                    static_cast<unsigned long long>(MAX_REF_SIZE), size);
    }
    const size_t s = _segment(ext);
    const int delta = static_cast<int>(size) - getRefSize(ext);
    for (size_t i = s; i < SEGMENT_NUM; ++i) {
        _refSizeAccArr[i] = static_cast<uint16_t>(_refSizeAccArr[i] + delta);
    }
}

void ExtentRefTableHeader::setBadBucket(uint64_t addrID)
{
    if (!_hasBadBucketBitmap) {
        const auto [major, minor] = getVer();
        ORVIK_THROW(engine_error::NotSupportOlderVersion, "Bad bucket bitmap is not supported in version [%u.%u]",
                    unsigned{major}, unsigned{minor});
    }
    const uint64_t b = addrID % GROUP_BUCKET_NUM;
    _badBucketBitmap[b / 8] = static_cast<char>(_badBucketBitmap[b / 8] | 1 << (b % 8));
}

bool ExtentRefTableHeader::isBadBucket(uint64_t addrID) const
{
    const uint64_t b = addrID % GROUP_BUCKET_NUM;
    return _hasBadBucketBitmap && (_badBucketBitmap[b / 8] >> (b % 8) & 1) != 0;
}

ExtentRefTableWrite::ExtentRefTableWrite(const orvik::Path& indexPoolPath, const GroupID& gid)
    : _refID(gid), _pTab(zeroTable())
{
    if (!indexPoolPath.empty()) {
        try {
            _pHeader = loadTable(indexPoolPath, gid, OpenAction::Control, _pTab.get());
        } catch (const orvik::exception::FileNotExist&) {
        }
    }
    if (!_pHeader) {
        _pHeader = std::make_unique<Header>();
    }
}

ExtentRefTableWrite::~ExtentRefTableWrite()
{
    if (_pTab) {
        ORVIK_LOG_WARNING("destruct RefTable without flush to disk[%lu]", _refID.getAddrID());
    }
}

void ExtentRefTableWrite::_checkTable() const
{
    if (!_pTab) {
        ORVIK_THROW(engine_error::DedupException, "_pTab is null maybe double flush?");
    }
}

void ExtentRefTableWrite::setBadBucket(uint64_t addrID)
{
    _pHeader->setBadBucket(addrID);
}

void ExtentRefTableWrite::_expandTable(uint64_t ext, size_t oldSize, size_t newSize)
{
    if (newSize == oldSize) {
        ORVIK_THROW(engine_error::DedupException, "try to expand table but size don't change [%zu]", newSize);
    }
    if (newSize > Header::MAX_REF_SIZE) {
        ORVIK_THROW(engine_error::DedupException, "invalid size [%zu]", newSize);
    }
    _checkTable();
    const uint32_t segStart = _pHeader->getSegStart(ext);
    std::vector<uint32_t> counts(Header::SEGMENT_COUNTER_NUM);
    for (size_t i = 0; i < counts.size(); ++i) {
        counts[i] = readCount(_pTab.get() + segStart + i * oldSize, static_cast<uint8_t>(oldSize));
    }
    const uint32_t remainSrc = segStart + static_cast<uint32_t>(oldSize * Header::SEGMENT_COUNTER_NUM);
    const uint32_t remainDst = segStart + static_cast<uint32_t>(newSize * Header::SEGMENT_COUNTER_NUM);
    if (remainSrc > Header::MAX_DATA_LENG || remainDst > Header::MAX_DATA_LENG) {
        ORVIK_THROW(engine_error::DedupException, "Bug, remainSrc[%u] or remainDst[%u] overflow tabsize[%zu]",
                    remainSrc, remainDst, Header::MAX_DATA_LENG);
    }
    const uint32_t dataLeng = _pHeader->getDataLeng();
    // What follows the segment must still fit behind its new end.
    if (dataLeng - remainSrc > Header::MAX_DATA_LENG - remainDst) {
        ORVIK_THROW(engine_error::DedupException, "Bug, remainSrc[%u] or remainDst[%u] overflow tabsize[%zu]",
                    remainSrc, remainDst, Header::MAX_DATA_LENG);
    }
    std::memmove(_pTab.get() + remainDst, _pTab.get() + remainSrc, dataLeng - remainSrc);
    _pHeader->setRefSize(ext, static_cast<uint32_t>(newSize));
    for (size_t i = 0; i < counts.size(); ++i) {
        set_ref_to_buf(_pTab.get() + segStart + i * newSize, counts[i], newSize);
    }
}

ExtentSet ExtentRefTableWrite::addCount(const ExtentRefChange& newRefCount)
{
    _checkTable();
    ExtentSet zeroSet;
    for (const auto& [ext, delta] : newRefCount) {
        if (GroupID(addrOfExtent(ext)) != _refID) {
            ORVIK_THROW(engine_error::DedupException, "Wrong extent ref id[%lu], addrID[%lu]", _refID.getAddrID(),
                        addrOfExtent(ext));
        }
        auto [offset, size] = _pHeader->getRefOffAndSize(ext);
        const int64_t count = int64_t{readCount(_pTab.get() + offset, size)} + delta;
        const uint64_t bucketID = addrOfExtent(ext) & BUCKET_ID_FILTER;
        const auto etIdx = static_cast<unsigned>(ext & ChunkAddress::CHUNK_IDX_FILTER);
        if (count > int64_t{UINT32_MAX}) {
            ORVIK_THROW(engine_error::DedupException,
                        "ref-count is more than UINT32_MAX, bucketID: [%lu], extentIndex: [%u]", bucketID, etIdx);
        }
        if (delta < 0 && count < 0) {
            ORVIK_THROW(engine_error::DedupException,
                        "ref-count should not become below 0, bucketID: [%lu], extentIndex: [%u]", bucketID, etIdx);
        }
        if (count == 0) {
            zeroSet.set(ExtentAddress(ext), true);
        }
        const uint8_t needed = bytesNeeded(static_cast<uint64_t>(count));
        if (needed > size) {
            _expandTable(ext, size, needed);
            std::tie(offset, size) = _pHeader->getRefOffAndSize(ext);
        }
        set_ref_to_buf(_pTab.get() + offset, static_cast<uint32_t>(count), size);
    }
    return zeroSet;
}

void ExtentRefTableWrite::writeTo(const orvik::Path& path, bool blWriteExcl)
{
    _checkTable();
    const uint32_t dataLeng = _pHeader->getDataLeng();
    _pHeader->setRefCrc(orvik::crc32(0, _pTab.get(), dataLeng));
    if (_pHeader->hasBadBucketBitmap()) {
        _pHeader->setBadBucketBitmapCrc(
            orvik::crc32(0, _pHeader->getBadBucketBitmap(), _pHeader->getBadBucketBitmapSize()));
    }
    const auto fd = openIndexFile(path, O_WRONLY | O_CREAT | (blWriteExcl ? O_EXCL : O_TRUNC));
    fd->pwrite(_pHeader->output(), IndexHeader::LENGTH, 0);
    if (_pHeader->hasBadBucketBitmap()) {
        fd->pwrite(_pHeader->getBadBucketBitmap(), _pHeader->getBadBucketBitmapSize(), Header::OFF_BAD_BUCKET_BITMAP);
    }
    fd->pwrite(_pTab.get(), dataLeng, Header::OFF_REF_DATA);
    _pTab.reset();
}

ExtentSet ExtentRefTableWrite::addCountAndFlush(const ExtentRefChange& newRefCount,
                                                const orvik::Path& indexPoolWritePath, bool blWriteExcl)
{
    ExtentSet zeroSet = addCount(newRefCount);
    writeTo(prepareRefTablePath(indexPoolWritePath, _refID), blWriteExcl);
    return zeroSet;
}

ExtentRefTableRead::ExtentRefTableRead(const orvik::Path& indexPoolPath, const GroupID& gid)
    : _refID(gid), _pTab(zeroTable())
{
    try {
        _pHeader = loadTable(indexPoolPath, gid, OpenAction::Read, _pTab.get());
    } catch (const orvik::exception::FileNotExist&) {
        ORVIK_LOG_ERROR(
            "ExtentRefTableRead ctor catch FileNotExist exception for indexPoolPath [%s], groupID [%lu], ref_path[%s]",
            indexPoolPath.c_str(), gid.getAddrID(), getRefTablePath(indexPoolPath, gid).c_str());
        _pHeader = std::make_unique<Header>();
    }
}

void ExtentRefTableRead::_checkGroup(uint64_t addrID) const
{
    if (GroupID(addrID) != _refID) {
        ORVIK_THROW(engine_error::DedupException, "Wrong extent ref id[%lu], addrID[%lu]", _refID.getAddrID(), addrID);
    }
}

uint32_t ExtentRefTableRead::getCount(uint64_t ext) const
{
    _checkGroup(addrOfExtent(ext));
    const auto [offset, size] = _pHeader->getRefOffAndSize(ext);
    return readCount(_pTab.get() + offset, size);
}

BukExtentSet ExtentRefTableRead::getBucketExtentSet(uint64_t addrID) const
{
    _checkGroup(addrID);
    BukExtentSet set;
    for (uint32_t e = 0; e < EXTENT_UNIT_NUM; ++e) {
        const auto [offset, size] =
            _pHeader->getRefOffAndSize(ExtentAddress(addrID, static_cast<uint16_t>(e)).exportData());
        set.set(e, readCount(_pTab.get() + offset, size) != 0);
    }
    return set;
}

bool ExtentRefTableRead::hasBucket(uint64_t addrID) const
{
    _checkGroup(addrID);
    const auto [offset, size] = _pHeader->getRefOffAndSize(ExtentAddress(addrID, 0).exportData());
    const char* counters = _pTab.get() + offset;
    return std::any_of(counters, counters + size_t{size} * EXTENT_UNIT_NUM, [](char c) { return c != 0; });
}

bool ExtentRefTableRead::isBadBucket(uint64_t addrID) const
{
    _checkGroup(addrID);
    return _pHeader->isBadBucket(addrID);
}

bool ExtentRefTableRead::empty() const
{
    const char* table = _pTab.get();
    return std::all_of(table, table + Header::MAX_DATA_LENG, [](char c) { return c == 0; });
}

} // namespace DedupEngine
