/*
 * Splits a host:port address at its first colon, falling back to the caller's default port when
 * there is no colon or the port fails the checks.
 */
#include "agent-backup-utils/utils/network.h"

#include <stdexcept>

#include "agent-backup-utils/utils/utils.h"

namespace agentbackuputils::network {

std::pair<std::string, std::string> parseHostPort(const std::string& address, const std::string& defaultPort)
{
    const std::string trimmed = trim(address, " ");
    const size_t colon = trimmed.find(':');
    if (colon == std::string::npos) {
        return {trimmed, defaultPort};
    }
    std::string host = trimmed.substr(0, colon);
    std::string port = trimmed.substr(colon + 1);
    try {
        const int value = std::stoi(port);
        if (value < 0 || value > 65535) {
            return {host, defaultPort};
        }
    } catch (const std::logic_error&) {
        // std::stoi throws invalid_argument for an empty port and out_of_range for a huge one;
        // both derive from logic_error.
        return {host, defaultPort};
    }
    return {host, port};
}

} // namespace agentbackuputils::network
