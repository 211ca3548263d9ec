#include "zelmdedup-agent/backup_buffer/range_buffer.h"

#include <algorithm>

#include "orvik/exception/throw.h"

namespace DedupAgent {
namespace {

constexpr size_t FullAbove = RangeBufferSegments - 1;

[[noreturn]] void throwPopFromEmpty()
{
    ORVIK_THROW(orvik::exception::InvalidArgument,
                "[bug] pop from empty range buffer, usage[%zu] RANGE_BUFFER_SIZE[%zu]", size_t{0}, RANGE_BUFFER_SIZE);
}

} // namespace

SegmentData* BeginModel::get(uint64_t off)
{
    const auto found = _off2SegData.find(off);
    return found == _off2SegData.end() ? nullptr : found->second.get();
}

SegmentData* BeginModel::set(uint64_t off, std::unique_ptr<SegmentData> seg)
{
    if (!seg) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "[bug] pSegData is null, off[%lu], _off2SegData.size()[%zu] RANGE_BUFFER_SIZE[%zu]",
                    static_cast<unsigned long>(off), _off2SegData.size(), RANGE_BUFFER_SIZE);
    }
    if (_off2SegData.size() > FullAbove) {
        ORVIK_THROW(orvik::exception::Exception,
                    "[bug] write buffer full, off[%lu] _off2SegData.size()[%zu] RANGE_BUFFER_SIZE[%zu]",
                    static_cast<unsigned long>(off), _off2SegData.size(), RANGE_BUFFER_SIZE);
    }
    const auto [it, added] = _off2SegData.emplace(off, std::move(seg));
    if (!added) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "[bug] off[%lu] already exist in range buffer",
                    static_cast<unsigned long>(off));
    }
    return it->second.get();
}

std::unique_ptr<SegmentData> BeginModel::pop()
{
    if (_off2SegData.empty()) {
        throwPopFromEmpty();
    }
    auto seg = std::move(_off2SegData.begin()->second);
    _off2SegData.erase(_off2SegData.begin());
    return seg;
}

SegmentData* LRUModel::get(uint64_t off)
{
    auto* found = _lru.get(off);
    return found == nullptr ? nullptr : found->get();
}

SegmentData* LRUModel::set(uint64_t off, std::unique_ptr<SegmentData> seg)
{
    if (!seg) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "[bug] pSegData is null, off[%lu], _lru.size()[%zu] RANGE_BUFFER_SIZE[%zu]",
                    static_cast<unsigned long>(off), _lru.size(), RANGE_BUFFER_SIZE);
    }
    if (_lru.size() > FullAbove) {
        ORVIK_THROW(orvik::exception::Exception,
                    "[bug] write buffer full, SEGDATA_SIZE[%zu] _lru.size()[%zu] RANGE_BUFFER_SIZE[%zu]", SEGDATA_SIZE,
                    _lru.size(), RANGE_BUFFER_SIZE);
    }
    return _lru.set(off, std::move(seg))->get();
}

std::unique_ptr<SegmentData> LRUModel::pop()
{
    if (_lru.size() == 0) {
        throwPopFromEmpty();
    }
    auto eldest = _lru.begin();
    const uint64_t off = eldest->first;
    auto seg = std::move(eldest->second);
    _lru.erase(off);
    return seg;
}

RangeBuffer::RangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeHolder, SegmentCB cbPop, SegmentCB cbInit,
                         ReadCB cbRead, Pop policy)
    : _cbPop(std::move(cbPop)), _cbInit(std::move(cbInit)), _cbRead(std::move(cbRead)),
      _pPlaceHolder(std::move(placeHolder)), _policy(policy)
{
    switch (policy) {
    case BEGIN:
        _pModel = std::make_unique<BeginModel>();
        break;
    case LRU:
        _pModel = std::make_unique<LRUModel>();
        break;
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "[bug] invalid pop policy[%d]", static_cast<int>(policy));
    }
}

void RangeBuffer::forEachPiece(uint64_t off, size_t len,
                               const std::function<void(uint64_t segStart, uint64_t from, uint64_t to)>& piece)
{
    const uint64_t end = off + len;
    for (uint64_t s = alignment_to_segdata_start(off); s < end; s += SEGDATA_SIZE) {
        const uint64_t from = std::max(s, off);
        piece(s, from, std::min(alignment_to_segdata_end(from), end));
    }
}

std::unique_ptr<SegmentData> RangeBuffer::popSegment()
{
    auto seg = _pModel->pop();
    if (_cbPop) {
        seg->fillup(_cbRead);
        _cbPop(*seg);
    }
    return seg;
}

void RangeBuffer::write(uint64_t off, const char* buf, size_t len)
{
    if (_policy == BEGIN && off < _currentOff) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "[bug] write before currentOff[%lu] off[%lu]",
                    static_cast<unsigned long>(_currentOff), static_cast<unsigned long>(off));
    }
    forEachPiece(off, len, [&](uint64_t segStart, uint64_t from, uint64_t to) {
        SegmentData* seg = _pModel->get(segStart);
        if (seg == nullptr) {
            std::unique_ptr<SegmentData> fresh;
            if (_pModel->size() > FullAbove) {
                // The evicted segment's buffer is reused for the new one.
                fresh = popSegment();
                fresh->reset(segStart, SEGDATA_SIZE);
            } else {
                fresh = SegmentDataFactory::createWriteSegmentData(segStart, SEGDATA_SIZE,
                                                                   _policy == BEGIN ? DataSrcType::FirstWriteBuffer
                                                                                    : DataSrcType::SecondWriteBuffer);
            }
            if (_cbInit) {
                _cbInit(*fresh);
            }
            seg = _pModel->set(segStart, std::move(fresh));
            if (_policy == BEGIN && _pModel->size() == RangeBufferSegments) {
                // Nothing below the lowest buffered segment can be taken any more.
                auto lowest = _pModel->pop();
                _currentOff = lowest->getOff();
                _pModel->set(_currentOff, std::move(lowest));
            }
        }
        seg->write(from, buf, to - from);
        buf += to - from;
    });
}

ReadMeta RangeBuffer::read(uint64_t off, char* buf, size_t len)
{
    if (_policy == BEGIN && off < _currentOff) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "[bug] read before currentOff[%lu] off[%lu]",
                    static_cast<unsigned long>(_currentOff), static_cast<unsigned long>(off));
    }
    DataRangeList answer;
    forEachPiece(off, len, [&](uint64_t segStart, uint64_t from, uint64_t to) {
        DataRangeList ranges;
        if (SegmentData* seg = _pModel->get(segStart); seg != nullptr) {
            ranges = seg->read(from, buf, to - from, _cbRead).second;
        } else {
            uint64_t delivered = 0;
            std::tie(delivered, ranges) = _cbRead(from, buf, to - from);
            // Bytes never delivered must not be answered as read.
            if (delivered != to - from) {
                ORVIK_THROW(orvik::exception::Exception, "unexpected read size[%zu] expect[%lu]",
                            static_cast<size_t>(delivered), static_cast<unsigned long>(to - from));
            }
        }
        answer.splice(answer.end(), ranges);
        buf += to - from;
    });
    return {len, std::move(answer)};
}

void RangeBuffer::dump()
{
    while (_pModel->size() > 0) {
        _currentOff = popSegment()->getOff() + SEGDATA_SIZE;
    }
}

} // namespace DedupAgent
