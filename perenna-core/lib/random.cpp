#include "orvik/random.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <random>

#include "orvik/exception/throw.h"

namespace orvik {

namespace {

// Whoever comes first initialises libsodium: this unit's static initialiser, or a caller that runs
// from another unit's static initialiser before it.
int sodiumStartupResult()
{
    static const int result = sodium_init();
    return result;
}

[[maybe_unused]] const int sodiumStartedAtLoad = sodiumStartupResult();

void requireSodium()
{
    const int result = sodiumStartupResult();
    if (result < 0) {
        ORVIK_THROW(orvik::exception::Exception, "failed to initialize libsodium, sodium_init[%d]", result);
    }
}

constexpr char HexDigits[] = "0123456789abcdef";

} // namespace

std::string randomString(size_t len, const std::string& char_set)
{
    if (char_set.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "empty char_set");
    }
    requireSodium();

    std::string result;
    result.reserve(len);
    const size_t setSize = char_set.size();
    if (setSize > 256) {
        for (size_t i = 0; i < len; ++i) {
            result.push_back(char_set[randombytes_uniform(static_cast<uint32_t>(setSize))]);
        }
        return result;
    }

    // Bytes at or above the largest multiple of the set size are skipped, so every position is
    // equally likely.
    const size_t limit = 256 - (256 % setSize);
    std::array<unsigned char, 256> pool;
    while (result.size() < len) {
        randombytes_buf(pool.data(), pool.size());
        for (size_t i = 0; i < pool.size() && result.size() < len; ++i) {
            if (pool[i] < limit) {
                result.push_back(char_set[pool[i] % setSize]);
            }
        }
    }
    return result;
}

void randomBlob(char* stBlob, size_t leng)
{
    requireSodium();
    randombytes_buf(stBlob, leng);
}

std::string randomBlob(size_t leng)
{
    std::string blob(leng, '\0');
    randomBlob(blob.data(), leng);
    return blob;
}

std::string randomUuid()
{
    requireSodium();
    std::array<unsigned char, UuidSize> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;

    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(HexDigits[bytes[i] >> 4]);
        text.push_back(HexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

int randomInt(int min, int max)
{
    return randomNum<int>(min, max);
}

} // namespace orvik
