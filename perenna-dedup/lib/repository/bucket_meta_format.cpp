#include "zelmdedup-engine/repository/bucket_meta_format.h"

#include <string>

#include "bucket_info_record.h"
#include "orvik/crc32.h"
#include "orvik/dir_util.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "zelmdedup-engine/repository/aligned_io.h"
#include "zelmdedup-engine/util/big_endian.h"

namespace DedupEngine {

namespace {

uint32_t tableCrc(const orvik::ScopedMmap& table)
{
    return orvik::crc32(0, table.cget(), AlignedFile::HEADER_LENG);
}

orvik::Path fingerprintRelPath(const GroupSegID& groupSegId)
{
    return groupSegId.getGroupID().getRelPath().concat("_" + std::to_string(groupSegId.getSegIdx()) +
                                                       FINGERPRINT_SUFFIX);
}

} // namespace

MetaHeader::MetaHeader(uint32_t infCrc, uint32_t fgpCrc) : IndexHeader(META_MAGIC, 0, 0)
{
    _setField(OFF_INFO_CRC, infCrc);
    _setField(OFF_FGPR_CRC, fgpCrc);
}

MetaHeader::MetaHeader(const char* buf, const orvik::Path& path, OpenAction action)
    : IndexHeader(buf, path, META_MAGIC, DefaultVersion(), action)
{}

void MetaHeader::update(uint32_t infCrc, uint32_t fgpCrc, bool blUpdateLast)
{
    if (blUpdateLast) {
        _setField(OFF_INFO_LAST_CRC, getInfoHeaderCrc());
        _setField(OFF_FGPR_LAST_CRC, getFingerprintHeaderCrc());
    }
    _setField(OFF_INFO_CRC, infCrc);
    _setField(OFF_FGPR_CRC, fgpCrc);
}

void MetaHeader::rollback()
{
    _setField(OFF_INFO_CRC, getInfoLastHeaderCrc());
    _setField(OFF_FGPR_CRC, getFingerprintLastHeaderCrc());
}

void MetaHeader::checkCrc(const orvik::ScopedMmap& infHead, const orvik::ScopedMmap& fgpHead,
                          const orvik::Path& path) const
{
    if (tableCrc(infHead) != getInfoHeaderCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid info aligned header crc[%s]", path.c_str());
    }
    if (tableCrc(fgpHead) != getFingerprintHeaderCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Invalid fingerprint aligned header crc[%s]", path.c_str());
    }
}

InfoHeader::InfoHeader(uint32_t mode, uint64_t sessID, uint64_t seqID, uint16_t sampledNum, uint32_t sampledCrc,
                       uint16_t hashCrcNum, uint16_t major, uint16_t minor)
    : IndexHeader(INFO_MAGIC, major, minor)
{
    _setField(OFF_MODE, mode);
    _setField(OFF_SESSION_ID, sessID);
    _setField(OFF_SAMPLED_NUM, sampledNum);
    _setField(OFF_SAMPLED_CRC, sampledCrc);
    _setField(OFF_HASH_CRC_NUM, hashCrcNum);
    _setField(OFF_SEQ_ID, seqID);
}

InfoHeader::InfoHeader(const char* buf, uint8_t streamID, uint64_t bukID, OpenAction action)
    : IndexHeader(buf, orvik::Path(info_log_str(streamID, bukID)), INFO_MAGIC, InfoVersion(), action)
{}

void GroupSegID::dumpBigEndianData(char* buf) const
{
    if (buf == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid nullptr for dumping GroupSegID");
    }
    storeBigEndian(buf, _gid.getAddrID());
    storeBigEndian(buf + sizeof(uint64_t), _idx);
}

GroupSegID GroupSegID::FromBigEndianData(const char* buf)
{
    if (buf == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid nullptr for reading GroupSegID");
    }
    return {GroupID(loadBigEndian<uint64_t>(buf)), loadBigEndian<uint16_t>(buf + sizeof(uint64_t))};
}

orvik::Path getBucketInfoPath(const orvik::Path& poolPath, const GroupID& groupId)
{
    return orvik::Path(poolPath).join(groupId.getRelPath().concat(BUCKET_INFO_SUFFIX));
}

orvik::Path prepareBucketInfoPath(const orvik::Path& poolPath, const GroupID& groupId)
{
    return orvik::prepareDir(poolPath, groupId.getRelPath().concat(BUCKET_INFO_SUFFIX));
}

orvik::Path getFingerprintPath(const orvik::Path& poolPath, const GroupSegID& groupSegId)
{
    return orvik::Path(poolPath).join(fingerprintRelPath(groupSegId));
}

orvik::Path prepareFingerprintPath(const orvik::Path& poolPath, const GroupSegID& groupSegId)
{
    return orvik::prepareDir(poolPath, fingerprintRelPath(groupSegId));
}

std::set<orvik::Path> listFingerprintPaths(const orvik::Path& poolPath, const GroupID& groupId)
{
    const orvik::Path dir = orvik::Path(poolPath).join(groupId.getRelPath().dirname());
    std::set<orvik::Path> paths;
    if (!dir.exists()) {
        return paths;
    }
    orvik::ScopedDir entries(dir);
    for (auto [name, isDir] = entries.readEntry(); !name.empty(); std::tie(name, isDir) = entries.readEntry()) {
        if (!isDir && name.ends_with(FINGERPRINT_SUFFIX)) {
            paths.insert(orvik::Path(dir).join(name));
        }
    }
    return paths;
}

} // namespace DedupEngine
