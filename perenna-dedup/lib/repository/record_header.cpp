#include "zelmdedup-engine/repository/record_header.h"

#include <sys/types.h>

#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace {

// The image of a whole file held in memory; a file shorter than a header is refused before any
// byte beyond it is looked at.
const char* headerImageOf(const std::string& data, const orvik::Path& logPath)
{
    if (data.size() < IndexHeader::LENGTH) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "failed to read index header[%s], buf_size[%zd], ret[%zd]",
                    logPath.c_str(), static_cast<ssize_t>(IndexHeader::LENGTH), static_cast<ssize_t>(data.size()));
    }
    return data.data();
}

} // namespace

RecordHeader::RecordHeader(const MagicType& magic, uint16_t major, uint16_t minor) : IndexHeader(magic, major, minor) {}

RecordHeader::RecordHeader(const orvik::ScopedFd& fd, const MagicType& magic, const IndexVersion& version,
                           OpenAction action)
    : IndexHeader(fd, magic, version, action)
{}

RecordHeader::RecordHeader(const std::string& data, const orvik::Path& logPath, const MagicType& magic,
                           const IndexVersion& version, OpenAction action)
    : IndexHeader(headerImageOf(data, logPath), logPath, magic, version, action)
{}

uint64_t RecordHeader::getRecNum() const
{
    return _getField<uint32_t>(OFF_REC_NUM);
}

void RecordHeader::setRecNum(uint64_t recNum)
{
    if (recNum > std::numeric_limits<uint32_t>::max()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "record number out of range");
    }
    _setField(OFF_REC_NUM, static_cast<uint32_t>(recNum));
}

uint32_t RecordHeader::getRecCrc() const
{
    return _getField<uint32_t>(OFF_REC_CRC);
}

void RecordHeader::setRecCrc(uint32_t crc)
{
    _setField(OFF_REC_CRC, crc);
}

uint64_t RecordN64Header::getRecNum() const
{
    return _getField<uint64_t>(OFF_REC_NUM);
}

void RecordN64Header::setRecNum(uint64_t recNum)
{
    _setField(OFF_REC_NUM, recNum);
}

uint32_t RecordN64Header::getRecCrc() const
{
    return _getField<uint32_t>(OFF_REC_CRC);
}

void RecordN64Header::setRecCrc(uint32_t crc)
{
    _setField(OFF_REC_CRC, crc);
}

VarRecordHeader::VarRecordHeader(const MagicType& magic, uint16_t major, uint16_t minor)
    : IndexHeader(magic, major, minor)
{}

VarRecordHeader::VarRecordHeader(const orvik::ScopedFd& fd, const MagicType& magic, const IndexVersion& version,
                                 OpenAction action)
    : IndexHeader(fd, magic, version, action)
{}

uint64_t VarRecordHeader::getRecNum() const
{
    return _getField<uint64_t>(OFF_REC_NUM);
}

void VarRecordHeader::setRecNum(uint64_t recNum)
{
    _setField(OFF_REC_NUM, recNum);
}

uint32_t VarRecordHeader::getRecCrc() const
{
    return _getField<uint32_t>(OFF_REC_CRC);
}

void VarRecordHeader::setRecCrc(uint32_t crc)
{
    _setField(OFF_REC_CRC, crc);
}

uint64_t IndexVarRecordHeader::getSizeBlockOffset() const
{
    return _getField<uint64_t>(OFF_SIZE_BLOCK);
}

void IndexVarRecordHeader::setSizeBlockOffset(uint64_t offset)
{
    _setField(OFF_SIZE_BLOCK, offset);
}

uint32_t IndexVarRecordHeader::getSizeBlockCrc() const
{
    return _getField<uint32_t>(OFF_SIZE_BLOCK_CRC);
}

void IndexVarRecordHeader::setSizeBlockCrc(uint32_t crc)
{
    _setField(OFF_SIZE_BLOCK_CRC, crc);
}

} // namespace DedupEngine
