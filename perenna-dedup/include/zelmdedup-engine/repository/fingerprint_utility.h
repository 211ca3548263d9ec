// The fingerprint of chunk data: its SHA-256 digest.
#pragma once

#include <cstddef>

#include "zelmdedup-engine/util/chunk_type.h"

namespace DedupEngine {

class Chunk;

class FingerprintUtility {
public:
    static Fingerprint ComputeFingerprintByChunkData(const char* chunkData, size_t chunkSize);
    // A chunk without data is hashed as no bytes.
    static Fingerprint ComputeFingerprint(const Chunk& chunk);
};

} // namespace DedupEngine
