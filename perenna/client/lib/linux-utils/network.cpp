/*
 * Lists the numeric addresses of the machine's interfaces and classifies address texts by trying
 * the IPv4 parser first and the IPv6 parser second.
 */
#include "perenna-client/linux-utils/network.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "orvik/logger.h"

std::vector<std::string> getIpAddresses()
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        ORVIK_LOG_ERROR("Fail to get network interfaces with errno %d", errno);
        return addresses;
    }
    // Frees the list on every way out, including an exception while the vector grows.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, &::freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface entry may come without an address, and reading its family would dereference
        // null.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        char host[NI_MAXHOST] = {};
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // NI_NUMERICHOST formats the address itself, so no name lookup can delay the loop. A
        // failed entry is logged and skipped.
        const int result = ::getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        if (result != 0) {
            ORVIK_LOG_ERROR("getnameinfo() failed: %s\n", ::gai_strerror(result));
            continue;
        }
        const std::string text = host;
        if (text.compare(0, 9, "127.0.0.1") != 0) {
            addresses.push_back(text);
        }
    }
    return addresses;
}

int getIpVersion(const std::string& text)
{
    unsigned numbers[4];
    uint16_t groups[8];
    int port = -1;
    if (parseIPv4HostPort(text.c_str(), numbers, port) == 0) {
        return 1;
    }
    return parseIPv6HostPort(text.c_str(), groups, port) == 0 ? 2 : 0;
}

bool isIPv4Address(const std::string& text)
{
    return getIpVersion(text) == 1;
}

bool isIPv6Address(const std::string& text)
{
    return getIpVersion(text) == 2;
}
