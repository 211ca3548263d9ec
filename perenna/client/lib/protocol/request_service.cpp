/*
 * Runs a request through the plugins, the sender and the plugins again. Each plugin may change the
 * request beforehand and the response afterwards, in the same order both times, and a negative
 * result from one of them stops the run. The response data is brought into a form that can be read
 * by member name before the plugins see it.
 */
#include "perenna-client/protocol/request_service.h"

#include <json/writer.h>

#include "protocol/secret_masking.h"

namespace Vyre::Http {

// Both hooks do nothing by default, so a plugin overrides only the side it needs.
int RequestServicePlugin::beforeRequest(Request&)
{
    return 0;
}

int RequestServicePlugin::afterResponse(const Request&, Response&)
{
    return 0;
}

int RequestService::send(Request& request, Response& response, std::string& error, SendOptions options)
{
    if (!_sender) {
        return kResultError;
    }
    // A quiet send skips plugins that only log; the others still run, since they affect the
    // request or its outcome.
    const auto leftOut = [&options](const RequestServicePlugin& plugin) { return options.quiet && plugin.onlyLogs(); };
    for (const auto& plugin : _plugins) {
        if (leftOut(*plugin)) {
            continue;
        }
        if (plugin->beforeRequest(request) < 0) {
            return kResultError;
        }
    }
    const int result = _sender->send(request, response, &error, options);
    // An unparsable body is not the end: the response plugins still get to judge its status code.
    if (result < 0 && result != kResultUnparsable) {
        return result;
    }
    // The error text is either the sender's or the one isJsonContainer has just written. The data
    // becomes an object holding it, so that a later lookup by name works.
    if (result == kResultUnparsable || !isJsonContainer(response.data, error)) {
        response.data = Json::Value(Json::objectValue);
        response.data["error_desc"] = error;
    }
    for (const auto& plugin : _plugins) {
        if (leftOut(*plugin)) {
            continue;
        }
        if (plugin->afterResponse(request, response) < 0) {
            return kResultError;
        }
    }
    return kResultOk;
}

bool isJsonContainer(const Json::Value& data, std::string& error)
{
    // Null counts as valid, so an answer without data passes.
    if (data.isArray() || data.isObject() || data.isNull()) {
        return true;
    }
    std::string reason;
    // The lookup is made only to fail: on a scalar jsoncpp throws, and its message supplies the
    // reason.
    try {
        (void)data["something"];
    } catch (const Json::LogicError& e) {
        reason = e.what();
    }
    error = "response json format invalid: '" + data.asString() + "', [" + reason + "]\n";
    return false;
}

Json::Value requestToJson(const Request& request)
{
    Json::Value json(Json::objectValue);
    json["base_url"] = request.baseUrl;
    json["path"] = request.path;
    json["method"] = request.method;
    // The request is only borrowed, so secrets are masked in a copy.
    Json::Value payload = request.payload;
    maskSecretMembers(payload);
    json["payload"] = payload;
    Json::Value& proxy = json["proxy"];
    proxy["use_proxy"] = request.proxy.use_proxy;
    proxy["active_auth"] = request.proxy.active_auth;
    proxy["url"] = request.proxy.url;
    proxy["port"] = request.proxy.port;
    proxy["username"] = request.proxy.username;
    for (const auto& [name, value] : request.queries) {
        json["queries"][name] = value;
    }
    for (const auto& [name, value] : request.headers) {
        json["headers"][name] = maskedHeaderValue(name, value);
    }
    for (const auto& [name, value] : request.cookies) {
        json["cookies"][name] = masked(value);
    }
    return json;
}

} // namespace Vyre::Http
