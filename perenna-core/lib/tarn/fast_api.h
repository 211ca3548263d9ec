#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "orvik/path.h"
#include "orvik/socket/socket_client.h"

namespace orvik::tarn {

// The NAS operating system's local web API over its Unix socket (no magic, network byte order).
// Tokens are sent only to a listener running as root.
class FastApiClient {
public:
    explicit FastApiClient(const orvik::Path& socketPath);

    void connect();
    // The answer when its "success" reads true; raises otherwise.
    Json::Value request(const Json::Value& webapi, const std::string& user, const std::optional<std::string>& token);

private:
    orvik::SocketClient _fastApiClient;
};

// The token manager; one connection per call.
class TokenManagerClient {
public:
    explicit TokenManagerClient(const orvik::Path& socketPath) : _socketPath(socketPath) {}

    std::string createToken(const std::string& api, const std::string& method);
    void revokeToken(const std::string& token);

private:
    orvik::Path _socketPath;
};

struct ShareInfo {
    std::string name;
    uint64_t quota = 0;     // bytes
    uint64_t quotaUsed = 0; // bytes
};

// Web API calls over one connection kept for the object's life; one thread at a time.
class FastApi {
public:
    FastApi();
    virtual ~FastApi();
    FastApi(const FastApi&) = delete;
    FastApi& operator=(const FastApi&) = delete;

    ShareInfo getShareInfo(const std::string& name);
    bool isZelmInternal();

protected:
    virtual std::optional<std::string> _acquireToken(const Json::Value& webapi);

private:
    FastApiClient _fastApiClient;
};

// Calls with an administrator token per api and method, issued once, cached, and revoked when
// the object is destroyed.
class PrivilegeEscalationFastApi : public FastApi {
public:
    PrivilegeEscalationFastApi();
    ~PrivilegeEscalationFastApi() override;

protected:
    std::optional<std::string> _acquireToken(const Json::Value& webapi) override;

private:
    TokenManagerClient _tokenManagerClient;
    std::map<std::string, std::string> _privilegeMap;
};

} // namespace orvik::tarn
