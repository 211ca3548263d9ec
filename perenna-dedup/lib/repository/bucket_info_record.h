// Encoding of a bucket's 4096-byte info record: the header, the sampled chunk indices and the CRC
// of every 4 KiB block of the bucket's fingerprint run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelmdedup-engine/repository/bucket_meta_format.h"

namespace DedupEngine {

// `stBuf` holds BUCKET_INFO_RECORD_LENG bytes zeroed by the caller.
void bucket_info_append(uint64_t bukID, uint32_t mode, uint64_t sessID, uint64_t seqID,
                        const std::vector<uint16_t>& vSamp, const std::vector<uint32_t>& vHashCrc, char* stBuf,
                        uint16_t majorVer, uint16_t minorVer);
BucketInfo parse_info(uint8_t streamID, uint64_t bukID, const char* pData, size_t cbData);
uint64_t get_seq_id(uint8_t streamID, uint64_t bukID, const char* pData, size_t cbData);
bool is_seq_id_avail(uint8_t streamID, uint64_t bukID, const char* pData, size_t cbData);
// "bucket info[stream][bucket]"
std::string info_log_str(uint8_t streamID, uint64_t bukID);

} // namespace DedupEngine
