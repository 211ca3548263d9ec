#include "repository/record_head.h"

#include <cstring>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "zelmdedup-engine/repository/composition_file.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

RecordHead::RecordHead(CompMajor major, uint64_t headOff, CompositionFile& file, int flag) : _major(major)
{
    file.setCurOffset(headOff, flag);
    _checkMajor(major);
    file.read(_stHead.data(), LENGTH);
    _validate(headOff, file.getPath());
}

std::array<char, RecordHead::LENGTH> RecordHead::build(CompositionStatus status, uint64_t mapNum, uint32_t mapCrc,
                                                       uint16_t mode, uint32_t attrLeng, uint32_t attrCrc)
{
    std::array<char, LENGTH> head{};
    std::memcpy(head.data() + OFF_MAGIC, RECORD_HEAD_MAGIC, 2);
    storeBigEndian(head.data() + OFF_STATUS, static_cast<uint16_t>(status));
    storeBigEndian(head.data() + OFF_HOT_ID, uint16_t{0});
    storeBigEndian(head.data() + OFF_MAPNUM, mapNum);
    storeBigEndian(head.data() + OFF_MAPCRC, mapCrc);
    storeBigEndian(head.data() + OFF_MODE, mode);
    storeBigEndian(head.data() + OFF_ATTR_LENG, attrLeng);
    storeBigEndian(head.data() + OFF_ATTR_CRC, attrCrc);
    storeBigEndian(head.data() + OFF_CUR_HEADCRC, orvik::crc32(0, head.data(), OFF_CUR_HEADCRC));
    return head;
}

uint16_t RecordHead::getStatus() const
{
    return loadBigEndian<uint16_t>(_stHead.data() + OFF_STATUS);
}
uint64_t RecordHead::getMapNum() const
{
    return loadBigEndian<uint64_t>(_stHead.data() + OFF_MAPNUM);
}
uint32_t RecordHead::getMapCrc() const
{
    return loadBigEndian<uint32_t>(_stHead.data() + OFF_MAPCRC);
}
uint16_t RecordHead::getMode() const
{
    return loadBigEndian<uint16_t>(_stHead.data() + OFF_MODE);
}
uint32_t RecordHead::getAttrLeng() const
{
    return loadBigEndian<uint32_t>(_stHead.data() + OFF_ATTR_LENG);
}
uint32_t RecordHead::getAttrCrc() const
{
    return loadBigEndian<uint32_t>(_stHead.data() + OFF_ATTR_CRC);
}

void RecordHead::_checkMajor(CompMajor major)
{
    if (major == CompMajor::Basic) {
        ORVIK_THROW(engine_error::NotSupportOlderVersion, "Not support old composition[%u]", 0u);
    }
    if (major != CompMajor::Advance) {
        ORVIK_THROW(engine_error::DedupException, "Invalid major [%u]", unsigned{static_cast<uint8_t>(major)});
    }
}

void RecordHead::_validate(uint64_t headOff, const orvik::Path& path) const
{
    if (std::memcmp(_stHead.data() + OFF_MAGIC, RECORD_HEAD_MAGIC, 2) != 0) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid composition record head magic[%s][%lu]", path.c_str(),
                    static_cast<unsigned long>(headOff));
    }
    const uint32_t crc = orvik::crc32(0, _stHead.data(), OFF_CUR_HEADCRC);
    if (crc != loadBigEndian<uint32_t>(_stHead.data() + OFF_CUR_HEADCRC)) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid composition record head CRC[%u][%lu][%s]", crc,
                    static_cast<unsigned long>(headOff), path.c_str());
    }
}

} // namespace DedupEngine
