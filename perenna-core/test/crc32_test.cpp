/*
 * Holds a set of CRC-32 implementations to the same results by calling them through one function
 * signature. The variants are compared with the standard check value, with pinned constants and
 * with zlib, over many lengths, start offsets and starting values. Further tests use only the
 * general orvik::crc32 entry, for chaining and for large buffers. Input data is generated from
 * fixed formulas or seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "orvik/crc32.h"

namespace {

using Variant = uint32_t (*)(const void*, size_t, uint32_t);

// Pairs a variant with the label that SCOPED_TRACE adds to failure messages, as the loops would
// otherwise not tell which one failed.
struct NamedVariant {
    const char* name;
    Variant function;
};

// Takes the prefetch distance as a template argument, because a plain function pointer has no room
// for a fourth parameter. Each distance thus becomes a function of its own.
template <size_t PrefetchAhead> uint32_t prefetchVariant(const void* data, size_t length, uint32_t previous)
{
    return orvik::crc32_16bytes_prefetch(data, length, previous, PrefetchAhead);
}

const std::vector<NamedVariant>& allVariants()
{
    // Built on the first call and kept until exit, so the returned reference stays valid. The
    // first entry needs a lambda because orvik::crc32 takes the previous value first. The prefetch
    // distance may affect speed but not the result, even at the largest size_t, where adding any
    // non-zero length wraps around.
    static const std::vector<NamedVariant> variants = {
        {"crc32",
         [](const void* data, size_t length, uint32_t previous) { return orvik::crc32(previous, data, length); }},
        {"bitwise", orvik::crc32_bitwise},
        {"halfbyte", orvik::crc32_halfbyte},
        {"1byte", orvik::crc32_1byte},
        {"1byte_tableless", orvik::crc32_1byte_tableless},
        {"1byte_tableless2", orvik::crc32_1byte_tableless2},
        {"8bytes", orvik::crc32_8bytes},
        {"4x8bytes", orvik::crc32_4x8bytes},
        {"16bytes", orvik::crc32_16bytes},
        {"16bytes_prefetch_0", prefetchVariant<0>},
        {"16bytes_prefetch_64", prefetchVariant<64>},
        {"16bytes_prefetch_256", prefetchVariant<256>},
        {"16bytes_prefetch_huge", prefetchVariant<std::numeric_limits<size_t>::max()>},
    };
    return variants;
}

std::vector<unsigned char> randomBytes(size_t size, unsigned seed)
{
    // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
    // platform; the cast below keeps the low 8 bits.
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) {
        byte = static_cast<unsigned char>(generator());
    }
    return bytes;
}

uint32_t zlibCrc(uint32_t previous, const unsigned char* data, size_t length)
{
    // crc32_z takes a size_t length, while zlib's plain crc32 takes a narrower unsigned int.
    return static_cast<uint32_t>(::crc32_z(previous, data, length));
}

} // namespace

TEST(Crc32, CheckValueAndEmptyInputFromEveryVariant)
{
    const std::string check = "123456789";
    for (const auto& variant : allVariants()) {
        SCOPED_TRACE(variant.name);
        // 0xCBF43926 is the well-known CRC-32 result for these nine digits.
        EXPECT_EQ(variant.function(check.data(), check.size(), 0), 0xCBF43926u);
        EXPECT_EQ(variant.function(check.data(), 0, 0), 0u);
        // Empty input has to hand back the running value unchanged, not reset it to 0; chaining
        // with an empty part depends on that.
        EXPECT_EQ(variant.function(check.data(), 0, 0xDEADBEEF), 0xDEADBEEFu);
    }
}

// Values pinned from an independent implementation: what the stored formats hold must never move
// when the implementation behind the call changes. Bytes follow (i * 131 + 7) mod 256 from the
// buffer's start, so each start offset gives other bytes.
TEST(Crc32, GoldenValuesAcrossSizesAndAlignments)
{
    struct Golden {
        size_t offset;
        size_t length;
        uint32_t crc;
    };
    const Golden goldens[] = {
        {0, 0, 0x00000000},        {0, 1, 0x4C667A2E},     {1, 15, 0x2CEFEBAF},    {3, 16, 0xE2CCEB9F},
        {7, 17, 0x5AF401A8},       {0, 63, 0x337301C0},    {5, 64, 0xC7E87EEE},    {11, 65, 0x207FA86A},
        {2, 255, 0x4E9DB87C},      {9, 256, 0xA6D3E5C8},   {0, 4095, 0x463B98C0},  {0, 4096, 0xA3F5519C},
        {1, 4096, 0x57988E88},     {13, 4097, 0x98AC736D}, {4, 65539, 0x3FE13360}, {0, 1048576, 0xCC7A0791},
        {15, 1048577, 0xE1437042},
    };
    // The spare 64 bytes leave room for the start offsets: the furthest case ends at 15 + 1048577
    // = 1048592, within the 1048640 allocated.
    std::vector<unsigned char> bytes((1u << 20) + 64);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Starts 7, 138, 13: for i = 2 the sum is 269, and the cast keeps 269 - 256 = 13.
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    for (const auto& variant : allVariants()) {
        SCOPED_TRACE(variant.name);
        for (const Golden& golden : goldens) {
            EXPECT_EQ(variant.function(bytes.data() + golden.offset, golden.length, 0), golden.crc)
                << "offset " << golden.offset << " length " << golden.length;
        }
        // Pins a continued calculation as well, since the table above starts from 0 throughout.
        EXPECT_EQ(variant.function(bytes.data(), 4096, 0x12345678), 0x7A81ADF2u);
    }
    const std::string zeros(4096, '\0');
    const std::string ones(4096, '\xFF');
    EXPECT_EQ(orvik::crc32(0, zeros.data(), zeros.size()), 0xC71C0011u);
    EXPECT_EQ(orvik::crc32(0, ones.data(), ones.size()), 0xF154670Au);
}

// Lengths around the 8-, 32- and 64-byte block sizes, at every start offset within a 16-byte window,
// continued from a non-zero running value.
TEST(Crc32, EveryVariantAgreesWithZlibAtEveryLengthAndAlignment)
{
    // Must cover the largest offset plus the longest length, 15 + 4109 = 4124 bytes.
    const auto bytes = randomBytes(5000, 1);
    const std::vector<size_t> lengths = {1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200, 1000, 4096 + 13};
    for (const auto& variant : allVariants()) {
        SCOPED_TRACE(variant.name);
        for (size_t offset = 0; offset < 16; ++offset) {
            for (size_t length : lengths) {
                const unsigned char* start = bytes.data() + offset;
                // ASSERT ends the test at the first mismatch; a broken variant could otherwise
                // print hundreds of failures from these nested loops.
                ASSERT_EQ(variant.function(start, length, 0), zlibCrc(0, start, length))
                    << "offset " << offset << " length " << length;
                ASSERT_EQ(variant.function(start, length, 0x12345678), zlibCrc(0x12345678, start, length))
                    << "offset " << offset << " length " << length;
            }
        }
    }
}

TEST(Crc32, ChainingAtEverySplitEqualsTheWhole)
{
    const auto bytes = randomBytes(200, 2);
    const uint32_t whole = orvik::crc32(0, bytes.data(), bytes.size());
    EXPECT_EQ(whole, zlibCrc(0, bytes.data(), bytes.size()));
    // Runs from 0 to 200 inclusive, so at either end one of the two parts is empty.
    for (size_t split = 0; split <= bytes.size(); ++split) {
        const uint32_t first = orvik::crc32(0, bytes.data(), split);
        // The finished CRC of the first part is passed on as it is; callers don't invert or adjust
        // it between calls.
        EXPECT_EQ(orvik::crc32(first, bytes.data() + split, bytes.size() - split), whole) << "split " << split;
    }
}

TEST(Crc32, LargeRandomBuffersMatchZlib)
{
    for (unsigned seed = 10; seed < 14; ++seed) {
        // The seed also varies the length, so the four buffers run 10 to 13 bytes past 1 MiB and
        // leave a different remainder modulo 4 each time.
        const auto bytes = randomBytes((1u << 20) + seed, seed);
        EXPECT_EQ(orvik::crc32(0, bytes.data(), bytes.size()), zlibCrc(0, bytes.data(), bytes.size()));
    }
}
