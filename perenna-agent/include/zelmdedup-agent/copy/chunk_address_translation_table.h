// Where the chunks of a copied repository landed in the destination repository.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "orvik/path.h"
#include "zelmdedup-engine/util/chunk_address.h"

namespace DedupAgent::Copy {

// Held in memory; the copy job's translation files and their checkpoint are kept by the copy
// pipeline that reads them back.
// Any number of threads may add and query mappings at once.
class ChunkAddressTranslationTable {
public:
    explicit ChunkAddressTranslationTable(const orvik::Path& root) : _root(root) {}

    void addMapping(const DedupEngine::ChunkAddress& source, const DedupEngine::ChunkAddress& destination);
    std::optional<DedupEngine::ChunkAddress> queryMapping(const DedupEngine::ChunkAddress& source) const;

private:
    const orvik::Path _root;
    // Guards the mappings.
    mutable std::mutex _mutex;
    std::map<DedupEngine::ChunkAddress, DedupEngine::ChunkAddress> _mappings;
};

} // namespace DedupAgent::Copy
