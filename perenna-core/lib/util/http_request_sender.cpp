/*
 * Describes one HTTP call as a value that converts to and from JSON, and sends it through the REST
 * client with retries. CreateFromJson checks the field types and then uses the ordinary
 * constructor, which filters the headers, so both ways of building a request apply the same allow
 * list. request() places the parameters in the query or the body according to the method, then
 * hands the exchange to the retry decorator, which learns of a failed attempt through an
 * exception.
 */
#include "orvik/util/http_request_sender.h"

#include <set>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "orvik/transfer_agent/restclient/connection.h"
#include "orvik/transfer_agent/transfer_agent.h"
#include "orvik/utility"
#include "transfer_agent/transfer_retry_decorator.h"
#include "util/transfer_util.h"

namespace orvik {
namespace {

// Headers outside the list are dropped silently, not refused. The comparison is exact, so
// "x-vyre-real-ip" is dropped as well.
std::map<std::string, std::string> allowed(const std::map<std::string, std::string>& headers)
{
    static const std::set<std::string> allowList = {"X-Vyre-User-Info", "X-Vyre-Account-Type", "X-Vyre-Real-IP",
                                                    "account"};
    std::map<std::string, std::string> kept;
    for (const auto& [name, value] : headers) {
        if (allowList.count(name) != 0) {
            kept.emplace(name, value);
        }
    }
    return kept;
}

} // namespace

HttpRequestInfo::HttpRequestInfo(const std::string& url, HttpMethod method, const Json::Value& params,
                                 const std::map<std::string, std::string>& headers)
    : url(url), method(method), params(params), headers(allowed(headers))
{}

std::string HttpRequestInfo::HttpMethodToString(HttpMethod method)
{
    switch (method) {
    case HttpMethod::Get:
        return "GET";
    case HttpMethod::Post:
        return "POST";
    }
    // Reached only by a value that matches neither case, since both cases return.
    ORVIK_THROW(exception::InvalidArgument, "method [%d] is not supported", static_cast<int>(method));
}

// Matches upper case only: "get" throws InvalidArgument.
HttpRequestInfo::HttpMethod HttpRequestInfo::StringToHttpMethod(const std::string& text)
{
    if (text == "GET") {
        return HttpMethod::Get;
    }
    if (text == "POST") {
        return HttpMethod::Post;
    }
    ORVIK_THROW(exception::InvalidArgument, "method [%s] is not supported", text.c_str());
}

HttpRequestInfo HttpRequestInfo::CreateFromJson(const Json::Value& json)
{
    // The const operator[] gives a null value for an absent member, so a missing url fails here
    // just like one of the wrong type.
    if (!json[UrlKeyword].isString()) {
        ORVIK_THROW(exception::InvalidArgument, "error: url should be provided as string");
    }
    if (!json[MethodKeyword].isString()) {
        ORVIK_THROW(exception::InvalidArgument, "error: method should be provided as string");
    }
    const Json::Value& header = json[HeaderKeyword];
    // An absent header member reads as null and means no headers.
    if (!header.isNull() && !header.isObject()) {
        ORVIK_THROW(exception::InvalidArgument,
                    "error: header should be json object or null, but instead see type [%d]",
                    static_cast<int>(header.type()));
    }
    std::map<std::string, std::string> headers;
    if (header.isObject()) {
        for (const auto& name : header.getMemberNames()) {
            // asString turns numbers and booleans into text; an array or object has no such
            // conversion and fails inside jsoncpp.
            headers.emplace(name, header[name].asString());
        }
    }
    // The parameters pass through unchecked here; their shape is tested in request().
    return HttpRequestInfo(json[UrlKeyword].asString(), StringToHttpMethod(json[MethodKeyword].asString()),
                           json[ParamKeyword], headers);
}

std::string HttpRequestInfo::serialize() const
{
    Json::Value json(Json::objectValue);
    json[UrlKeyword] = url;
    json[MethodKeyword] = HttpMethodToString(method);
    json[ParamKeyword] = params;
    // Stays null when there are no headers, which CreateFromJson accepts; the first assignment
    // below turns it into an object.
    Json::Value header(Json::nullValue);
    for (const auto& [name, value] : headers) {
        header[name] = value;
    }
    json[HeaderKeyword] = header;
    return fmt::to_string(json);
}

HttpRequestSender::HttpRequestSender()
{
    initCurl();
}

HttpRequestSender::~HttpRequestSender()
{
    cleanUpCurl();
}

// The argument checks all run before the retry decorator is entered, so a malformed request fails
// at once and is not attempted again.
HttpRequestResult HttpRequestSender::request(const HttpRequestInfo& info)
{
    if (!info.params.isNull() && !info.params.isObject()) {
        ORVIK_THROW(exception::InvalidArgument, "params for query must should be json object");
    }
    RestClient::Connection connection(info.url);
    RestClient::Request request;
    request.headers.insert(info.headers.begin(), info.headers.end());
    request.headers.emplace("Content-Type", "application/json");
    if (info.method == HttpRequestInfo::HttpMethod::Get) {
        if (info.params.isObject()) {
            for (const auto& name : info.params.getMemberNames()) {
                const Json::Value& value = info.params[name];
                // A query entry is flat text: {"limit": 10} becomes limit=10, while a nested
                // object or array has no single text form.
                if (value.isObject() || value.isArray()) {
                    ORVIK_THROW(exception::InvalidArgument,
                                "params for query must be able to convert to string, but instead saw [%s] type [%d]",
                                name.c_str(), static_cast<int>(value.type()));
                }
                request.queries.emplace(name, value.asString());
            }
        }
    } else if (info.method == HttpRequestInfo::HttpMethod::Post) {
        // A body can hold nested values, so the parameters go out whole, without the scalar check
        // of the query branch.
        request.body = fmt::to_string(info.params);
    } else {
        ORVIK_THROW(exception::InvalidArgument, "method [%d] is not supported", static_cast<int>(info.method));
    }
    // Lives outside the lambda so that the answer of the last attempt is still there for the
    // result; each attempt overwrites it.
    RestClient::Response response;
    transferRetryDecorator(
        [&](int) {
            response =
                info.method == HttpRequestInfo::HttpMethod::Get ? connection.get(request) : connection.post(request);
            // The check throws for anything but a completed 2xx exchange. The body is logged for
            // each such attempt, and the bare rethrow keeps the concrete error class for the
            // decorator.
            try {
                checkTransferResponse(connection.GetInfo(), response);
            } catch (const exception::Exception&) {
                ORVIK_LOG_ERROR("resp body [%s]", response.body.c_str());
                throw;
            }
        },
        RetryPolicy::GetTransferRetryPolicy(exponential_retry_seconds));
    return HttpRequestResult{response.code, response.body};
}

} // namespace orvik
