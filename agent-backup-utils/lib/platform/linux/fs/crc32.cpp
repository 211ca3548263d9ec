/*
 * Computes CRC-32C with eight tables built at compile time. Single bytes lead up to a 4-byte
 * boundary, blocks of eight follow, and single bytes finish the rest. The caller supplies the
 * start value and any final inversion, so a result can be passed back in to continue a sum.
 */
#include <agent-backup-utils/platform/linux/fs/crc32.h>

#include <endian.h>

#include <array>
#include <cstring>

namespace agentbackuputils {

namespace {

using Crc32cTables = std::array<std::array<uint32_t, 256>, 8>;

// Table k holds the CRC of a byte followed by k zero bytes, so eight bytes fold in one step.
constexpr Crc32cTables makeCrc32cTables()
{
    Crc32cTables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        tables[0][n] = c;
    }
    for (size_t k = 1; k < tables.size(); ++k) {
        for (uint32_t n = 0; n < 256; ++n) {
            const uint32_t previous = tables[k - 1][n];
            // Pushes one more zero byte through the entry of the table before.
            tables[k][n] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr Crc32cTables crc32ctable_le = makeCrc32cTables();

uint32_t crc32_byte(uint32_t crc, uint8_t byte)
{
    return (crc >> 8) ^ crc32ctable_le[0][(crc ^ byte) & 0xFF];
}

uint32_t crc32_body(uint32_t crc, const uint8_t* p, size_t len)
{
    const auto& t = crc32ctable_le;
    while (len > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        crc = crc32_byte(crc, *p++);
        --len;
    }
    for (; len >= 8; len -= 8, p += 8) {
        uint32_t low = 0;
        uint32_t high = 0;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + 4, 4);
        // The running CRC overlaps just the first four bytes. The conversion gives big-endian
        // hosts the same byte order.
        low = le32toh(low) ^ crc;
        high = le32toh(high);
        // The first byte has seven after it and so uses table 7; the last uses table 0.
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    while (len-- > 0) {
        crc = crc32_byte(crc, *p++);
    }
    return crc;
}

} // namespace

uint32_t ext_crc32c_le(uint32_t crc, const void* p, size_t len)
{
    return crc32_body(crc, static_cast<const uint8_t*>(p), len);
}

} // namespace agentbackuputils
