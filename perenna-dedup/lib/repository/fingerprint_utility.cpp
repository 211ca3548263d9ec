/*
 * Computes the SHA-256 digest that serves as the fingerprint of a chunk's data.
 */
#include "zelmdedup-engine/repository/fingerprint_utility.h"

#include <openssl/sha.h>

#include "zelmdedup-engine/util/chunk_info.h"

namespace DedupEngine {

Fingerprint FingerprintUtility::ComputeFingerprintByChunkData(const char* chunkData, size_t chunkSize)
{
    Fingerprint digest;
    ::SHA256(reinterpret_cast<const unsigned char*>(chunkData), chunkSize, digest.data());
    return digest;
}

Fingerprint FingerprintUtility::ComputeFingerprint(const Chunk& chunk)
{
    // An empty chunk is hashed with a valid pointer and length 0, so its own data pointer does not
    // matter and NoData is not read.
    static constexpr char NoData[1] = {};
    return ComputeFingerprintByChunkData(chunk.empty() ? NoData : chunk.cdata(), chunk.size());
}

} // namespace DedupEngine
