/*
 * Writes requests and answers to the log with their secrets masked. LoggingPlugin logs one line as
 * a request goes out and one as its answer comes in; DebugPlugin adds a dump of the request when
 * the answer's code is not a usual success. Both work on copies or on masked text, so the data
 * being sent or handed back stays unchanged.
 */
#include <json/reader.h>

#include <sstream>
#include <thread>

#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/plugins.h"
#include "protocol/secret_masking.h"

namespace Vyre {

namespace {

constexpr const char* kComponent = "vyre_api_plugins";
// A route number, the index into the table in routes.cpp; it must change along with that table.
constexpr int kDatabaseCredentialRoute = 58;

// A thread id has no direct conversion to a string and can only be streamed.
std::string threadId()
{
    std::ostringstream text;
    text << std::this_thread::get_id();
    return text.str();
}

// The database credential answer shows its member names only.
Json::Value memberNamesOf(const Json::Value& data)
{
    Json::Value names(Json::arrayValue);
    if (data.isObject()) {
        for (const std::string& name : data.getMemberNames()) {
            names.append(name);
        }
    }
    return names;
}

} // namespace

LoggingPlugin::LoggingPlugin()
{
    // An empty indentation makes jsoncpp write without line breaks, so a payload stays on one log
    // line.
    _writer["indentation"] = "";
}

std::string LoggingPlugin::compact(const Json::Value& value) const
{
    return Json::writeString(_writer, value);
}

void LoggingPlugin::onRequest(Http::Request& request)
{
    // Masking overwrites values in place, so it needs a copy: the request itself must go out with
    // its real secrets.
    Json::Value payload = request.payload;
    Http::maskSecretMembers(payload);
    PERENNA_LOG_INFO(kComponent, "send [%s](%s)(%s): %s\n", Http::methodName(request.method).c_str(),
                     request.path.c_str(), threadId().c_str(), compact(payload).c_str());
}

void LoggingPlugin::onResponse(const Http::Request& request, Http::Response& response)
{
    // For the credential route an answer with "user" and "password" is logged as a list of those
    // two names, without values.
    Json::Value data = routeMatches(request, kDatabaseCredentialRoute) ? memberNamesOf(response.data) : response.data;
    Http::maskSecretMembers(data);
    PERENNA_LOG_INFO(kComponent, "recv [%s](%s)(%s){code: %d}: %s\n", Http::methodName(request.method).c_str(),
                     request.path.c_str(), threadId().c_str(), static_cast<int>(response.code), compact(data).c_str());
}

void DebugPlugin::onResponse(const Http::Request& request, Http::Response& response)
{
    // Any other code, such as 202 or 404, leads to the dump.
    if (response.code == 200 || response.code == 201 || response.code == 204) {
        return;
    }
    PERENNA_LOG_INFO(kComponent, "===>Url: %s", (request.baseUrl + request.path).c_str());
    PERENNA_LOG_INFO(kComponent, "===>Method: %d", request.method);
    PERENNA_LOG_INFO(kComponent, "===>Queries: ");
    for (const auto& [name, value] : request.queries) {
        PERENNA_LOG_INFO(kComponent, "\t%s: %s", name.c_str(), value.c_str());
    }
    PERENNA_LOG_INFO(kComponent, "===>Header: ");
    for (const auto& [name, value] : request.headers) {
        PERENNA_LOG_INFO(kComponent, "\t%s: %s", name.c_str(), Http::maskedHeaderValue(name, value).c_str());
    }
    PERENNA_LOG_INFO(kComponent, "===>Cookies: ");
    for (const auto& [name, value] : request.cookies) {
        // Cookies are masked whatever their name, while headers are masked by name.
        PERENNA_LOG_INFO(kComponent, "\t%s: %s", name.c_str(), Http::masked(value).c_str());
    }
}

} // namespace Vyre
