// The login of an agent at its appliance's deduplicating repository server, built from what the agent holds: the
// device token, the server's certificate, the stored proxy settings and the address of the appliance's API service.
#pragma once

#include <optional>
#include <string>

#include "orvik/authinfo.h"
#include "perenna-client/protocol/connection_info.h"

// The proxy URL of the stored settings, nothing when no proxy is in use. User name and password are
// percent-encoded, so no character of theirs can change the proxy host. A credential: never logged.
std::optional<std::string> buildHttpProxyServer(const ProxyInfo& proxy);

namespace KSR {

// Where the repository server of the appliance is reached.
struct RepositoryServer {
    std::string host; // of the API service's URL
    std::string port; // of the API service's URL, "8443" when it has none that is usable
    std::string address;
    std::optional<std::string> httpProxyServer;
};

// Reads the stored proxy settings and points DEFAULT_NGINX_PORT at the API service's port (written only when it
// changes, so every later login and child process sees it); the address is DEDUP_SERVER_ADDRESS when set, else the
// host.
RepositoryServer locateRepositoryServer();

// Empty when the device token cannot be read (no request is sent then) or the server refuses its certificate. A
// certificate request that the service's stop ended throws as it (Vyre::endedByStop), logged as that one INFO line.
std::optional<orvik::AuthInfo> getAuthInfo(const std::string& token);

} // namespace KSR
