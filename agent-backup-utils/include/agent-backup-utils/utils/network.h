// Host and port of an address text.
#pragma once

#include <string>
#include <utility>

namespace agentbackuputils::network {

// Spaces trimmed; split at the first ":". A missing port, or one that does not start with a number from 0 to
// 65535, gives `defaultPort`; a usable port is returned as written. Never throws.
std::pair<std::string, std::string> parseHostPort(const std::string& address, const std::string& defaultPort);

} // namespace agentbackuputils::network
