// The CRC-16 of ext2/3/4 group descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace agentbackuputils {

// CRC-16 with the reflected polynomial 0xA001, continued from `crc`, without final inversion: the
// checksum of ext2/3/4 group descriptors.
uint16_t ext_crc16(uint16_t crc, const void* buffer, size_t len);

} // namespace agentbackuputils
