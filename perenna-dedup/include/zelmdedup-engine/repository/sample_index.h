// The sample index file "sample.index" of a repository's data directory: the record-file header
// (magic "sMPl", version 0.1) with the sample rate, the replacement cursor, the hot table count and
// CRC and the status word, an optional hot table from byte 64, records of 24 bytes from byte 4096
// and a redundancy trailer over the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/record_header.h"

namespace DedupEngine {

class SampleIndexVersion : public IndexVersion {
public:
    static constexpr uint16_t MAJOR = 0;
    static constexpr uint16_t MINOR = 1;

protected:
    uint16_t _codeMajor() const override { return MAJOR; }
    uint16_t _codeMinor(uint16_t /*fileMajor*/) const override { return MINOR; }
};

class SampleIndexHeader : public RecordHeader {
public:
    static constexpr MagicType SAMPLE_MAGIC = makeMagic("sMPl");
    static constexpr size_t REC_LENGTH = 24;
    static constexpr size_t OFF_SAMPLE_RATE = 16;
    static constexpr size_t OFF_REC_OFFSET = 20;
    static constexpr size_t OFF_HOT_INFO_NUM = 24;
    static constexpr size_t OFF_HOT_INFO_CRC = 28;
    // Overlaps the hot table CRC: its only flag is bit 0 of byte 32.
    static constexpr size_t OFF_STATUS = 29;
    static constexpr size_t OFF_AVAILABLE = 33;
    static constexpr uint64_t RECORD_START_OFFSET = 4096;
    static constexpr uint32_t SUPPORT_EXTIDX_BIT = 1;
    static constexpr uint32_t REDUNDANCY_COVERAGE = 524288;

    SampleIndexHeader();
    SampleIndexHeader(const orvik::ScopedFd& fd, OpenAction action);

    size_t getRecordLength() const override { return REC_LENGTH; }
    uint64_t getRecordStartOffset() const override { return RECORD_START_OFFSET; }

    uint32_t getSampleRate() const { return _getField<uint32_t>(OFF_SAMPLE_RATE); }
    void setSampleRate(uint32_t rate) { _setField(OFF_SAMPLE_RATE, rate); }
    uint32_t getRecOff() const { return _getField<uint32_t>(OFF_REC_OFFSET); }
    void setRecOffset(uint32_t offset) { _setField(OFF_REC_OFFSET, offset); }
    uint32_t getHotInfoNum() const { return _getField<uint32_t>(OFF_HOT_INFO_NUM); }
    bool isExtentIdxUpdated() const { return (_getField<uint32_t>(OFF_STATUS) & SUPPORT_EXTIDX_BIT) != 0; }
    // Read-modify-write of the status word: only bit 0 of byte 32 changes.
    void setExtentIdxUpdated(bool updated);
};

orvik::Path getSamplePath(const orvik::Path& repoPath);

namespace SampleIndex {
// Writes an empty sample index into `repoPath`: sample rate 16, cursor 0, no hot entries, the
// extent-index flag set. An existing file is refused.
void create(const orvik::Path& repoPath);
} // namespace SampleIndex

} // namespace DedupEngine
