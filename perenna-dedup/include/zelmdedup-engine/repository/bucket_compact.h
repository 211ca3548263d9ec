// Pool maintenance over bucket files: rewriting a bucket without the data of extents nobody
// references any more, deciding whether such a rewrite pays off, and listing a pool's buckets.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "orvik/path.h"
#include "zelmdedup-engine/util/extent_set.h"

namespace DedupEngine {

class BucketFileRead;

// The extents of one bucket, bit e for chunks 32 x e .. 32 x e + 31.
using BukExtentSet = std::bitset<EXTENT_UNIT_NUM>;

// The bucket image without the stored bytes of the extents in `delBukExtSet`: their chunks become
// compacted entries of size 0, every other chunk keeps its index, bytes and CRC; mode, chunk count
// and key id stay. Only compressed buckets. Returns (chunks kept, image, image length); nothing is
// written anywhere. The set must hold every extent compacted before, or the reader refuses.
std::tuple<uint32_t, std::string, uint64_t> bucketRemoveExtent(const std::shared_ptr<BucketFileRead>& reader,
                                                               const BukExtentSet& delBukExtSet);
// The same for the bucket file of the local pool.
std::tuple<uint32_t, std::string, uint64_t> bucketRemoveExtent(const orvik::Path& poolPath, uint8_t streamId,
                                                               uint64_t bukId, const BukExtentSet& delBukExtSet);

// Whether rewriting a bucket of `bukFileSize` bytes down to `extCount` extents shrinks it enough:
// by the configured share (default 50%, 30% under a write-once lock) or by more than the
// configured byte count (default 16 MiB). A known chunk count gives the real compression ratio.
bool checkCompactThreshold(const orvik::Path& configPath, uint8_t extCount, uint64_t bukFileSize, bool isBukWormLock,
                           const std::optional<uint64_t>& chunkCount);

// Adds every bucket file below `poolPath` (stream directories 0..255 and their layers) to `bukSet`.
void traverseBucketFile(const orvik::Path& poolPath, BucketSet& bukSet);

} // namespace DedupEngine
