// Requests and answers of the HTTP client every cloud client of the core library uses.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace orvik {
class AuthInfo;
}

namespace RestClient {

// Byte-wise ordered; equal query keys keep their insertion order.
using QueryFields = std::multimap<std::string, std::string>;
using HeaderFields = std::map<std::string, std::string>;
using CookieFields = std::map<std::string, std::string>;

struct Request {
    std::string pathPrefix;
    std::string path;
    std::string body;
    QueryFields queries;
    HeaderFields headers;
    CookieFields cookies;
    // Most bytes of the answer's body kept in memory; DefaultBodyLimit when unset.
    std::optional<size_t> bodyLimit;

    // The account's SSO id: header "x-vyre-authorization" for a native login, else cookie "id".
    void setAuth(const orvik::AuthInfo& auth);
};

// An answer body longer than this, held in memory, is refused as corrupt.
inline constexpr size_t DefaultBodyLimit = size_t{8} << 20;
// What a download keeps of an error answer's body.
inline constexpr size_t ErrorBodyLimit = size_t{4} << 10;

struct Response {
    // HTTP status; after a transfer failure the libcurl code below 100, else -1.
    int code = 0;
    std::string body;
    HeaderFields headers;
    CookieFields cookies;
};

// libcurl's process-wide state: 0 on success, 1 on failure.
int init();
void disable();

// Every byte but the RFC 3986 unreserved characters becomes %XX.
std::string urlEncode(const std::string& text);
// "?k=v&k2=v2" with encoded keys and values; empty without queries.
std::string queryString(const QueryFields& queries);

} // namespace RestClient
