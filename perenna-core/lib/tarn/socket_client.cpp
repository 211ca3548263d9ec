#include <cmath>

#include "orvik/env_settings.h"
#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "tarn/fast_api.h"

namespace orvik::tarn {

namespace {

constexpr int ReplyWaitSeconds = 10;
constexpr double BytesPerMiB = 1048576;

bool succeeded(const Json::Value& answer)
{
    return answer.isObject() && answer.isMember("success") && orvik::fmt::get_bool_member(answer, "success");
}

// Credentials go only to a listener running as root.
void requireRootPeer(const orvik::SocketClientBase& client, const orvik::Path& socketPath)
{
    if (client.peerUid() != 0) {
        ORVIK_THROW(orvik::exception::NoPerm, "listener of socket[%s] is not root", socketPath.c_str());
    }
}

Json::Value exchange(const orvik::Path& socketPath, const Json::Value& request)
{
    orvik::SocketClient client(socketPath, "");
    client.connect(orvik::ConvertEndian::ToNetwork);
    requireRootPeer(client, socketPath);
    return client.request(request, ReplyWaitSeconds);
}

uint64_t mibToBytes(const Json::Value& data, const char* key)
{
    if (!data.isObject() || !data.isMember(key)) {
        return 0;
    }
    return static_cast<uint64_t>(orvik::fmt::get_float_member(data, key) * static_cast<float>(BytesPerMiB));
}

} // namespace

FastApiClient::FastApiClient(const orvik::Path& socketPath) : _fastApiClient(socketPath, "") {}

void FastApiClient::connect()
{
    _fastApiClient.connect(orvik::ConvertEndian::ToNetwork);
}

Json::Value FastApiClient::request(const Json::Value& webapi, const std::string& user,
                                   const std::optional<std::string>& token)
{
    Json::Value request;
    request["params"] = webapi;
    request["runner"]["username"] = user;
    const std::string shown = orvik::fmt::to_string(request); // without the token
    if (token) {
        requireRootPeer(_fastApiClient, _fastApiClient.getSocketPath());
        request["token"] = *token;
    }
    const Json::Value answer = _fastApiClient.request(request, ReplyWaitSeconds);
    if (!succeeded(answer)) {
        ORVIK_THROW(orvik::exception::Exception, "Send request [%s] to fastapi failed with response [%s] ",
                    shown.c_str(), orvik::fmt::to_string(answer).c_str());
    }
    return answer;
}

std::string TokenManagerClient::createToken(const std::string& api, const std::string& method)
{
    Json::Value request;
    request["type"] = "issue";
    request["service"] = "fastapi";
    Json::Value entry;
    entry["api"] = api;
    entry["method"] = method;
    request["payload"].append(entry);
    const Json::Value answer = exchange(_socketPath, request);
    if (!succeeded(answer)) {
        ORVIK_THROW(orvik::exception::Exception, "Failed to issue token request [%s] with response[%s] ",
                    orvik::fmt::to_string(request).c_str(), orvik::fmt::to_string(answer).c_str());
    }
    if (!answer.isMember("token")) {
        ORVIK_THROW(orvik::exception::Exception, "Failed to get token with response [%s] ",
                    orvik::fmt::to_string(answer).c_str());
    }
    return orvik::fmt::get_str_member(answer, "token");
}

void TokenManagerClient::revokeToken(const std::string& token)
{
    Json::Value request;
    request["type"] = "revoke";
    request["token"] = token;
    request["service"] = "fastapi";
    request["payload"] = Json::Value::null;
    const Json::Value answer = exchange(_socketPath, request);
    if (!succeeded(answer)) {
        ORVIK_LOG_ERROR("failed to revoke a fastapi token, response [%s]", orvik::fmt::to_string(answer).c_str());
    }
}

FastApi::FastApi() : _fastApiClient(orvik::getTarnFastApiSocketPath())
{
    _fastApiClient.connect();
}

FastApi::~FastApi() = default;

ShareInfo FastApi::getShareInfo(const std::string& name)
{
    Json::Value webapi;
    webapi["api"] = "ZELM.Core.Share";
    webapi["method"] = "get";
    webapi["version"] = 1;
    webapi["name"] = name;
    webapi["additional"].append("share_quota");
    const Json::Value answer = _fastApiClient.request(webapi, "SYSTEM_ADMIN", _acquireToken(webapi));
    const Json::Value data = answer.isMember("data") ? answer["data"] : Json::Value();
    return ShareInfo{name, mibToBytes(data, "quota_value"), mibToBytes(data, "share_quota_used")};
}

bool FastApi::isZelmInternal()
{
    Json::Value webapi;
    webapi["api"] = "ZELM.KasmereCenter.Core";
    webapi["method"] = "is_zelm_internal";
    webapi["version"] = 1;
    const Json::Value answer = _fastApiClient.request(webapi, "Kasmere", _acquireToken(webapi));
    const Json::Value& data = answer["data"];
    return data.isObject() && data.isMember("is_internal") && orvik::fmt::get_int_member(data, "is_internal") != 0;
}

std::optional<std::string> FastApi::_acquireToken(const Json::Value& /*webapi*/)
{
    return std::nullopt;
}

PrivilegeEscalationFastApi::PrivilegeEscalationFastApi() : _tokenManagerClient(orvik::getTarnTokenManagerSocketPath())
{}

PrivilegeEscalationFastApi::~PrivilegeEscalationFastApi()
{
    for (const auto& [key, token] : _privilegeMap) {
        try {
            _tokenManagerClient.revokeToken(token);
        } catch (const orvik::exception::Exception&) {
            orvik::exception::handleException(orvik::exception::HandleType::Ignore, "FAILED to revoke token");
        }
    }
}

std::optional<std::string> PrivilegeEscalationFastApi::_acquireToken(const Json::Value& webapi)
{
    const auto text = [&](const char* key) {
        return webapi.isObject() && webapi.isMember(key) ? orvik::fmt::get_str_member(webapi, key) : std::string();
    };
    const std::string api = text("api");
    const std::string method = text("method");
    const std::string key = api + "_" + method;
    if (const auto found = _privilegeMap.find(key); found != _privilegeMap.end()) {
        return found->second;
    }
    const std::string token = _tokenManagerClient.createToken(api, method);
    _privilegeMap.emplace(key, token);
    return token;
}

} // namespace orvik::tarn
