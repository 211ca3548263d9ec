// The sample index file "sample.index": a 64-byte header with the sample rate, the replacement
// cursor's position and the hot table count, the hot table behind it, and from byte 4096 the
// 24-byte sample records, followed by a redundancy trailer over the records.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/hot_info.h"
#include "zelmdedup-engine/repository/record_header.h"
#include "zelmdedup-engine/repository/record_iterator.h"
#include "zelmdedup-engine/repository/record_write.h"
#include "zelmdedup-engine/util/struct.h"

namespace DedupEngine {

class IoHelper;

inline constexpr MagicType SAMPLE_MAGIC = makeMagic("sMPl");

// The first 10 bytes of a fingerprint.
struct SampleKey {
    char _stKey[SAMPLE_HASH_LENGTH] = {};
};

class SampleIndexVersion : public FileVersionTemplate<0, 1> {
public:
    static constexpr uint16_t MAJOR = 0;
    static constexpr uint16_t MINOR = 1;
    static constexpr uint16_t OLD_MAJOR = 0;
    static constexpr uint16_t OLD_MINOR = 0;
    static constexpr uint16_t ADD_EXT_ID_MAJOR = 0;
    static constexpr uint16_t ADD_EXT_ID_MINOR = 1;
};

class SampleIndexHeader : public RecordHeader {
public:
    static constexpr size_t OFF_SAMPLE_RATE = 16;
    static constexpr size_t OFF_REC_OFFSET = 20;
    static constexpr size_t OFF_HOT_INFO_NUM = 24;
    static constexpr size_t OFF_HOT_INFO_CRC = 28;
    // Overlaps the low three bytes of the hot table CRC: only bit 0 (byte 32) is its own.
    static constexpr size_t OFF_STATUS = 29;
    static constexpr size_t OFF_AVAILABLE = 33;
    static constexpr uint64_t RECORD_START_OFFSET = 4096;
    static constexpr uint32_t HOT_INFO_MAX_NUM = 504;
    static constexpr uint32_t SUPPORT_EXTIDX_BIT = 1;

    SampleIndexHeader();
    SampleIndexHeader(const orvik::ScopedFd& fd, OpenAction act);
    ~SampleIndexHeader() override = default;

    size_t getRecordLength() const override { return SampleRecord::REC_LENGTH; }
    uint64_t getRecordStartOffset() const override { return RECORD_START_OFFSET; }

    uint32_t getSampleRate() const { return _getField<uint32_t>(OFF_SAMPLE_RATE); }
    uint32_t getRecOff() const { return _getField<uint32_t>(OFF_REC_OFFSET); }
    uint32_t getHotInfoNum() const { return _getField<uint32_t>(OFF_HOT_INFO_NUM); }
    uint32_t getHotInfoCrc() const { return _getField<uint32_t>(OFF_HOT_INFO_CRC); }
    bool isExtentIdxUpdated() const;
    void setSampleRate(uint32_t rate) { _setField(OFF_SAMPLE_RATE, rate); }
    void setRecOffset(uint32_t recOff) { _setField(OFF_REC_OFFSET, recOff); }
    // More than HOT_INFO_MAX_NUM entries do not fit before the records.
    void setHotInfoNum(uint32_t num);
    // Leaves byte 32, the status flag, alone.
    void setHotInfoCrc(uint32_t crc);
    // Changes only bit 0 of byte 32.
    void setExtentIdxUpdated(bool updated);
};

class SampleDataWrite : public RecordWriteAdv {
public:
    static constexpr uint32_t REDUNDANCY_COVERAGE = 524288;

    // Creates `path`, which must not exist.
    explicit SampleDataWrite(const orvik::Path& path);

    // Writes the hot table and the header; the number of records written.
    uint64_t flush(uint32_t sampleRate, uint32_t recOff, const std::list<HotInfo>& hotInfoList, bool extentIdxUpdated);
};

// The records of a sample index file in file order; the record CRC is checked past the last one.
class SampleIndexIterator : public RecordIterator {
public:
    SampleIndexIterator(const orvik::Path& repoPath, OpenAction act, const std::shared_ptr<IoHelper>& ioHelper);
};

orvik::Path getSamplePath(const orvik::Path& repoPath);

} // namespace DedupEngine
