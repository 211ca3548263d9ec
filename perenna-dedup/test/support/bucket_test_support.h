// Chunks and bucket files for the bucket tests: chunk contents that compress to many different
// sizes and finished images stored as bucket files.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_info.h"

namespace bucket_test {

using namespace DedupEngine;

inline constexpr uint32_t CompressCrc = BUCKET_MODE_COMPRESS | BUCKET_MODE_CHUNK_CRC;
inline constexpr uint32_t CompressParity = BUCKET_MODE_COMPRESS | BUCKET_MODE_INPLACE_PARITY;
inline constexpr uint32_t PlainParity = BUCKET_MODE_INPLACE_PARITY;
inline constexpr uint32_t EncryptedCrc = CompressCrc | BUCKET_MODE_ENCRYPT;

// 4096 bytes: a random head whose length depends on the seed, then a repeated pattern, so that
// compression gives anything from a few bytes to no gain at all.
inline std::string plainChunk(uint32_t seed)
{
    std::string bytes(FIXED_CHUNK_LENGTH, '\0');
    const size_t randomHead = (seed * 97u) % (FIXED_CHUNK_LENGTH + 1);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i < randomHead) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            bytes[i] = static_cast<char>(state >> 56);
        } else {
            bytes[i] = static_cast<char>('a' + (seed + i % 13) % 26);
        }
    }
    return bytes;
}

inline Chunk chunkOf(const std::string& bytes)
{
    return Chunk(bytes.data(), bytes.size());
}

// Stores a finished image as the bucket file of (stream, id) in the pool.
inline void storeImage(const orvik::Path& pool, uint8_t stream, uint64_t id, const char* data, size_t size)
{
    const orvik::ScopedFd fd(prepareBucketFilePath(pool, stream, id), O_WRONLY | O_CREAT | O_EXCL, 0600);
    fd.pwrite(data, size, 0);
}

} // namespace bucket_test
