// Sample keys for the index tests.
#pragma once

#include <cstdint>
#include <string>

#include "zelmdedup-engine/util/struct.h"

namespace dedup_test {

// Ten bytes of key that differ for every n.
inline std::string keyOf(uint32_t n)
{
    std::string key(DedupEngine::SAMPLE_HASH_LENGTH, '\0');
    uint64_t state = n * 0x9E3779B97F4A7C15ull + 11;
    for (char& byte : key) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<char>(state >> 56);
    }
    return key;
}

} // namespace dedup_test
