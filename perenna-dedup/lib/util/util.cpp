/*
 * Small helpers that keep no state and do not call one another. The digit, prefix and suffix tests
 * work on C strings, the parity step changes its output buffer in place, and the two numeric
 * helpers throw InvalidArgument for values they cannot represent.
 */
#include "util/util.h"

#include <bit>
#include <cstring>
#include <limits>

#include "orvik/exception/throw.h"

namespace DedupEngine {

bool isNumber(const char* s)
{
    if (s == nullptr || *s == '\0') {
        return false;
    }
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') {
            return false;
        }
    }
    return true;
}

void calculateParity(const char* chunk, size_t length, char* parity)
{
    size_t done = 0;
    // Length 19 takes two 8-byte steps and then three single bytes. The words go through memcpy
    // because neither pointer need be aligned. XORing the same chunk in again undoes it.
    for (; done + sizeof(uint64_t) <= length; done += sizeof(uint64_t)) {
        uint64_t word;
        uint64_t acc;
        std::memcpy(&word, chunk + done, sizeof(word));
        std::memcpy(&acc, parity + done, sizeof(acc));
        acc ^= word;
        std::memcpy(parity + done, &acc, sizeof(acc));
    }
    for (; done < length; ++done) {
        parity[done] ^= chunk[done];
    }
}

uint32_t ceilToMB(uint32_t bytes)
{
    constexpr uint64_t mebibyte = 1048576;
    // Widened first so the sum cannot wrap: 1048577 gives 2097152, and inputs above 4293918720
    // round to 2^32 and throw.
    const uint64_t rounded = (uint64_t{bytes} + mebibyte - 1) / mebibyte * mebibyte;
    // Wrapping to a small size would let a caller allocate too little for `bytes`.
    if (rounded > std::numeric_limits<uint32_t>::max()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid value[%lu]", static_cast<unsigned long>(bytes));
    }
    return static_cast<uint32_t>(rounded);
}

uint32_t getBitShift(uint64_t value)
{
    // Zero has no set bit and throws too; 4096 gives 12, while 1 and 2 both give 1.
    if (!std::has_single_bit(value)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid value[%lu]", static_cast<unsigned long>(value));
    }
    return value == 1 ? 1 : static_cast<uint32_t>(std::countr_zero(value));
}

bool startswith(const char* name, const char* prefix)
{
    if (prefix == nullptr || *prefix == '\0') {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid prefix[%s]", prefix == nullptr ? "" : prefix);
    }
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool endswith(const char* name, const char* suffix)
{
    if (suffix == nullptr || *suffix == '\0') {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid suffix[%s]", suffix == nullptr ? "" : suffix);
    }
    const size_t nameLength = std::strlen(name);
    const size_t suffixLength = std::strlen(suffix);
    // The length test comes first, since a longer suffix would put the pointer before the start of
    // name.
    return nameLength >= suffixLength && std::strcmp(name + nameLength - suffixLength, suffix) == 0;
}

} // namespace DedupEngine
