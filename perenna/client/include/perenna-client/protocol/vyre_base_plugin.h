// Base of the management-server plug-ins: a list of routes the plug-in leaves alone.
#pragma once

#include <vector>

#include "perenna-client/protocol/request_service.h"

namespace Vyre {

class VyreBasePlugin : public Http::RequestServicePlugin {
public:
    VyreBasePlugin() = default;
    // Unless excluded, calls onRequest / onResponse; always 0.
    int beforeRequest(Http::Request& request) override;
    int afterResponse(const Http::Request& request, Http::Response& response) override;

    void exclude(int route) { _excluded.push_back(route); }
    bool isExcluded(const Http::Request& request) const;
    const std::vector<int>& excludedRoutes() const { return _excluded; }
    // Also excluded: requests to hosts outside the management service.
    bool isServiceOnly() const { return _serviceOnly; }

    // Same method, and the path matches the route's path with each placeholder standing for one path segment or
    // its query text (route 4: digits or nothing after "result/"; route 47: digits).
    static bool routeMatches(const Http::Request& request, int route);

protected:
    // For plug-ins that add credentials or the agent's identity: those stay with the service's own hosts.
    explicit VyreBasePlugin(bool serviceOnly) : _serviceOnly(serviceOnly) {}

    virtual void onRequest(Http::Request&) {}
    virtual void onResponse(const Http::Request&, Http::Response&) {}

private:
    std::vector<int> _excluded;
    bool _serviceOnly = false;
};

} // namespace Vyre
