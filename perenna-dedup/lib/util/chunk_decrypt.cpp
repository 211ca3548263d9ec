/*
 * Decrypts the chunks that chunk maps describe, using AES-256 in CTR mode with an initial vector
 * derived from each chunk's address. CTR keeps the length, so sizes here are those of the stored,
 * possibly still compressed bytes. decryptChunkWrapper sums these sizes to allocate one buffer,
 * then runs a callback for each map; decryptByChunkMeta does the work for a single map.
 */
#include "zelmdedup-engine/util/chunk_decrypt.h"

#include <functional>
#include <memory>

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupEngine {

uint32_t getChunkSizeAfterDecrypt(const ChunkMeta& ckMeta, int i)
{
    // Metadata with fewer compression words than chunks must not be read past its end.
    if (i < 0 || static_cast<size_t>(i) >= ckMeta.compressInfo.size()) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "chunk index[%d] beyond compress info count[%zu]. chunkmap: [%s]", i, ckMeta.compressInfo.size(),
                    ckMeta.chunkmap.str().c_str());
    }
    const CompressInfo& info = ckMeta.compressInfo[static_cast<size_t>(i)];
    switch (info.type) {
    case CompressType::None:
        // An uncompressed chunk has the full fixed length; for the compressed types the metadata
        // carries the stored size.
        return static_cast<uint32_t>(FIXED_CHUNK_LENGTH);
    case CompressType::Lz4:
    case CompressType::ZSTD:
        return info.size;
    case CompressType::Compacted:
        ORVIK_THROW(orvik::exception::Exception, "failed to decompress: Compacted. chunkmap: [%s]",
                    ckMeta.chunkmap.str().c_str());
    }
    // Reached only when the type holds a value outside the cases above.
    ORVIK_THROW(orvik::exception::Exception, "should not reach here");
}

uint32_t getSizeAfterDecrypt(const ChunkMeta& ckMeta)
{
    uint32_t size = 0;
    const int count = ckMeta.chunkmap.getMapNum();
    for (int i = 0; i < count; ++i) {
        size += getChunkSizeAfterDecrypt(ckMeta, i);
    }
    return size;
}

uint32_t sumDataSizeAfterDecrypt(const ChunkMetaList& chunkMetaList)
{
    uint32_t size = 0;
    for (const ChunkMeta& meta : chunkMetaList) {
        size += getSizeAfterDecrypt(meta);
    }
    return size;
}

// Chunks lie back to back in src, so src must hold the sum of their sizes; its length is not
// passed and cannot be checked here. If a later chunk throws, the earlier ones are already in dst.
uint32_t decryptByChunkMeta(const ChunkMeta& ckMeta, const DecryptKey* decryptKey, const char* src, char* dst,
                            uint32_t dstSize)
{
    if (decryptKey == nullptr || src == nullptr || dst == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "bad parameter [%d,%d,%d]. chunkmap: [%s]", decryptKey == nullptr,
                    src == nullptr, dst == nullptr, ckMeta.chunkmap.str().c_str());
    }
    // AES-256 reads 32 key bytes; a shorter key would be read past its end.
    if (decryptKey->keySize() != AES256_KEY_SIZE) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad decrypt key size[%zu]. chunkmap: [%s]",
                    decryptKey->keySize(), ckMeta.chunkmap.str().c_str());
    }
    ChunkAddress address = ckMeta.chunkmap.getAddress();
    uint32_t done = 0;
    const int count = ckMeta.chunkmap.getMapNum();
    for (int i = 0; i < count; ++i) {
        char iv[AES_IV_SIZE];
        // The vector depends on the address, so address has to move in step with i or the chunk
        // decrypts to garbage.
        getInitialVector(address, iv);
        const uint32_t chunkLen = getChunkSizeAfterDecrypt(ckMeta, i);
        // The sum is made in 64 bits, since a 32-bit one could wrap and pass the check.
        if (uint64_t{done} + chunkLen > dstSize) {
            ORVIK_THROW(orvik::exception::Exception,
                        "size is too large: chunkmap[%s], dest buffer size[%u], done[%u], chunkLen[%u]",
                        ckMeta.chunkmap.str().c_str(), dstSize, done, chunkLen);
        }
        // Source and destination share one offset because the length does not change. After a
        // full-length chunk and one of 1000 bytes, done is FIXED_CHUNK_LENGTH + 1000.
        aes256CtrDecrypt(src + done, chunkLen, decryptKey->key(), iv, dst + done);
        // Chunks of a map stay in one bucket: the index moves, the bucket does not.
        address.advance(1, true);
        done += chunkLen;
    }
    return done;
}

OwnedBuffer decryptChunkWrapper(const ChunkMetaList& chunkMetaList, const char* encryptData,
                                const DecryptChunkFn& decryptChunk)
{
    // Checked up front, so a missing callback also fails when the list is empty.
    if (!decryptChunk) {
        throw std::bad_function_call();
    }
    const uint32_t total = sumDataSizeAfterDecrypt(chunkMetaList);
    OwnedBuffer result{std::make_unique<char[]>(total), 0};
    uint32_t done = 0;
    for (const ChunkMeta& meta : chunkMetaList) {
        // The callback's return value moves both the input and the output position, so it must be
        // the byte count it consumed and wrote. The last argument is the room left.
        done += decryptChunk(meta, encryptData + done, result.first.get() + done, total - done);
    }
    // The reported length is what the callbacks produced, which can be less than the allocated
    // total.
    result.second = done;
    return result;
}

} // namespace DedupEngine
