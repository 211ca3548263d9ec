#include "zelmdedup-engine/repository/sample_index_file.h"

#include <algorithm>
#include <vector>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

// Byte 32, the low byte of the status word at 29, holds the flag.
constexpr size_t STATUS_FLAG_BYTE = SampleIndexHeader::OFF_STATUS + 3;

} // namespace

HotInfo HotInfo::decode(const char* data)
{
    return {loadBigEndian<uint16_t>(data + OFF_HOT_ID), loadBigEndian<uint32_t>(data + OFF_MIN_POP),
            loadBigEndian<uint16_t>(data + OFF_STATUS)};
}

void HotInfo::encode(char* data) const
{
    storeBigEndian(data + OFF_HOT_ID, hotID);
    storeBigEndian(data + OFF_MIN_POP, minPop);
    storeBigEndian(data + OFF_STATUS, status);
}

SampleIndexHeader::SampleIndexHeader()
    : RecordHeader(SAMPLE_MAGIC, SampleIndexVersion::MAJOR, SampleIndexVersion::MINOR)
{}

SampleIndexHeader::SampleIndexHeader(const orvik::ScopedFd& fd, OpenAction act)
    : RecordHeader(fd, SAMPLE_MAGIC, SampleIndexVersion(), act)
{}

bool SampleIndexHeader::isExtentIdxUpdated() const
{
    return (static_cast<uint8_t>(*get(STATUS_FLAG_BYTE)) & SUPPORT_EXTIDX_BIT) != 0;
}

void SampleIndexHeader::setHotInfoNum(uint32_t num)
{
    if (num > HOT_INFO_MAX_NUM) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Too many hot info[%u]", num);
    }
    _setField(OFF_HOT_INFO_NUM, num);
}

void SampleIndexHeader::setHotInfoCrc(uint32_t crc)
{
    _setField(OFF_HOT_INFO_CRC, crc);
}

void SampleIndexHeader::setExtentIdxUpdated(bool updated)
{
    uint32_t status = _getField<uint32_t>(OFF_STATUS);
    status = updated ? (status | SUPPORT_EXTIDX_BIT) : (status & ~SUPPORT_EXTIDX_BIT);
    _setField(OFF_STATUS, status);
}

// Fingerprints of backed-up data: owner only.
SampleDataWrite::SampleDataWrite(const orvik::Path& path)
    : RecordWriteAdv(path, std::make_unique<SampleIndexHeader>(), REDUNDANCY_COVERAGE, 0600)
{}

uint64_t SampleDataWrite::flush(uint32_t sampleRate, uint32_t recOff, const std::list<HotInfo>& hotInfoList,
                                bool extentIdxUpdated)
{
    auto* header = dynamic_cast<SampleIndexHeader*>(_pHeader.get());
    if (header == nullptr) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "invalid workflow");
    }
    header->setSampleRate(sampleRate);
    header->setRecOffset(recOff);
    header->setExtentIdxUpdated(extentIdxUpdated);
    if (!hotInfoList.empty()) {
        header->setHotInfoNum(static_cast<uint32_t>(std::min<size_t>(hotInfoList.size(), UINT32_MAX)));
        std::vector<char> table(hotInfoList.size() * HotInfo::REC_LENGTH);
        char* entry = table.data();
        for (const HotInfo& info : hotInfoList) {
            info.encode(entry);
            entry += HotInfo::REC_LENGTH;
        }
        // The flag's byte is the CRC field's fifth; the CRC write keeps it.
        header->setHotInfoCrc(orvik::crc32(0, table.data(), table.size()));
        writeMeta(table.data(), table.size());
    }
    return RecordWriteAdv::flush(false);
}

SampleIndexIterator::SampleIndexIterator(const orvik::Path& repoPath, OpenAction act,
                                         const std::shared_ptr<IoHelper>& ioHelper)
    : RecordIterator(
          getSamplePath(repoPath), ioHelper,
          [act](const orvik::ScopedFd& fd) { return std::make_unique<SampleIndexHeader>(fd, act); }, 0)
{}

orvik::Path getSamplePath(const orvik::Path& repoPath)
{
    return orvik::Path(repoPath).join("sample.index");
}

} // namespace DedupEngine
