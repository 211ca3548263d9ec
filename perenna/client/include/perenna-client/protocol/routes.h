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

// Base URL of the link-redirection service that routes 40 and 41 ask; a deployment setting.
inline constexpr const char* kLinkRedirectionBaseUrl = "https://go.zelmora.com";

// A request with base URL, path and method of the route, every other member at its default; a default request
// for a number without a route.
Http::Request makeRouteRequest(const ServiceUrls& urls, int route);

} // namespace Vyre
