#include <agent-backup-utils/platform/linux/network.h>
#include <agent-backup-utils/utils/log.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace agentbackuputils::network {

namespace {

constexpr const char* kComponent = "default_component";
constexpr size_t kMacLength = 6;

const std::vector<std::string>& virtual_mac()
{
    static const std::vector<std::string> prefixes = {"00:05:69", "00:0C:29", "00:50:56", "00:1C:42",
                                                      "00:03:FF", "00:0F:4B", "00:16:3E", "08:00:27"};
    return prefixes;
}

bool isVirtual(const std::string& mac)
{
    return std::any_of(virtual_mac().begin(), virtual_mac().end(),
                       [&mac](const std::string& prefix) { return mac.compare(0, prefix.size(), prefix) == 0; });
}

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

} // namespace

bool is_all_zero(const uint8_t* bytes, size_t count)
{
    return std::all_of(bytes, bytes + count, [](uint8_t byte) { return byte == 0; });
}

std::vector<std::string> getMAC()
{
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        AB_LOG_ERR(kComponent, "Fail to get network interfaces with errno %d", errno);
        return {"getMAC error"};
    }
    const std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);

    std::vector<std::string> macs;
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (is_all_zero(link->sll_addr, kMacLength)) {
            continue;
        }
        char text[18];
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", link->sll_addr[0], link->sll_addr[1],
                      link->sll_addr[2], link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
        AB_LOG_INFO(kComponent, "found MAC: %s", text);
        if (!isVirtual(text)) {
            macs.emplace_back(text);
        }
    }
    return macs;
}

} // namespace agentbackuputils::network
