// The management server's routes by number: method, base URL and path of each.
#pragma once

#include <string>

#include "perenna-client/protocol/http_types.h"

struct ServiceUrls {
    std::string serviceUrl;
    std::string authUrl;
    std::string keyServiceUrl;
};

namespace Vyre {

// Route numbers run from 0 to kRouteCount - 1.
inline constexpr int kRouteCount = 62;

// Base URL of the outside link-redirection service that routes 40 and 41 ask: the environment's
// "VYRE_LINK_REDIRECTION_URL", else the vendor's own host.
inline constexpr const char* LinkRedirectionUrlEnvKey = "VYRE_LINK_REDIRECTION_URL";
inline constexpr const char* kDefaultLinkRedirectionBaseUrl = "https://go.zelmora.com";
std::string linkRedirectionBaseUrl();

// A request with base URL, path and method of the route, every other member at its default (routes 40 and 41
// marked as going outside the service); a default request for a number without a route.
Http::Request makeRouteRequest(const ServiceUrls& urls, int route);

} // namespace Vyre
