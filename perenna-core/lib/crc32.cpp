/*
 * Computes the reflected CRC-32 of a buffer, in crc32() through libdeflate and in the other
 * functions by bit, table and slicing methods that trade table space against speed. The latter
 * invert the previous checksum on entry and the result on exit, so the checksum of one part can be
 * passed in to continue with the next, starting from 0. The sliced variants consume whole blocks
 * and leave the remainder to bytewise().
 */
#include "orvik/crc32.h"

#include <libdeflate.h>

#include <array>
#include <bit>
#include <cstring>

namespace orvik {

namespace {

static_assert(std::endian::native == std::endian::little, "the word-wise variants read little-endian words");

constexpr uint32_t Polynomial = 0xEDB88320;
constexpr size_t TableCount = 16;

using Crc32Table = std::array<uint32_t, 256>;

// Divides by the polynomial one bit at a time, lowest bit first. For shiftBits(128, 8), seven
// steps halve 128 down to 1 and the eighth yields the polynomial, the value asserted for entry 128
// below.
constexpr uint32_t shiftBits(uint32_t value, int bits)
{
    for (int i = 0; i < bits; ++i) {
        value = (value >> 1) ^ ((value & 1) ? Polynomial : 0);
    }
    return value;
}

constexpr std::array<Crc32Table, TableCount> makeLookup()
{
    std::array<Crc32Table, TableCount> tables{};
    for (uint32_t i = 0; i < 256; ++i) {
        tables[0][i] = shiftBits(i, 8);
    }
    // Each table advances the one before it by a further zero byte, so tables[k][i] is the effect
    // of byte i with k bytes after it. The sliced steps rely on this to look up several bytes
    // independently.
    for (size_t k = 1; k < TableCount; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t previous = tables[k - 1][i];
            tables[k][i] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr std::array<uint32_t, 16> makeNibbleTable()
{
    std::array<uint32_t, 16> table{};
    for (uint32_t i = 0; i < 16; ++i) {
        table[i] = shiftBits(i, 4);
    }
    return table;
}

// Built by the compiler, so the tables sit in read-only data from load time.
constexpr std::array<Crc32Table, TableCount> Crc32Lookup = makeLookup();

static_assert(Crc32Lookup[0][1] == 0x77073096);
static_assert(Crc32Lookup[0][128] == 0xEDB88320);

inline uint32_t byteStep(uint32_t crc, unsigned char byte)
{
    // In the reflected form the next byte meets the low end of the register, and the upper 24 bits
    // just move down.
    return (crc >> 8) ^ Crc32Lookup[0][(crc ^ byte) & 0xFF];
}

inline uint32_t bytewise(uint32_t crc, const unsigned char* current, size_t length)
{
    while (length-- != 0) {
        crc = byteStep(crc, *current++);
    }
    return crc;
}

inline uint32_t loadWord(const unsigned char* at)
{
    uint32_t word;
    // memcpy, because the input may start at any address and a direct word read would require
    // alignment.
    std::memcpy(&word, at, sizeof(word));
    return word;
}

// Bytes of a word from the most to the least significant, looked up in four consecutive tables.
inline uint32_t lookupWord(uint32_t word, size_t firstTable)
{
    return Crc32Lookup[firstTable][word >> 24] ^ Crc32Lookup[firstTable + 1][(word >> 16) & 0xFF] ^
           Crc32Lookup[firstTable + 2][(word >> 8) & 0xFF] ^ Crc32Lookup[firstTable + 3][word & 0xFF];
}

inline uint32_t slice8Step(uint32_t crc, const unsigned char* at)
{
    // The running crc is 32 bits wide, so it mixes with the first four bytes only. The first byte
    // has seven more behind it and uses table 7; the last one uses table 0.
    const uint32_t one = loadWord(at) ^ crc;
    const uint32_t two = loadWord(at + 4);
    return lookupWord(two, 0) ^ lookupWord(one, 4);
}

inline uint32_t slice16Step(uint32_t crc, const unsigned char* at)
{
    const uint32_t one = loadWord(at) ^ crc;
    const uint32_t two = loadWord(at + 4);
    const uint32_t three = loadWord(at + 8);
    const uint32_t four = loadWord(at + 12);
    // Same scheme as slice8Step() over 16 bytes, from table 15 for the first byte down to table 0
    // for the last.
    return lookupWord(four, 0) ^ lookupWord(three, 4) ^ lookupWord(two, 8) ^ lookupWord(one, 12);
}

inline uint32_t slice16Block(uint32_t crc, const unsigned char* at)
{
    crc = slice16Step(crc, at);
    crc = slice16Step(crc, at + 16);
    crc = slice16Step(crc, at + 32);
    return slice16Step(crc, at + 48);
}

constexpr size_t BlockSize = 64;

} // namespace

// Carry-less multiplication where the processor has it: several times the table-driven rate.
uint32_t crc32(uint32_t previousCrc32, const void* data, size_t length)
{
    // libdeflate does the inversions itself, so the previous checksum goes in as it is.
    return libdeflate_crc32(previousCrc32, data, length);
}

uint32_t crc32_bitwise(const void* data, size_t length, uint32_t previousCrc32)
{
    const auto* current = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previousCrc32;
    while (length-- != 0) {
        // The byte enters at the low end, and eight shifts then move it out through the
        // polynomial.
        crc ^= *current++;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1) ? Polynomial : 0);
        }
    }
    return ~crc;
}

uint32_t crc32_halfbyte(const void* data, size_t length, uint32_t previousCrc32)
{
    static constexpr std::array<uint32_t, 16> NibbleLookup = makeNibbleTable();
    static_assert(NibbleLookup[1] == 0x1DB71064 && NibbleLookup[8] == 0xEDB88320);

    const auto* current = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previousCrc32;
    while (length-- != 0) {
        // The low nibble goes first, since the reflected form consumes the least significant bits
        // first. The register has moved by four bits before the high nibble is mixed in.
        crc = NibbleLookup[(crc ^ *current) & 0x0F] ^ (crc >> 4);
        crc = NibbleLookup[(crc ^ (*current >> 4)) & 0x0F] ^ (crc >> 4);
        ++current;
    }
    return ~crc;
}

uint32_t crc32_1byte(const void* data, size_t length, uint32_t previousCrc32)
{
    return ~bytewise(~previousCrc32, static_cast<const unsigned char*>(data), length);
}

uint32_t crc32_1byte_tableless(const void* data, size_t length, uint32_t previousCrc32)
{
    const auto* current = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previousCrc32;
    while (length-- != 0) {
        // Works out the table entry for this index on the spot, which saves the table at the price
        // of eight steps per byte.
        uint32_t entry = (crc ^ *current++) & 0xFF;
        for (int bit = 0; bit < 8; ++bit) {
            // Multiplying by the low bit selects the polynomial or 0 without a branch.
            entry = (entry >> 1) ^ (Polynomial * (entry & 1));
        }
        crc = (crc >> 8) ^ entry;
    }
    return ~crc;
}

uint32_t crc32_1byte_tableless2(const void* data, size_t length, uint32_t previousCrc32)
{
    const auto* current = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previousCrc32;
    while (length-- != 0) {
        const uint32_t index = (crc ^ *current++) & 0xFF;
        uint32_t entry = 0;
        // Index 5 combines the entries of 1 and 4: for bits 0 and 2 the mask is 0u - 1, all ones,
        // and for the other bits it is 0.
        for (int bit = 0; bit < 8; ++bit) {
            // The table is linear: the entry of an index is the XOR of the entries of its set bits.
            entry ^= Crc32Lookup[0][1u << bit] & (0u - ((index >> bit) & 1));
        }
        crc = (crc >> 8) ^ entry;
    }
    return ~crc;
}

uint32_t crc32_8bytes(const void* data, size_t length, uint32_t previousCrc32)
{
    const auto* current = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previousCrc32;
    // For 20 bytes this takes two steps of 8 and leaves 4 to bytewise().
    for (; length >= 8; length -= 8, current += 8) {
        crc = slice8Step(crc, current);
    }
    return ~bytewise(crc, current, length);
}

uint32_t crc32_4x8bytes(const void* data, size_t length, uint32_t previousCrc32)
{
    constexpr size_t Unroll = 4;
    constexpr size_t Block = Unroll * 8;
    const auto* current = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previousCrc32;
    // The inner loop advances current, so this one only lowers length. 70 bytes make two blocks of
    // 32 and a rest of 6.
    for (; length >= Block; length -= Block) {
        for (size_t step = 0; step < Unroll; ++step, current += 8) {
            crc = slice8Step(crc, current);
        }
    }
    return ~bytewise(crc, current, length);
}

uint32_t crc32_16bytes(const void* data, size_t length, uint32_t previousCrc32)
{
    const auto* current = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previousCrc32;
    // 150 bytes make two blocks of 64 and a rest of 22.
    for (; length >= BlockSize; length -= BlockSize, current += BlockSize) {
        crc = slice16Block(crc, current);
    }
    return ~bytewise(crc, current, length);
}

uint32_t crc32_16bytes_prefetch(const void* data, size_t length, uint32_t previousCrc32, size_t prefetchAhead)
{
    const auto* current = static_cast<const unsigned char*>(data);
    uint32_t crc = ~previousCrc32;
    // Written as a subtraction so a huge prefetchAhead cannot overflow the comparison.
    while (length >= BlockSize && length - BlockSize >= prefetchAhead) {
        // The loop condition keeps this address at least one block before the end of the input.
        __builtin_prefetch(current + prefetchAhead);
        crc = slice16Block(crc, current);
        length -= BlockSize;
        current += BlockSize;
    }
    // The rest can be longer than a block: with 400 bytes and a prefetchAhead of 256 the loop runs
    // at 400 and 336 and stops at 272, which are then taken bytewise.
    return ~bytewise(crc, current, length);
}

} // namespace orvik
