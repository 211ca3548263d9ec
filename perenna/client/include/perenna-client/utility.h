// Small stateless helpers of the service.
#pragma once

#include <string>
#include <vector>

namespace Utility {

// The node name uname() reports; empty (logged) when it cannot be read.
std::string getSystemName();
// The node name without blanks, tabs, CR and LF at either end: the host name the server sees.
std::string getHostName();
// `out` = `source` with the first `pattern` replaced; -1 (out = source) when it does not occur. An empty pattern
// matches at the start.
int replaceFirst(const std::string& source, const std::string& pattern, const std::string& replacement,
                 std::string& out);
// The pieces between occurrences of a non-empty delimiter, in order, without empty pieces.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

} // namespace Utility
