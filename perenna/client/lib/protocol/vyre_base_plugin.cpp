#include "perenna-client/protocol/vyre_base_plugin.h"

#include <algorithm>
#include <array>
#include <optional>
#include <regex>
#include <string>

#include "perenna-client/protocol/routes.h"

namespace Vyre {

namespace {

std::string escapeRegex(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// ":name" stands for one segment or its query text.
std::string pathPattern(const std::string& path)
{
    static const std::regex placeholder(":[A-Za-z_]+");
    std::string pattern;
    auto last = path.cbegin();
    for (std::sregex_iterator it(path.begin(), path.end(), placeholder), end; it != end; ++it) {
        pattern += escapeRegex(std::string(last, path.cbegin() + it->position())) + "[^/]*";
        last = path.cbegin() + it->position() + it->length();
    }
    return pattern + escapeRegex(std::string(last, path.cend()));
}

struct RoutePattern {
    int32_t method = Http::GET;
    std::optional<std::regex> path;
};

const std::array<RoutePattern, kRouteCount>& routePatterns()
{
    static const std::array<RoutePattern, kRouteCount> patterns = [] {
        std::array<RoutePattern, kRouteCount> built;
        for (int route = 0; route < kRouteCount; ++route) {
            const Http::Request request = makeRouteRequest(ServiceUrls{}, route);
            built[route].method = request.method;
            if (route == 4) {
                built[route].path.emplace(R"(/agent-backup/v1/agent/running-task/result/\d*)");
            } else if (route == 47) {
                built[route].path.emplace(R"(/agent-backup/v1/device/\d+/backup-plan)");
            } else if (!request.path.empty()) {
                built[route].path.emplace(pathPattern(request.path));
            }
        }
        return built;
    }();
    return patterns;
}

} // namespace

int VyreBasePlugin::beforeRequest(Http::Request& request)
{
    if (!isExcluded(request)) {
        onRequest(request);
    }
    return 0;
}

int VyreBasePlugin::afterResponse(const Http::Request& request, Http::Response& response)
{
    if (!isExcluded(request)) {
        onResponse(request, response);
    }
    return 0;
}

bool VyreBasePlugin::isExcluded(const Http::Request& request) const
{
    if (_serviceOnly && request.outsideService) {
        return true;
    }
    return std::any_of(_excluded.begin(), _excluded.end(),
                       [&request](int route) { return routeMatches(request, route); });
}

bool VyreBasePlugin::routeMatches(const Http::Request& request, int route)
{
    if (route < 0 || route >= kRouteCount) {
        return false;
    }
    const RoutePattern& pattern = routePatterns()[route];
    return pattern.path && request.method == pattern.method && std::regex_match(request.path, *pattern.path);
}

} // namespace Vyre
