// A host whose only way to the appliance is an HTTP proxy, as on a network that lets nothing else out.
#pragma once

#include <json/value.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "palisor/testing/connect_proxy.h"
#include "palisor/testing/private_network.h"
#include "service_daemon_host.h"

namespace service_test {

// The appliance program runs in a network of its own, and the tree's connect proxy, listening on this host's
// loopback, opens its tunnels in there: the daemon reaches the appliance's management service and backup server
// through the proxy or not at all. Made inside the test's private namespace, after its forks, since the proxy
// serves on threads; the proxy settings of the environment are cleared there, so that only the stored ones count.
class ProxyOnlyHost {
public:
    struct Login {
        std::string user;
        std::string password;
    };

    // With `login`, the proxy asks every request for it.
    explicit ProxyOnlyHost(std::optional<Login> login = std::nullopt);

    // The appliance program, started in its network.
    std::unique_ptr<ApplianceProgram> startAppliance(const std::string& dir,
                                                     const std::vector<std::string>& options = {}) const;
    // The proxy as the command-line client's connect names it in the login's "proxy_info".
    Json::Value proxyInfo() const;
    const std::optional<Login>& login() const { return _login; }
    int port() const { return _proxy.port(); }
    // The proxy as a login's streams name it: "http://[user:password@]127.0.0.1:<port>", the login percent-encoded.
    std::string url() const;
    // The tunnels the proxy opened to `address`: "host:port", or a URL of that host and port.
    size_t tunnelsTo(const std::string& address) const;
    // Every request the proxy took, for a failure message.
    std::string requests() const;

private:
    struct WithoutProxyEnvironment {
        WithoutProxyEnvironment();
    };

    const WithoutProxyEnvironment _environment;
    const std::optional<Login> _login;
    const palisor::testing::PrivateNetwork _network;
    palisor::testing::ConnectProxy _proxy;
};

} // namespace service_test
