// Text helpers of the Oracle proxy: split, trim, case and byte order.
#pragma once

#include <agent-backup-utils/utils/utils.h>

#include <cstdint>
#include <string>
#include <vector>

namespace KSTUtils {

// The pieces between occurrences of a delimiter text; always at least one piece.
using agentbackuputils::split;
// The pieces up to each delimiter character: an empty text gives none, a trailing delimiter adds no empty piece.
std::vector<std::string> split(const std::string& text, char delimiter);
// Without the leading and trailing characters that are in `chars`.
std::string trim(const std::string& text, const std::string& chars);
std::string ToLower(std::string text);
using agentbackuputils::argReplace;
using agentbackuputils::getSystemPathsSlash;
uint32_t byteReverse(uint32_t value);

} // namespace KSTUtils
