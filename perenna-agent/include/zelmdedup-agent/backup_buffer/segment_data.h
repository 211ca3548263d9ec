// A fixed window of a file's bytes held in memory with the ranges of it that hold valid data;
// missing bytes come through a read callback. Write segments can be spilled to a file and loaded back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <utility>

#include "orvik/path.h"

namespace DedupAgent {

enum class DataSrcType : int {
    None = 0,
    FirstWriteBuffer = 1,
    SecondWriteBuffer = 2,
    ReadCache = 3,
    DedupFileLastVersion = 4,
    DedupFileBackupComposition = 5,
    DedupFileBackupTemp = 6,
};

// Where the bytes [offset, offset + len) of a file came from.
struct DataRange {
    uint64_t offset = 0;
    uint64_t len = 0;
    DataSrcType srcType = DataSrcType::None;

    bool operator==(const DataRange& other) const = default;
};

using DataRangeList = std::list<DataRange>;
// (bytes delivered, their sources)
using ReadMeta = std::pair<uint64_t, DataRangeList>;
// Fills `len` bytes of the file from `offset` into the buffer.
using ReadCB = std::function<ReadMeta(uint64_t offset, char* buf, uint64_t len)>;

// Where one dumped segment lies in its spill file, and the CRC-32 of its bytes.
class SegmentDataFile {
public:
    SegmentDataFile(uint64_t offset, uint64_t lseekOffset, uint64_t length, uint32_t crc);
    virtual ~SegmentDataFile() = default;
    // Reads the bytes back into `buf`, which must be exactly as long as the dumped segment.
    virtual uint64_t load(const orvik::Path& path, char* buf, uint64_t len) const;

    uint64_t getOff() const { return _offset; }
    uint64_t getLseekOffset() const { return _lseekOffset; }
    uint64_t getLength() const { return _length; }
    uint32_t getCrc() const { return _crc; }

private:
    uint64_t _offset;
    uint64_t _lseekOffset;
    uint64_t _length;
    uint32_t _crc;
};

class SegmentData {
public:
    SegmentData(uint64_t offset, size_t size, DataSrcType srcType);
    virtual ~SegmentData() = default;
    SegmentData(const SegmentData&) = delete;
    SegmentData& operator=(const SegmentData&) = delete;

    // Only write segments can be spilled.
    virtual std::unique_ptr<SegmentDataFile> dump(const orvik::Path& path, uint64_t lseekOffset) const;

    // Re-targets the segment; the buffer is kept when the size is the same. No byte stays valid.
    void reset(uint64_t off, size_t size);
    uint64_t getOff() const { return _offset; }
    size_t getSize() const { return _bufSize; }
    const char* getData() const { return _data.get(); }
    DataSrcType getSrcType() const { return _srcType; }
    // Valid ranges: start -> end (exclusive), absolute offsets.
    const std::map<uint64_t, uint64_t>& getValidRanges() const { return _invals; }

    void write(uint64_t off, const char* buf, size_t len);
    // Fills what is missing of [off, off + len) through `cb` and copies it out. The list names every
    // touched range whole, so it may reach beyond the asked range.
    ReadMeta read(uint64_t off, char* buf, size_t len, const ReadCB& cb);
    // Makes the whole segment valid.
    void fillup(const ReadCB& cb);

    // The end of [start, start + size) when it lies inside [expectStart, expectStart + expectSize).
    static uint64_t check_vaild(uint64_t start, size_t size, uint64_t expectStart, size_t expectSize);

protected:
    DataRangeList _fillup(uint64_t off, size_t len, const ReadCB& cb);
    // The first valid range that overlaps [off, end), or the end of the map.
    std::map<uint64_t, uint64_t>::iterator firstOverlap(uint64_t off, uint64_t end);

    uint64_t _offset;
    size_t _bufSize;
    std::unique_ptr<char[]> _data;
    std::map<uint64_t, uint64_t> _invals;
    const DataSrcType _srcType;
};

class WriteSegmentData : public SegmentData {
public:
    using SegmentData::SegmentData;
    // Writes the whole buffer at `lseekOffset` of an existing spill file.
    std::unique_ptr<SegmentDataFile> dump(const orvik::Path& path, uint64_t lseekOffset) const override;
};

struct SegmentDataFactory {
    static std::unique_ptr<SegmentData> createWriteSegmentData(uint64_t offset, size_t size, DataSrcType srcType);
    // There is no read segment type: always empty.
    static std::unique_ptr<SegmentData> createReadSegmentData(uint64_t offset, size_t size);
};

} // namespace DedupAgent
