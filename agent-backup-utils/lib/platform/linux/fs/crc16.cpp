/*
 * Computes a reflected CRC-16 with polynomial 0xA001 byte by byte, using a table built at compile
 * time. Start value and final inversion are up to the caller.
 */
#include <agent-backup-utils/platform/linux/fs/crc16.h>

#include <array>

namespace agentbackuputils {

namespace {

constexpr std::array<uint16_t, 256> makeCrc16Table()
{
    std::array<uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        uint16_t c = static_cast<uint16_t>(n);
        for (int k = 0; k < 8; ++k) {
            // Low bit first: n = 1 ends as 0xC0C1 after eight steps.
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc16_table = makeCrc16Table();

} // namespace

uint16_t ext_crc16(uint16_t crc, const void* buffer, size_t len)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ crc16_table[(crc ^ bytes[i]) & 0xFF]);
    }
    return crc;
}

} // namespace agentbackuputils
