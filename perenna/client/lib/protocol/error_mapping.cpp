/*
 * Turns an HTTP answer that means failure into a typed exception. throwOnHttpStatus picks by
 * status, but for 400, 403, 404 and 500 it first lets the body name a more exact error through
 * mapBackupServerError. The body comes in two shapes: a flat object with "error_code", or a nested
 * "error" object with "details". The mapping functions report a match by throwing and no match by
 * returning, so the order of the calls decides which exception the caller gets. throwOnForeignBody
 * handles success codes whose body did not come from the server.
 */
#include "perenna-client/protocol/error_mapping.h"

#include <cstdlib>
#include <string>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "perenna-client/protocol/errors.h"
#include "perenna-client/protocol/request_service.h"

namespace Vyre {

namespace {

// jsoncpp refuses a lookup by name on a string, number or array, so anything but an object gives
// an empty text here.
std::string textOf(const Json::Value& object, const char* name)
{
    return object.isObject() ? orvik::fmt::to_weak_type_string(object[name]) : std::string();
}

// The message goes in as an argument of "%s", so a percent sign in the server's text is not read
// as a format. The request is attached through requestToJson, which masks its secrets.
template <typename Error>
[[noreturn]] void throwHttp(int code, const Http::Request& request, const std::string& message)
{
    throw Error(code, Http::requestToJson(request), "%s", message.c_str());
}

// Attaches the version parameters found in the answer instead of the request.
template <typename Error> [[noreturn]] void throwWithVersion(const Json::Value& answer, const std::string& message)
{
    throw Error(extractErrorParams(answer), "%s", message.c_str());
}

// Reads the flat shape. Another service's answer or an unlisted code returns without a throw, and
// the caller falls back on its general error.
void mapBackupServerCode(const Json::Value& answer)
{
    if (textOf(answer, "service") != "ksr-bkp-srv") {
        return;
    }
    // Text without a leading number becomes 0, which no case lists, so it ends in the default
    // return.
    const int code = std::atoi(textOf(answer, "error_code").c_str());
    const std::string message = textOf(answer, "error_desc");
    switch (code) {
    case 8193:
        throw Agent::RunningTaskNotFound(message);
    case 12290:
        throw Agent::ServerUnderMaintenance(message);
    case 12291:
        throw Agent::ServerDiskFull(message);
    case 16386:
        throw Recovery::VersionWriteLock(message);
    case 16387:
        // This call never returns, so control cannot run on into the next case.
        throwWithVersion<Agent::ServerVersionTooLow>(answer, message);
    case 28673:
        throw Agent::DeviceRemoved(message);
    case 28674:
        throw Agent::TokenNotFound(message);
    case 32773:
        throw Agent::InvalidPlanTask(message);
    default:
        return;
    }
}

// Reads the nested shape in two steps: the code of the first entry in "details", then, if that
// decides nothing, the wording of the outer message.
void mapServerError(const Http::Request& request, const Json::Value& answer)
{
    const Json::Value& error = answer["error"];
    if (!error.isObject()) {
        return;
    }
    const Json::Value& details = error["details"];
    // The emptiness test must come before details[0]. Only the first entry is looked at.
    if (details.isArray() && !details.empty() && details[0].isObject()) {
        const Json::Value& first = details[0];
        // asInt throws on a value it cannot convert; such a value counts as 0 and goes on to the
        // message test below.
        const int code = first["errorCode"].isConvertibleTo(Json::intValue) ? first["errorCode"].asInt() : 0;
        const std::string message = textOf(first, "message");
        switch (code) {
        case 1004:
            // The exception carries the body's own code, 1004, not the HTTP status. The listed
            // cases all end in a throw, which is why they have no break.
            throwHttp<Http::BadRequest>(1004, request, message);
        case 1005:
            throwHttp<Http::NotFound>(1005, request, message);
        case 1006:
            throwWithVersion<Agent::ServerVersionTooLow>(answer, message);
        case 1007:
            throwWithVersion<Agent::ClientVersionTooLow>(answer, message);
        case 1008:
            throw Agent::NotLeaderController(message);
        case 1009:
            throwHttp<Http::Unauthorized>(1009, request, message);
        default:
            break;
        }
    }
    const std::string message = textOf(error, "message");
    // The whole text must match. The exception is NotFound with code 404 whatever the HTTP status
    // was, so a 500 with this message also surfaces as 404.
    if (message == "failed to find all desired workloads") {
        throwHttp<Http::NotFound>(404, request, message);
    }
}

} // namespace

void mapBackupServerError(const Http::Request& request, const Json::Value& answer)
{
    if (!answer.isObject()) {
        return;
    }
    // "error_code" wins when both members are present: if its code is not recognised, "error" is
    // not tried.
    if (answer.isMember("error_code")) {
        mapBackupServerCode(answer);
    } else if (answer.isMember("error")) {
        mapServerError(request, answer);
    }
}

// Has no status to fall back on, so it returns normally when the body names no known error.
void throwServiceError(const Http::Request& request, const Json::Value& answer)
{
    mapBackupServerError(request, answer);
}

// These errors have no code to go by, so they are told apart by a phrase anywhere in the message.
// The status is not used.
void mapForbiddenMessage(int64_t, const Json::Value& answer)
{
    if (!answer.isObject() || !answer.isMember("message")) {
        return;
    }
    const std::string message = textOf(answer, "message");
    if (message.find("invalid date string") != std::string::npos) {
        throw Authentication::TimeSkew(message);
    }
    if (message.find("public key is in blacklist") != std::string::npos) {
        throw orvik::exception::AccountSuspended(message);
    }
}

// Gathers the two known keys from the two places an answer may hold them. A key found in neither
// is absent from the result, which is always an object.
Json::Value extractErrorParams(const Json::Value& answer)
{
    Json::Value params(Json::objectValue);
    if (!answer.isObject()) {
        return params;
    }
    for (const char* key : {"server_version", "model_type"}) {
        const Json::Value& error = answer["error"];
        if (error.isObject() && error["details"].isArray() && !error["details"].empty()) {
            const Json::Value& first = error["details"][0];
            if (first.isObject() && first["errorString"].isObject() && first["errorString"]["params"].isObject() &&
                first["errorString"]["params"].isMember(key)) {
                params[key] = first["errorString"]["params"][key];
            }
        }
        // Read second, so it overrides: with "server_version" 1 in the error details and 2 in
        // "error_data", the result holds 2.
        const Json::Value& data = answer["error_data"];
        if (data.isObject() && data.isMember(key)) {
            params[key] = data[key];
        }
    }
    return params;
}

// Returns only for a status outside 400 to 599. Each listed status ends in a throw, so no case
// needs a break.
void throwOnHttpStatus(int64_t status, const Http::Request& request, const Json::Value& answer)
{
    switch (status) {
    case 400:
        mapBackupServerError(request, answer);
        throwHttp<Http::BadRequest>(400, request, "Bad request");
    case 401:
        throwHttp<Http::Unauthorized>(401, request, "Unauthorized");
    case 403:
        // From the most exact to the least: a coded error, then a known phrase, then plain
        // Forbidden. An earlier general throw would hide the precise cause.
        mapBackupServerError(request, answer);
        mapForbiddenMessage(status, answer);
        throwHttp<Http::Forbidden>(403, request, "Forbidden");
    case 404:
        mapBackupServerError(request, answer);
        throwHttp<Http::NotFound>(404, request, "Not found");
    case 405:
        throwHttp<Http::MethodNotAllow>(405, request, "Method not allow");
    case 407:
        throwHttp<Http::ProxyAuthRequired>(407, request, "Proxy Authentication Required");
    case 408:
        throwHttp<Http::RequestTimeout>(408, request, "Request timeout");
    case 409:
        throwHttp<Http::Conflict>(409, request, "Conflict");
    case 426: {
        Json::Value params = Http::requestToJson(request);
        const Json::Value version = extractErrorParams(answer);
        // Adds the version parameters beside the request's own members, so the exception tells
        // both what was asked and which version the server reported.
        for (const std::string& name : version.getMemberNames()) {
            params[name] = version[name];
        }
        throw Http::UpgradeRequired(426, params, "%s", "Upgrade Required");
    }
    case 500:
        mapBackupServerError(request, answer);
        throwHttp<Http::InternalServerError>(500, request, "Internal server error");
    case 501:
        throwHttp<Http::NotImplement>(501, request, "Not implement");
    case 502:
        throwHttp<Http::BadGateway>(502, request, "Bad gateway");
    case 503:
        throwHttp<Http::ServiceUnavailable>(503, request, "Service unavailable");
    case 504:
        throwHttp<Http::GatewayTimeout>(504, request, "Gateway timeout");
    default:
        // A failure all the same, whoever answered it: a rate limiter's 429, a CDN's 52x page.
        if (status >= 400 && status <= 599) {
            throwHttp<Http::ResponseError>(static_cast<int>(status), request, "HTTP " + std::to_string(status));
        }
        return;
    }
}

void throwOnForeignBody(const Http::Request& request, const Http::Response& response)
{
    using ForeignBody = Http::Response::ForeignBody;
    // Error statuses belong to throwOnHttpStatus, which ErrorHandlePlugin calls first. What is
    // left here is, for example, a 200 with a web page, reported as "HTTP 200 with a web page".
    if (request.outsideService || response.foreignBody == ForeignBody::None || response.code < 200 ||
        response.code > 299) {
        return;
    }
    // A maintenance or block page, or a fixed "OK", of whatever stands in front of the server: the server never saw
    // the request.
    const char* body =
        response.foreignBody == ForeignBody::WebPage ? " with a web page" : " with a body that is no JSON";
    throwHttp<Http::ResponseError>(static_cast<int>(response.code), request,
                                   "HTTP " + std::to_string(response.code) + body);
}

} // namespace Vyre
