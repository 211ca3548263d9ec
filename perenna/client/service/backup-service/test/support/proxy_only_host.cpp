/*
 * Holds one optional login and hands it out in the forms its users need: the proxy's script, plain
 * JSON members for a connect request, and a percent-encoded URL for stream clients. The appliance
 * is started inside the private network, while the proxy is reached on this host's loopback.
 * Tunnel counts and request lines come from the proxy's own records, so a test can compare them
 * before and after a step.
 */
#include "proxy_only_host.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace service_test {

namespace {

constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

palisor::testing::ConnectProxy::Script tunnelling(const std::optional<ProxyOnlyHost::Login>& login)
{
    // An empty third member stands for no login; otherwise it is the raw "user:password" pair.
    return {{kEstablished}, true, login ? login->user + ":" + login->password : ""};
}

// Every byte but the unreserved ones as %XX, as a URL's user info must carry ':' and '@'.
std::string percentEncoded(const std::string& text)
{
    std::string encoded;
    // Unsigned, since isalnum does not accept negative values and %02X would print them wider than
    // two digits; '@' becomes %40.
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

} // namespace

ProxyOnlyHost::WithoutProxyEnvironment::WithoutProxyEnvironment()
{
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "grpc_proxy", "no_grpc_proxy"}) {
        ::unsetenv(name);
    }
}

// Members are built in the order of their declaration: the environment is cleared first, and the
// login and the network exist before the proxy uses them.
ProxyOnlyHost::ProxyOnlyHost(std::optional<Login> login)
    : _login(std::move(login)), _proxy(tunnelling(_login), 0, _network.fd())
{}

std::unique_ptr<ApplianceProgram> ProxyOnlyHost::startAppliance(const std::string& dir,
                                                                const std::vector<std::string>& options) const
{
    std::unique_ptr<ApplianceProgram> appliance;
    _network.run([&] { appliance = std::make_unique<ApplianceProgram>(dir, options); });
    return appliance;
}

Json::Value ProxyOnlyHost::proxyInfo() const
{
    Json::Value proxy;
    proxy["use_proxy"] = true;
    proxy["url"] = "127.0.0.1";
    proxy["port"] = _proxy.port();
    proxy["active_auth"] = _login.has_value();
    proxy["username"] = _login ? Json::Value(_login->user) : Json::Value();
    proxy["password"] = _login ? Json::Value(_login->password) : Json::Value();
    return proxy;
}

std::string ProxyOnlyHost::url() const
{
    const std::string login = _login ? percentEncoded(_login->user) + ":" + percentEncoded(_login->password) + "@" : "";
    return "http://" + login + "127.0.0.1:" + std::to_string(_proxy.port());
}

size_t ProxyOnlyHost::tunnelsTo(const std::string& address) const
{
    const size_t scheme = address.find("://");
    const std::string target = scheme == std::string::npos ? address : address.substr(scheme + 3);
    const std::vector<std::string> tunnels = _proxy.tunnels();
    return static_cast<size_t>(std::count(tunnels.begin(), tunnels.end(), target));
}

std::string ProxyOnlyHost::requests() const
{
    std::string all;
    for (const std::string& request : _proxy.requests()) {
        // Only the request line is kept; a request without a line end is kept whole.
        all += request.substr(0, request.find("\r\n")) + "\n";
    }
    return all;
}

} // namespace service_test
