/*
 * Checks the two ext checksum functions against known check values and CRC-32C also against a slow
 * bitwise reference over random bytes. Both take a running value and return the next one without a
 * final inversion, so a result can be fed back in to continue over the following piece, which the
 * chaining checks rely on.
 */
#include <agent-backup-utils/platform/linux/fs/crc16.h>
#include <agent-backup-utils/platform/linux/fs/crc32.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using agentbackuputils::ext_crc16;
using agentbackuputils::ext_crc32c_le;

namespace {

const char kCheck[] = "123456789";

// Bit at a time, straight from the polynomial.
uint32_t bitwiseCrc32c(uint32_t crc, const uint8_t* p, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        }
    }
    return crc;
}

TEST(ExtChecksumTest, KnownCheckValues)
{
    // The standard check values of CRC-32C, CRC-16/ARC (start 0) and CRC-16/MODBUS (start 0xFFFF).
    EXPECT_EQ(~ext_crc32c_le(0xFFFFFFFF, kCheck, 9), 0xE3069283u);
    EXPECT_EQ(ext_crc16(0, kCheck, 9), 0xBB3D);
    EXPECT_EQ(ext_crc16(0xFFFF, kCheck, 9), 0x4B37);
    // Zero bytes must hand the running value back unchanged.
    EXPECT_EQ(ext_crc32c_le(0x12345678, kCheck, 0), 0x12345678u);
    EXPECT_EQ(ext_crc16(0x1234, kCheck, 0), 0x1234);
}

TEST(ExtChecksumTest, Crc32cIsTheSameAtEveryAlignmentAndLengthAndChains)
{
    std::mt19937 random(7);
    std::vector<uint8_t> buffer(200);
    for (uint8_t& byte : buffer) {
        byte = static_cast<uint8_t>(random());
    }
    for (size_t offset = 0; offset < 8; ++offset) {
        // Offsets 0 to 7 shift the start through each position of an eight-byte word, and the
        // short lengths include 0, where both halves are empty.
        for (size_t len = 0; len + offset <= 120; ++len) {
            const uint8_t* p = buffer.data() + offset;
            const uint32_t whole = ext_crc32c_le(0xFFFFFFFF, p, len);
            ASSERT_EQ(whole, bitwiseCrc32c(0xFFFFFFFF, p, len)) << offset << "+" << len;
            const size_t half = len / 2;
            ASSERT_EQ(ext_crc32c_le(ext_crc32c_le(0xFFFFFFFF, p, half), p + half, len - half), whole);
        }
    }
}

TEST(ExtChecksumTest, Crc16Chains)
{
    EXPECT_EQ(ext_crc16(ext_crc16(0xFFFF, kCheck, 4), kCheck + 4, 5), ext_crc16(0xFFFF, kCheck, 9));
}

} // namespace
