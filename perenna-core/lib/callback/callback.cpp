/*
 * Turns a JSON description into a callback object, trying the HTTP request form first and the
 * local script form second. The HTTP callback keeps its request data, lets headers be added to it
 * and sends it on execute(); the script callback holds a path and can write it back as JSON.
 */
#include "orvik/callback/callback.h"

#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"

namespace orvik {

std::unique_ptr<Callback> Callback::CreateFromJson(const Json::Value& callbackJson)
{
    // A failed parse only means that the next form gets its turn, so its exception is dropped.
    // JSON that fits both forms becomes an HTTP callback because of this order.
    try {
        return HttpRequestCallback::CreateFromJson(callbackJson);
    } catch (const exception::Exception&) {
    }
    try {
        return LocalScriptCallback::CreateFromJson(callbackJson);
    } catch (const exception::Exception&) {
    }
    ORVIK_THROW(exception::InvalidArgument, "Error: failed to create any known callback object from json string, %s",
                callbackJson.toStyledString().c_str());
}

std::unique_ptr<HttpRequestCallback> HttpRequestCallback::CreateFromJson(const Json::Value& callbackJson)
{
    return std::make_unique<HttpRequestCallback>(HttpRequestInfo::CreateFromJson(callbackJson));
}

Json::Value HttpRequestCallback::CreateNoOpJson()
{
    Json::Value json(Json::objectValue);
    json[HttpRequestInfo::UrlKeyword] = "http://127.0.0.1:9900/perennial/backup/internal/version";
    json[HttpRequestInfo::MethodKeyword] = "GET";
    return json;
}

void HttpRequestCallback::appendHeader(const std::string& key, const std::string& value)
{
    _httpRequestInfo.headers.emplace(key, value);
}

void HttpRequestCallback::execute() const
{
    // The result of the request is discarded, so execute() gives its caller nothing to inspect.
    HttpRequestSender sender;
    (void)sender.request(_httpRequestInfo);
}

std::unique_ptr<LocalScriptCallback> LocalScriptCallback::CreateFromJson(const Json::Value& callbackJson)
{
    // jsoncpp reads a missing key as a null value, so this one test rejects both an absent path
    // and one of another type.
    if (!callbackJson[ScriptPathKeyword].isString()) {
        ORVIK_THROW(exception::InvalidArgument, "error: script_path should be provided as string");
    }
    return std::make_unique<LocalScriptCallback>(Path(callbackJson[ScriptPathKeyword].asString()));
}

void LocalScriptCallback::execute() const
{
    ORVIK_THROW(exception::Exception, "not implemented");
}

std::string LocalScriptCallback::serialize() const
{
    Json::Value json(Json::objectValue);
    json[ScriptPathKeyword] = _scriptPath.str();
    return fmt::to_string(json);
}

} // namespace orvik
