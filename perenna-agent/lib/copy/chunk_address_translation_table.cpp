#include "zelmdedup-agent/copy/chunk_address_translation_table.h"

namespace DedupAgent::Copy {

void ChunkAddressTranslationTable::addMapping(const DedupEngine::ChunkAddress& source,
                                              const DedupEngine::ChunkAddress& destination)
{
    std::lock_guard lock(_mutex);
    _mappings.insert_or_assign(source, destination);
}

std::optional<DedupEngine::ChunkAddress>
ChunkAddressTranslationTable::queryMapping(const DedupEngine::ChunkAddress& source) const
{
    std::lock_guard lock(_mutex);
    const auto found = _mappings.find(source);
    return found == _mappings.end() ? std::nullopt : std::optional(found->second);
}

} // namespace DedupAgent::Copy
