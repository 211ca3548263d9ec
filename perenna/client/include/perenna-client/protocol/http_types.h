// One HTTP exchange with the management server: the request, its answer and the per-call transport options.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "perenna-client/protocol/connection_info.h"

namespace Vyre::Http {

enum Method : int32_t {
    GET = 0,
    POST = 1,
    DELETE = 2,
    PATCH = 3,
    PUT = 4,
};

// "GET", "POST", "DELETE", "PATCH", "PUT"; the empty text for any other number.
std::string methodName(int32_t method);

struct Request {
    std::string baseUrl; // scheme and host with an optional port, or a bare host name
    std::string path;    // may hold placeholders that the caller replaces
    int32_t method = GET;
    std::string downloadPath; // when set, the answer body goes to this file
    std::string uploadPath;   // when set, this file is the request body
    std::string body;         // sent instead of `payload` when not empty
    Json::Value payload;
    ProxyInfo proxy;
    std::vector<std::pair<std::string, std::string>> queries; // in insertion order, duplicates allowed
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> cookies;
    // Goes to a host outside the management service: the plug-ins add no agent credentials or identity.
    bool outsideService = false;
};

struct Response {
    Json::Value data;                           // the parsed body; untouched for an empty or downloaded body
    std::map<std::string, std::string> headers; // lower-case names, the last occurrence wins
    std::vector<std::string> cookies;           // libcurl's cookie-file lines
    int64_t code = 0;                           // HTTP status of the last answer; 0 when none arrived
    double totalTime = 0;                       // seconds
    // The connection was made and the request went out: the pre-request step let it through. A time-out after it
    // is one the server let pass without an answer.
    bool requestSent = false;
    // A body held in memory that is neither empty (or white space only) nor a JSON object or array, as whatever stands
    // in front of the server may answer in its place: a web page (its type is text/html, or it begins with '<' once
    // leading white space is skipped), or any other text ("OK", a JSON scalar, a JSON value followed by more text).
    enum class ForeignBody { None, WebPage, Other };
    ForeignBody foreignBody = ForeignBody::None;
};

// The bytes a request without an upload file sends: `body` when set, else `payload` in one line. The digest header is
// computed over the same bytes.
std::string requestBody(const Request& request);

// libcurl's pre-request callback: (data, peer address, local address, peer port, local port).
using PreRequestFunction = int (*)(void*, char*, char*, int, int);

struct SendOptions {
    int64_t timeout = 0;        // seconds; when not 0, the whole-transfer limit instead of the sender's own
    int32_t retryCount = -1;    // attempts of sendWithRetry; -1 takes the sender's count
    int32_t retryInterval = -1; // seconds between attempts; -1 means 1
    PreRequestFunction preRequest = nullptr;
    bool skipPinning = false; // when false, the server's public key is pinned
    bool ignoreAbort = false; // when true, the abort flag and progress callback are not consulted
    // The caller's own flag, read whatever ignoreAbort says: once another thread sets it, the transfer ends as
    // aborted within about a second, and the exchange logs no failure. It outlives the call.
    const std::atomic<bool>* cancel = nullptr;
    std::string pinnedPublicKey; // libcurl's pinned-key syntax; empty takes the cached "dp_pub_key"
    // With a pin, true accepts the server by its pinned key alone.
    bool insecure = true;
    // Without a pin the peer is verified against the CA bundle unless the user's "ssl_allow_untrust" setting was
    // passed here.
    bool untrustedAllowed = false;
    bool keepScheme = false; // when false and the base URL holds no "https", "https://" goes in front
    bool appendPort = true;  // when true, a port goes between base URL and path
    std::string port;        // used by appendPort; empty means ":8443" for a base URL without a colon
    // For a caller that logs its own run of failures: the exchange writes no log line of its own.
    bool quiet = false;
};

} // namespace Vyre::Http
