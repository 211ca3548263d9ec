// The reference-count table of a group: one counter per 32-chunk extent of its 1024 buckets, in
// 64 segments of 16 buckets whose counters are 1 to 4 bytes wide, plus a bitmap of bad buckets.
//
//   0     64-byte header: magic "bRfC", version 0.1, data CRC at 8, 2-bit width codes at 12,
//         bitmap CRC at 28
//   64    128-byte bad-bucket bitmap (version 0.1)
//   4096  the counters, segment 0 first, big-endian
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/bucket_compact.h"
#include "zelmdedup-engine/repository/index_header.h"
#include "zelmdedup-engine/util/extent_set.h"
#include "zelmdedup-engine/util/struct.h"

namespace orvik {
class ScopedFd;
}

namespace DedupEngine {

inline constexpr const char* REF_TABLE_SUFFIX = ".ref";
inline constexpr MagicType REF_TABLE_MAGIC = makeMagic("bRfC");

// Signed count changes per extent address, applied in ascending order.
using ExtentRefChange = std::map<uint64_t, int64_t>;

orvik::Path getRefTablePath(const orvik::Path& indexPoolPath, const GroupID& gid);
// The same, after creating the missing parent directories.
orvik::Path prepareRefTablePath(const orvik::Path& indexPoolPath, const GroupID& gid);
// `size` bytes, big-endian; a count too large for 1 to 3 bytes is refused before writing.
void set_ref_to_buf(char* buf, uint32_t refCount, size_t size);

class ExtentRefTableVersion : public FileVersionTemplate<0, 1> {};

class ExtentRefTableHeader : public IndexHeader {
public:
    static constexpr uint16_t MAJOR = 0;
    static constexpr uint16_t MINOR = 1;
    static constexpr size_t OFF_REC_CRC = 8;
    static constexpr size_t OFF_EXTENT_SEGMENT_SIZE_ARR = 12;
    static constexpr size_t OFF_BAD_BUCKET_BITMAP_CRC = 28;
    static constexpr size_t OFF_AVAILABLE = 32;
    static constexpr size_t OFF_BAD_BUCKET_BITMAP = 64;
    static constexpr size_t BAD_BUCKET_BITMAP_BYTE_NUM = 128;
    static constexpr size_t OFF_REF_DATA = 4096;
    static constexpr uint32_t EXTENT_SEGMENT_NUM_SHIFT = 6;
    static constexpr uint32_t EXTENT_SEGMENT_SIZE_SHIFT = 12;
    static constexpr uint32_t EXTENT_SEGMENT_SIZE_BIT = 2;
    static constexpr uint32_t EXTENT_SEGMENT_BCK_NUM = 16;
    static constexpr size_t SEGMENT_NUM = size_t{1} << EXTENT_SEGMENT_NUM_SHIFT;
    static constexpr size_t SEGMENT_COUNTER_NUM = size_t{1} << EXTENT_SEGMENT_SIZE_SHIFT;
    static constexpr uint32_t MAX_REF_SIZE = 4;
    // The largest data length: every segment 4 bytes wide.
    static constexpr size_t MAX_DATA_LENG = SEGMENT_NUM * SEGMENT_COUNTER_NUM * MAX_REF_SIZE;

    // A new table: version 0.1, clear bitmap, every width 1.
    ExtentRefTableHeader();
    // Loads and checks the header and bitmap of an open table file.
    ExtentRefTableHeader(const orvik::ScopedFd& fd, OpenAction action);

    const char* output() override;

    uint32_t getRefCrc() const { return _getField<uint32_t>(OFF_REC_CRC); }
    void setRefCrc(uint32_t crc) { _setField(OFF_REC_CRC, crc); }
    uint32_t getBadBucketBitmapCrc() const { return _getField<uint32_t>(OFF_BAD_BUCKET_BITMAP_CRC); }
    void setBadBucketBitmapCrc(uint32_t crc) { _setField(OFF_BAD_BUCKET_BITMAP_CRC, crc); }

    uint32_t getDataLeng() const { return uint32_t{_refSizeAccArr[SEGMENT_NUM - 1]} * SEGMENT_COUNTER_NUM; }
    // (offset inside the data, width) of an extent's counter.
    std::pair<uint32_t, uint8_t> getRefOffAndSize(uint64_t ext) const;
    uint32_t getSegStart(uint64_t ext) const;
    uint8_t getRefSize(uint64_t ext) const;
    void setRefSize(uint64_t ext, uint32_t size);

    bool hasBadBucketBitmap() const { return _hasBadBucketBitmap; }
    size_t getBadBucketBitmapSize() const { return BAD_BUCKET_BITMAP_BYTE_NUM; }
    const char* getBadBucketBitmap() const { return _badBucketBitmap.data(); }
    void setBadBucket(uint64_t addrID);
    bool isBadBucket(uint64_t addrID) const;

private:
    static size_t _segment(uint64_t ext);

    // Entry s: the widths of segments 0..s added up.
    std::array<uint16_t, SEGMENT_NUM> _refSizeAccArr{};
    bool _hasBadBucketBitmap = true;
    std::array<char, BAD_BUCKET_BITMAP_BYTE_NUM> _badBucketBitmap{};
};

// One table loaded for an update that is written once under a write pool.
class ExtentRefTableWrite {
public:
    // An empty `indexPoolPath`, or a missing file, starts a new table.
    ExtentRefTableWrite(const orvik::Path& indexPoolPath, const GroupID& gid);
    ~ExtentRefTableWrite();
    ExtentRefTableWrite(const ExtentRefTableWrite&) = delete;
    ExtentRefTableWrite& operator=(const ExtentRefTableWrite&) = delete;

    void setBadBucket(uint64_t addrID);
    // Applies the changes in memory and returns the extents whose count is now 0.
    ExtentSet addCount(const ExtentRefChange& newRefCount);
    // Writes the table to `path` (created exclusively with `blWriteExcl`, else truncated).
    void writeTo(const orvik::Path& path, bool blWriteExcl);
    // addCount, then the table written under the write pool.
    ExtentSet addCountAndFlush(const ExtentRefChange& newRefCount, const orvik::Path& indexPoolWritePath,
                               bool blWriteExcl);
    const GroupID& getRefID() const { return _refID; }

private:
    void _expandTable(uint64_t ext, size_t oldSize, size_t newSize);
    void _checkTable() const;

    const GroupID _refID;
    std::unique_ptr<char[]> _pTab;
    std::unique_ptr<ExtentRefTableHeader> _pHeader;
};

class ExtentRefTableRead {
public:
    // A missing file reads as an all-zero table.
    ExtentRefTableRead(const orvik::Path& indexPoolPath, const GroupID& gid);

    uint32_t getCount(uint64_t ext) const;
    BukExtentSet getBucketExtentSet(uint64_t addrID) const;
    bool hasBucket(uint64_t addrID) const;
    bool isBadBucket(uint64_t addrID) const;
    bool empty() const;
    const GroupID& getRefID() const { return _refID; }

private:
    void _checkGroup(uint64_t addrID) const;

    const GroupID _refID;
    std::unique_ptr<char[]> _pTab;
    std::unique_ptr<ExtentRefTableHeader> _pHeader;
};

} // namespace DedupEngine
