// The user metadata the engine puts on an uploaded bucket object: its chunk count.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace DedupEngine {

class BucketMetaData {
public:
    // The object metadata map of a cloud upload.
    using Metadata = std::map<std::string, std::string>;

    static inline const std::string ChunkCountsKey = "chunk_counts";

    // Exactly one entry: the chunk count in decimal.
    static Metadata SetChunkCounts(uint64_t chunkCounts);
    // Empty without the entry; InvalidArgument when its value is not a whole decimal number.
    static std::optional<uint64_t> GetChunkCounts(const Metadata& metaData);
};

} // namespace DedupEngine
