// The CRC-32C of ext4 metadata checksums.
#pragma once

#include <cstddef>
#include <cstdint>

namespace agentbackuputils {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) continued from `crc`. The raw register is
// returned without final inversion, as ext4 metadata checksums use it; the common CRC-32C of a
// buffer is ~ext_crc32c_le(~0u, p, len).
uint32_t ext_crc32c_le(uint32_t crc, const void* p, size_t len);

} // namespace agentbackuputils
