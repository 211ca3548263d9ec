#include "refused_peers.h"

#include <syslog.h>

#include <chrono>
#include <utility>

#include "perenna-client/base/component_log.h"

namespace {

constexpr const char* kLog = "linux_service";

} // namespace

RefusedPeers::RefusedPeers(Clock now) : _now(std::move(now)) {}

int64_t RefusedPeers::steadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RefusedPeers::refused(uid_t uid, pid_t pid)
{
    const int64_t now = _now();
    flushBefore(now);
    const auto [peer, first] = _peers.try_emplace(uid, Second{now, 0});
    if (first) {
        ::syslog(LOG_ERR, "Reject domain socket client, pid = %d, uid = %d\n", static_cast<int>(pid),
                 static_cast<int>(uid));
        PERENNA_LOG_ERROR(kLog, "reject untrusted domain socket client");
    } else {
        ++peer->second.leftOut;
    }
}

void RefusedPeers::flush()
{
    flushBefore(_now());
}

void RefusedPeers::flushBefore(int64_t now)
{
    for (auto peer = _peers.begin(); peer != _peers.end();) {
        if (peer->second.second >= now) {
            ++peer;
            continue;
        }
        if (peer->second.leftOut != 0) {
            const auto leftOut = static_cast<unsigned long long>(peer->second.leftOut);
            const auto uid = static_cast<unsigned>(peer->first);
            ::syslog(LOG_ERR, "%llu more refused from uid %u\n", leftOut, uid);
            PERENNA_LOG_ERROR(kLog, "%llu more refused from uid %u", leftOut, uid);
        }
        peer = _peers.erase(peer);
    }
}
