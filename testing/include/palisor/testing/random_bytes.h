// Reproducible random content: the same size and seed give the same bytes on every run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace palisor::testing {

inline std::string randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// Faster for large sizes: eight bytes at a time (fingerprint tables, say).
inline std::vector<char> randomWords(size_t size, uint64_t seed)
{
    std::vector<char> bytes(size);
    std::mt19937_64 generator(seed);
    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        const uint64_t word = generator();
        std::memcpy(bytes.data() + at, &word, std::min(sizeof(word), size - at));
    }
    return bytes;
}

} // namespace palisor::testing
