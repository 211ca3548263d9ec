/*
 * Stores a chunk count as decimal text in a metadata map and reads it back, giving nullopt when
 * the key is absent.
 */
#include "zelmdedup-engine/meta/cloud_metadata.h"

#include "orvik/fmt/text.h"

namespace DedupEngine {

BucketMetaData::Metadata BucketMetaData::SetChunkCounts(uint64_t chunkCounts)
{
    return {{ChunkCountsKey, std::to_string(chunkCounts)}};
}

std::optional<uint64_t> BucketMetaData::GetChunkCounts(const Metadata& metaData)
{
    const auto entry = metaData.find(ChunkCountsKey);
    if (entry == metaData.end()) {
        return std::nullopt;
    }
    return orvik::fmt::to_uint64(entry->second);
}

} // namespace DedupEngine
