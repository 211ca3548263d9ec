// The id of a chain of cloud segments: "<stream uuid>_<connection config id>_<segment index>".
#pragma once

#include <cstdint>
#include <string>

namespace DedupEngine {

std::string buildSaasChainId(const std::string& streamUuid, uint64_t connectionConfigId, uint64_t segmentIndex);
// The segment index of a chain id. A stream UUID that holds an underscore makes the id unparsable.
uint64_t parseSaasSegmentIndex(const std::string& chainId);

} // namespace DedupEngine
