// A storable description of one HTTP call and the sender that performs it.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

namespace orvik {

class HttpRequestInfo {
public:
    enum class HttpMethod : int16_t { Get = 0, Post = 1 };

    static constexpr const char* UrlKeyword = "url";
    static constexpr const char* MethodKeyword = "method";
    static constexpr const char* HeaderKeyword = "header";
    static constexpr const char* ParamKeyword = "param";

    // Only the allow-listed headers are kept.
    HttpRequestInfo(const std::string& url, HttpMethod method, const Json::Value& params,
                    const std::map<std::string, std::string>& headers);

    // InvalidArgument for a form that is not a description.
    static HttpRequestInfo CreateFromJson(const Json::Value& json);
    // Compact JSON text {"header", "method", "param", "url"}.
    std::string serialize() const;

    static std::string HttpMethodToString(HttpMethod method);
    // InvalidArgument "method [%s] is not supported" for anything but "GET" and "POST".
    static HttpMethod StringToHttpMethod(const std::string& text);

    const std::string url;
    const HttpMethod method;
    const Json::Value params;
    std::map<std::string, std::string> headers;
};

struct HttpRequestResult {
    const int64_t code;
    const std::string body;
};

class HttpRequestSender {
public:
    HttpRequestSender();
    virtual ~HttpRequestSender();
    HttpRequestSender(const HttpRequestSender&) = delete;
    HttpRequestSender& operator=(const HttpRequestSender&) = delete;

    // GET with the parameters as query, POST with them as JSON body, under the transfer retry
    // policy; the accepted answer or the last error.
    HttpRequestResult request(const HttpRequestInfo& info);
};

} // namespace orvik
