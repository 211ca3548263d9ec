#include "bucket_info_record.h"

#include <cstring>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/util/sprintf.h"
#include "zelmdedup-engine/util/big_endian.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

namespace engine_error = orvik::exception::DedupEngine;

namespace {

constexpr size_t HEADER_LENG = IndexHeader::LENGTH;

InfoHeader parseHeader(uint8_t streamID, uint64_t bukID, const char* pData, size_t cbData)
{
    if (pData == nullptr || cbData < BUCKET_INFO_RECORD_LENG) {
        ORVIK_THROW(engine_error::DedupException, "Invalid bucket info[%u][%lu]", unsigned{streamID}, bukID);
    }
    return {pData, streamID, bukID, OpenAction::Read};
}

} // namespace

std::string info_log_str(uint8_t streamID, uint64_t bukID)
{
    return orvik::util::sprintf("bucket info[%u][%lu]", unsigned{streamID}, bukID);
}

void bucket_info_append(uint64_t bukID, uint32_t mode, uint64_t sessID, uint64_t seqID,
                        const std::vector<uint16_t>& vSamp, const std::vector<uint32_t>& vHashCrc, char* stBuf,
                        uint16_t majorVer, uint16_t minorVer)
{
    if (vSamp.size() > InfoHeader::MAX_SAMPLED_NUM) {
        ORVIK_THROW(engine_error::DedupException, "Invalid sampled number[%zu]", vSamp.size());
    }
    // The buffer bounds the block CRCs as well; a full bucket has 64.
    if (HEADER_LENG + 2 * vSamp.size() + 4 * vHashCrc.size() > BUCKET_INFO_RECORD_LENG) {
        ORVIK_THROW(engine_error::DedupException, "Invalid data size[%zu][%lu]", vHashCrc.size(), bukID);
    }
    char* pos = stBuf + HEADER_LENG;
    for (size_t i = 0; i < vSamp.size(); ++i) {
        if (i > 0 && vSamp[i] <= vSamp[i - 1]) {
            ORVIK_THROW(engine_error::DedupException, "sampled chunk index out of order, bucket[%lu]", bukID);
        }
        storeBigEndian(pos, vSamp[i]);
        pos += sizeof(uint16_t);
    }
    for (const uint32_t crc : vHashCrc) {
        storeBigEndian(pos, crc);
        pos += sizeof(uint32_t);
    }
    const uint32_t sampledCrc = orvik::crc32(0, stBuf + HEADER_LENG, 2 * vSamp.size());
    InfoHeader header(mode, sessID, seqID, static_cast<uint16_t>(vSamp.size()), sampledCrc,
                      static_cast<uint16_t>(vHashCrc.size()), majorVer, minorVer);
    std::memcpy(stBuf, header.output(), HEADER_LENG);
}

BucketInfo parse_info(uint8_t streamID, uint64_t bukID, const char* pData, size_t cbData)
{
    const InfoHeader header = parseHeader(streamID, bukID, pData, cbData);
    const size_t sampledNum = header.getSampledNum();
    const size_t hashCrcNum = header.getHashCrcNum();
    if (sampledNum + 2 * hashCrcNum + 32 > 2048) {
        ORVIK_THROW(engine_error::DedupException, "Invalid data size[%u][%lu]", unsigned{streamID}, bukID);
    }
    const char* pos = pData + HEADER_LENG;
    if (orvik::crc32(0, pos, 2 * sampledNum) != header.getSampledCrc()) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "Wrong sampled chunk index crc, bucket[%u][%lu]", unsigned{streamID},
                    bukID);
    }
    std::vector<uint16_t> vSamp(sampledNum);
    for (auto& index : vSamp) {
        index = loadBigEndian<uint16_t>(pos);
        pos += sizeof(uint16_t);
    }
    std::vector<uint32_t> vHashCrc(hashCrcNum);
    for (auto& crc : vHashCrc) {
        crc = loadBigEndian<uint32_t>(pos);
        pos += sizeof(uint32_t);
    }
    return {header.getMode(), header.getSessionID(), std::move(vSamp), std::move(vHashCrc)};
}

uint64_t get_seq_id(uint8_t streamID, uint64_t bukID, const char* pData, size_t cbData)
{
    const InfoHeader header = parseHeader(streamID, bukID, pData, cbData);
    if (!header.isSequenceIDAvailable()) {
        ORVIK_THROW(engine_error::DedupException, "No seq id in bucket info.");
    }
    return header.getSequenceID();
}

bool is_seq_id_avail(uint8_t streamID, uint64_t bukID, const char* pData, size_t cbData)
{
    return parseHeader(streamID, bukID, pData, cbData).isSequenceIDAvailable();
}

} // namespace DedupEngine
