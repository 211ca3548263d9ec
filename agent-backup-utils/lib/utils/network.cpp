#include "agent-backup-utils/utils/network.h"

#include <stdexcept>

namespace agentbackuputils::network {

std::pair<std::string, std::string> parseHostPort(const std::string& address, const std::string& defaultPort)
{
    const size_t first = address.find_first_not_of(' ');
    const std::string trimmed =
        first == std::string::npos ? std::string() : address.substr(first, address.find_last_not_of(' ') - first + 1);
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
        return {host, defaultPort};
    }
    return {host, port};
}

} // namespace agentbackuputils::network
