// Maintenance over compositions: repairing a record's map bytes from its parity, listing the
// compositions under a root, and the sub-files a record spans.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "zelmdedup-engine/repository/composition_format.h"

namespace DedupEngine {

class CompositionFile;
class ServerRepository;

// (logical offset of the repaired bytes, their number); (0, 0) when the maps were intact.
std::pair<uint64_t, uint32_t> recoverComposition(const orvik::Path& comPath, uint8_t streamID, uint64_t sessionID,
                                                 uint64_t offset);

std::set<CompAddrID> traverseComposition(const orvik::Path& compPath);
void traverse_composition(uint8_t streamID, const orvik::Path& compDir, std::set<CompAddrID>& compSet);

class CompositionUtility {
public:
    // (first, last) sub-file of the record at `compHeadOffset`; `file` has sub-file 0 open.
    static std::pair<uint64_t, uint64_t> GetSubFileIdRange(CompositionFile& file, uint64_t compHeadOffset);
    static std::pair<uint64_t, uint64_t> ListCompositionFiles(const orvik::Path& comPath, uint8_t streamID,
                                                              uint64_t sessionID, uint64_t compHeadOffset);
    // Makes the backend fetch every sub-file of the record at `compAddress` into its local cache.
    static std::pair<uint64_t, uint64_t> EnsureLocalCompositionFiles(const orvik::AuthInfo& authInfo,
                                                                     const orvik::DedupResourceContext& context,
                                                                     const ServerRepository& serverRepo,
                                                                     const CompAddress& compAddress);
};

} // namespace DedupEngine
