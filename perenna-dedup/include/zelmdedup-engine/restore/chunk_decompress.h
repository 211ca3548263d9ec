// The metadata of a restore block and the decompression of its chunk data. The metadata is a run
// of blocks without gaps, one per run of chunks: the 20-byte chunk map record, the 8-byte data key
// id and one 16-bit compression word per chunk, all big-endian. The chunk data is every chunk's
// compressed bytes in the same order; each chunk decompresses to exactly 4096 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "zelmdedup-engine/restore/chunk_meta.h"

namespace DedupEngine {

class RestoreMetaWrapper;

// The plain bytes and how many there are.
using DecompressedData = std::pair<std::unique_ptr<char[]>, uint32_t>;

// The runs in buffer order and the distinct data key ids they use. A block that does not fit in
// the remaining length is refused.
std::pair<ChunkMetaList, std::set<uint64_t>> getChunkmetaList(char* buf, int64_t length);
std::vector<CompressInfo> getCompressInfo(const RestoreMetaWrapper& meta);
// Map count times 4096, summed over the runs.
uint32_t sumOriginalDataSize(const ChunkMetaList& chunkMetaList);
// Decompresses one run; returns (source bytes consumed, destination bytes produced). A chunk whose
// input or output would leave its buffer is refused before anything of it is read or written.
std::pair<uint32_t, uint32_t> decompressByChunkMeta(const ChunkMeta& ckMeta, const char* src, uint32_t srcSize,
                                                    char* dst, uint32_t dstSize);
// Decompresses the runs of the list one after another into one new zero-filled buffer.
DecompressedData decompressData(const ChunkMetaList& chunkMetaList, const char* data, uint32_t dataSize);

} // namespace DedupEngine
