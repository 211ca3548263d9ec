// What the backup pipeline decided about a chunk, and the fingerprint that identifies its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace DedupEngine {

enum class ChunkType : uint8_t { Raw = 0, New = 1, Dup = 2, Zero = 3, ShortDup = 4, ShortZero = 5, Hole = 6 };

// "Raw", "New", ...; "Unknown" for a value outside the enumeration.
const char* chunkTypeName(ChunkType type);
// Stored under an address: New, Dup, ShortDup, ShortZero. Raw and unknown values are refused.
bool has_address(ChunkType type);
// Stored with data whose fingerprints a segment carries: New, ShortDup, ShortZero.
bool has_fingerprint(ChunkType type);

inline constexpr size_t CHUNK_HASH_LENGTH = 32;

// SHA-256 of a chunk's bytes.
struct Fingerprint : std::array<uint8_t, CHUNK_HASH_LENGTH> {
    // The digest of 4096 zero bytes.
    static const Fingerprint ZeroFingerprintData;

    bool isZeroFingerprint() const { return *this == ZeroFingerprintData; }
};

} // namespace DedupEngine
