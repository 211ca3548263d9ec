#include "service-handlers/settings_handlers.h"

#include "perenna-client/protocol/connection_info.h"
#include "service-handlers/info_handlers.h"
#include "utility/rate_limiter.h"

namespace {

bool hasWrongType(const Json::Value& request, const char* name, bool (Json::Value::*isType)() const)
{
    return request.isMember(name) && !(request[name].*isType)();
}

} // namespace

int ServiceGetProxyHandler::handle(const Json::Value& /*request*/, Json::Value& response)
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    response["active_auth"] = proxy.active_auth;
    response["use_proxy"] = proxy.use_proxy;
    response["url"] = proxy.url;
    response["port"] = proxy.port;
    response["username"] = proxy.username;
    response["password"] = proxy.password;
    return 0;
}

int ServiceSetProxyHandler::handle(const Json::Value& request, Json::Value& response)
{
    if (hasWrongType(request, "active_auth", &Json::Value::isBool) ||
        hasWrongType(request, "use_proxy", &Json::Value::isBool) ||
        hasWrongType(request, "url", &Json::Value::isString) ||
        hasWrongType(request, "username", &Json::Value::isString) ||
        hasWrongType(request, "password", &Json::Value::isString) ||
        hasWrongType(request, "port", &Json::Value::isInt)) {
        return refuseMemberType(response);
    }
    ConnectionInfo connection;
    ProxyInfo stored;
    const int loaded = loadConnectionInfo(getConnectionInfoMutex(), connection, stored);
    // The whole record is replaced: what the request lacks takes its default.
    ProxyInfo proxy;
    proxy.active_auth = request.get("active_auth", false).asBool();
    proxy.use_proxy = request.get("use_proxy", false).asBool();
    proxy.url = request.get("url", "").asString();
    proxy.port = request.get("port", 0).asInt();
    proxy.username = request.get("username", "").asString();
    proxy.password = request.get("password", "").asString();
    // Before the first connection the proxy is stored alone: a record of empty values would count as a connection.
    if (loaded == -2) {
        ConnectionInfoHelper::setProxyInfoAlone(getConnectionInfoMutex(), proxy);
    } else {
        ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    }
    return 0;
}

int ServiceGetBandwidthControlHandler::handle(const Json::Value& /*request*/, Json::Value& response)
{
    response["server_config"] = RateLimiter::getPolicyBandwidthConfig();
    response["client_config"] = RateLimiter::getLocalBandwidthConfig();
    return 0;
}

int ServiceSetBandwidthControlHandler::handle(const Json::Value& request, Json::Value& /*response*/)
{
    RateLimiter::setLocalBandwidthConfig(request.get("bandwidth", Json::Value()));
    return 0;
}
