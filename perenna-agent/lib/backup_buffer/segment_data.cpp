#include "zelmdedup-agent/backup_buffer/segment_data.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace DedupAgent {

SegmentDataFile::SegmentDataFile(uint64_t offset, uint64_t lseekOffset, uint64_t length, uint32_t crc)
    : _offset(offset), _lseekOffset(lseekOffset), _length(length), _crc(crc)
{}

uint64_t SegmentDataFile::load(const orvik::Path& path, char* buf, uint64_t len) const
{
    if (len != _length) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "len[%zu] != _length[%lu] please provide same size buffer",
                    static_cast<size_t>(len), static_cast<unsigned long>(_length));
    }
    const orvik::ScopedFd fd(path, O_RDONLY);
    const size_t got = fd.pread(buf, len, _lseekOffset);
    if (got != len) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "unexpected read ret[%zu] len[%zu] _lseekOffset[%lu] path[%s] pathSize[%lu]", got,
                    static_cast<size_t>(len), static_cast<unsigned long>(_lseekOffset), path.c_str(),
                    static_cast<unsigned long>(fd.getSize()));
    }
    const uint32_t crc = orvik::crc32(0, buf, len);
    if (crc != _crc) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "crc32 check failed _crc[%u] crc[%u]", _crc, crc);
    }
    return len;
}

SegmentData::SegmentData(uint64_t offset, size_t size, DataSrcType srcType)
    : _offset(offset), _bufSize(size), _data(std::make_unique<char[]>(size)), _srcType(srcType)
{}

std::unique_ptr<SegmentDataFile> SegmentData::dump(const orvik::Path& /*path*/, uint64_t /*lseekOffset*/) const
{
    ORVIK_THROW(orvik::exception::Exception, "[bug] not implemented");
}

void SegmentData::reset(uint64_t off, size_t size)
{
    _offset = off;
    if (size != _bufSize) {
        _data = std::make_unique<char[]>(size);
        _bufSize = size;
    }
    _invals.clear();
}

uint64_t SegmentData::check_vaild(uint64_t start, size_t size, uint64_t expectStart, size_t expectSize)
{
    if (start < expectStart) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "[bug] start[%lu] should > expectStart[%lu] size[%zu] expectSize[%zu]",
                    static_cast<unsigned long>(start), static_cast<unsigned long>(expectStart), size, expectSize);
    }
    // Compared as distances so that no sum can wrap.
    if (start - expectStart > expectSize || size > expectSize - (start - expectStart)) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "[bug] over size start[%lu] expectStart[%lu] size[%zu] expectSize[%zu]",
                    static_cast<unsigned long>(start), static_cast<unsigned long>(expectStart), size, expectSize);
    }
    return start + size;
}

std::map<uint64_t, uint64_t>::iterator SegmentData::firstOverlap(uint64_t off, uint64_t end)
{
    auto it = _invals.lower_bound(off);
    if (it != _invals.begin() && std::prev(it)->second > off) {
        return std::prev(it);
    }
    return it != _invals.end() && it->first < end ? it : _invals.end();
}

void SegmentData::write(uint64_t off, const char* buf, size_t len)
{
    const uint64_t end = check_vaild(off, len, _offset, _bufSize);
    if (len == 0) {
        return;
    }
    uint64_t start = off;
    uint64_t newEnd = end;
    auto first = firstOverlap(off, end);
    auto last = first;
    while (last != _invals.end() && last->first < end) {
        start = std::min(start, last->first);
        newEnd = std::max(newEnd, last->second);
        ++last;
    }
    std::memcpy(_data.get() + (off - _offset), buf, len);
    _invals.erase(first, last);
    _invals[start] = newEnd;
}

DataRangeList SegmentData::_fillup(uint64_t off, size_t len, const ReadCB& cb)
{
    const uint64_t end = check_vaild(off, len, _offset, _bufSize);
    if (len == 0) {
        return {};
    }
    const auto first = firstOverlap(off, end);
    if (first == _invals.end()) {
        auto [delivered, ranges] = cb(off, _data.get() + (off - _offset), len);
        if (delivered != len) {
            ORVIK_THROW(orvik::exception::Exception, "unexpected read ret[%zu] len[%zu]",
                        static_cast<size_t>(delivered), len);
        }
        _invals[off] = off + delivered;
        return std::move(ranges);
    }

    DataRangeList answer;
    const auto readGap = [&](uint64_t from, uint64_t to) {
        if (from >= to) {
            return;
        }
        auto [delivered, ranges] = cb(from, _data.get() + (from - _offset), to - from);
        if (delivered != to - from) {
            ORVIK_THROW(orvik::exception::Exception, "unexpected read size[%zu] expect[%lu]",
                        static_cast<size_t>(delivered), static_cast<unsigned long>(to - from));
        }
        answer.splice(answer.end(), ranges);
    };
    const uint64_t spanStart = std::min(off, first->first);
    uint64_t spanEnd = end;
    uint64_t cursor = spanStart;
    auto last = first;
    for (; last != _invals.end() && last->first < end; ++last) {
        readGap(cursor, last->first);
        answer.push_back({last->first, last->second - last->first, _srcType});
        cursor = last->second;
        spanEnd = std::max(spanEnd, last->second);
    }
    readGap(cursor, spanEnd);
    _invals.erase(first, last);
    _invals[spanStart] = spanEnd;
    return answer;
}

ReadMeta SegmentData::read(uint64_t off, char* buf, size_t len, const ReadCB& cb)
{
    DataRangeList ranges = _fillup(off, len, cb);
    std::memcpy(buf, _data.get() + (off - _offset), len);
    return {len, std::move(ranges)};
}

void SegmentData::fillup(const ReadCB& cb)
{
    _fillup(_offset, _bufSize, cb);
}

std::unique_ptr<SegmentDataFile> WriteSegmentData::dump(const orvik::Path& path, uint64_t lseekOffset) const
{
    auto file =
        std::make_unique<SegmentDataFile>(_offset, lseekOffset, _bufSize, orvik::crc32(0, _data.get(), _bufSize));
    const orvik::ScopedFd fd(path, O_WRONLY);
    const uint64_t fileSize = fd.getSize();
    if (fileSize < lseekOffset) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "lseekOffset[%lu] > fileSize[%zu]",
                    static_cast<unsigned long>(lseekOffset), static_cast<size_t>(fileSize));
    }
    fd.lseek(static_cast<int64_t>(lseekOffset), SEEK_SET);
    fd.write(_data.get(), _bufSize);
    return file;
}

std::unique_ptr<SegmentData> SegmentDataFactory::createWriteSegmentData(uint64_t offset, size_t size,
                                                                        DataSrcType srcType)
{
    return std::make_unique<WriteSegmentData>(offset, size, srcType);
}

std::unique_ptr<SegmentData> SegmentDataFactory::createReadSegmentData(uint64_t /*offset*/, size_t /*size*/)
{
    return nullptr;
}

} // namespace DedupAgent
