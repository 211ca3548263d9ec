// Up to 128 MiB of one file's bytes in 4096-byte segments. Bytes no segment holds come through a
// read callback; when full, one segment is completed and handed to the pop callback to make room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "orvik/cache"
#include "zelmdedup-agent/backup_buffer/segment_data.h"

namespace DedupAgent {

inline constexpr size_t SEGDATA_SIZE = 4096;
inline constexpr size_t RANGE_BUFFER_SIZE = 134217728;
inline constexpr size_t RangeBufferSegments = RANGE_BUFFER_SIZE / SEGDATA_SIZE;

inline constexpr uint64_t alignment_to_segdata_start(uint64_t off)
{
    return off / SEGDATA_SIZE * SEGDATA_SIZE;
}

// The next segment start strictly above `off`.
inline constexpr uint64_t alignment_to_segdata_end(uint64_t off)
{
    return alignment_to_segdata_start(off + SEGDATA_SIZE);
}

// Held alive with the buffer that reads through it.
class ReadBufferPlaceHolder;

class RangeBuffer {
public:
    enum Pop { BEGIN = 0, LRU = 1 };
    using SegmentCB = std::function<void(SegmentData&)>;

    // The segment store of one eviction policy.
    class Model {
    public:
        virtual SegmentData* get(uint64_t off) = 0;
        virtual SegmentData* set(uint64_t off, std::unique_ptr<SegmentData> seg) = 0;
        virtual size_t size() const = 0;
        virtual std::unique_ptr<SegmentData> pop() = 0;
        virtual ~Model() = default;
    };

    // `cbPop` and `cbInit` may be empty.
    RangeBuffer(std::shared_ptr<ReadBufferPlaceHolder> placeHolder, SegmentCB cbPop, SegmentCB cbInit, ReadCB cbRead,
                Pop policy);

    void write(uint64_t off, const char* buf, size_t len);
    ReadMeta read(uint64_t off, char* buf, size_t len);
    // Pops every segment.
    void dump();
    uint64_t getCurrentOff() const { return _currentOff; }

private:
    // Completed and handed to the pop callback when there is one.
    std::unique_ptr<SegmentData> popSegment();
    // Piece [from, to) of the segment at segStart, for each segment that [off, off + len) touches.
    static void forEachPiece(uint64_t off, size_t len,
                             const std::function<void(uint64_t segStart, uint64_t from, uint64_t to)>& piece);

    uint64_t _currentOff = 0;
    SegmentCB _cbPop;
    SegmentCB _cbInit;
    ReadCB _cbRead;
    std::unique_ptr<Model> _pModel;
    std::shared_ptr<ReadBufferPlaceHolder> _pPlaceHolder;
    Pop _policy;
};

// Evicts the segment of the lowest offset.
class BeginModel : public RangeBuffer::Model {
public:
    SegmentData* get(uint64_t off) override;
    SegmentData* set(uint64_t off, std::unique_ptr<SegmentData> seg) override;
    size_t size() const override { return _off2SegData.size(); }
    std::unique_ptr<SegmentData> pop() override;

private:
    std::map<uint64_t, std::unique_ptr<SegmentData>> _off2SegData;
};

// Evicts the least recently used segment.
class LRUModel : public RangeBuffer::Model {
public:
    SegmentData* get(uint64_t off) override;
    SegmentData* set(uint64_t off, std::unique_ptr<SegmentData> seg) override;
    size_t size() const override { return _lru.size(); }
    std::unique_ptr<SegmentData> pop() override;

private:
    orvik::LRUCache<uint64_t, std::unique_ptr<SegmentData>, RangeBufferSegments> _lru;
};

} // namespace DedupAgent
