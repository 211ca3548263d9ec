// Decryption of restored chunk data. Each stored chunk is its own AES-256-CTR stream under the data
// key, started from the IV of its address; decryption keeps every chunk's stored (compressed) size.
#pragma once

#include <cstdint>
#include <functional>

#include "zelmdedup-engine/restore/chunk_meta.h"
#include "zelmdedup-engine/util/crypto_util.h"

namespace DedupEngine {

class DecryptKey;

// (chunk meta, source, destination, destination size) -> bytes produced. Chooses the data key of
// the meta and normally calls decryptByChunkMeta.
using DecryptChunkFn = std::function<uint32_t(const ChunkMeta&, const char*, char*, uint32_t)>;

// Stored size of chunk `i` of the run: 4096 for an uncompressed chunk, else its recorded size.
uint32_t getChunkSizeAfterDecrypt(const ChunkMeta& ckMeta, int i);
uint32_t getSizeAfterDecrypt(const ChunkMeta& ckMeta);
uint32_t sumDataSizeAfterDecrypt(const ChunkMetaList& chunkMetaList);

// Decrypts the run's chunks from `src` into `dst` under the 32-byte `decryptKey`; returns the bytes
// written. A chunk that does not fit into `dstSize` throws after the chunks before it were written.
uint32_t decryptByChunkMeta(const ChunkMeta& ckMeta, const DecryptKey* decryptKey, const char* src, char* dst,
                            uint32_t dstSize);
// Decrypts the runs of the list one after another into one new buffer.
OwnedBuffer decryptChunkWrapper(const ChunkMetaList& chunkMetaList, const char* encryptData,
                                const DecryptChunkFn& decryptChunk);

} // namespace DedupEngine
