/*
 * Builds the text id of a segment chain and reads the segment index back from it.
 */
#include "util/chain_id.h"

#include <regex>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/util/sprintf.h"

namespace DedupEngine {

std::string buildSaasChainId(const std::string& streamUuid, uint64_t connectionConfigId, uint64_t segmentIndex)
{
    return orvik::util::sprintf("%s_%lu_%lu", streamUuid.c_str(), static_cast<unsigned long>(connectionConfigId),
                                static_cast<unsigned long>(segmentIndex));
}

uint64_t parseSaasSegmentIndex(const std::string& chainId)
{
    // The whole id must consist of exactly three non-empty parts without underscores: "ab-cd_7_3"
    // yields 3, while "a_b_7_3" throws. The static pattern is compiled once.
    static const std::regex pattern("([^_]+)_([^_]+)_([^_]+)", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(chainId, match, pattern)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Failed to parse segment index from chain_id[%s]",
                    chainId.c_str());
    }
    return orvik::fmt::to_uint64(match[3].str());
}

} // namespace DedupEngine
