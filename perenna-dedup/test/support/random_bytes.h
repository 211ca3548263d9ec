// Reproducible random content: the same size and seed give the same bytes on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

inline std::string randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}
