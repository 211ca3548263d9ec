// One libcurl easy handle with a base URL: composes, signs and performs requests synchronously.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "orvik/transfer_agent/restclient/restclient.h"

namespace RestClient {

// "true" lets a request with credentials go to a plain http:// host that is not loopback; off by
// default, and each host it is used for is logged once per connection.
inline constexpr const char* AllowPlaintextCredentialsEnvKey = "IS_HTTP_PLAINTEXT_CREDENTIALS_ALLOWED";

// The host of "scheme://user@host:port/path": without user info, port and brackets.
std::string hostOfUrl(const std::string& url);

class Connection {
public:
    struct BasicAuth {
        std::string username;
        std::string password;
    };

    struct RequestInfo {
        double totalTime = 0;
        double nameLookupTime = 0;
        double connectTime = 0;
        double appConnectTime = 0;
        double preTransferTime = 0;
        double startTransferTime = 0;
        double redirectTime = 0;
        uint64_t redirectCount = 0;
        int curlCode = 0;
        std::string url;
        std::string curlError;
        curl_off_t uploadRate = 0;
    };

    // What callers may read and log: secrets appear only as their lengths, the proxy with its
    // user info masked.
    struct Info {
        std::string baseUrl;
        int timeout = 0;
        bool followRedirects = false;
        int maxRedirects = -1;
        bool noSignal = false;
        curl_xferinfo_callback progressFn = nullptr;
        void* progressFnData = nullptr;
        std::string basicAuthUsername;
        size_t basicAuthPasswordLength = 0;
        std::string certPath;
        std::string certType;
        std::string keyPath;
        size_t keyPasswordLength = 0;
        std::string customUserAgent;
        std::string uriProxy;
        std::string unixSocketPath;
        RequestInfo lastRequest;
    };

    // Exception "Couldn't initialize curl handle" when libcurl gives no handle.
    explicit Connection(const std::string& baseUrl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void SetBasicAuth(const std::string& username, const std::string& password);
    void SetHttpTwo(bool httpTwo) { _isHttpTwo = httpTwo; }
    void SetTimeout(int seconds) { _timeout = seconds; }
    // 0 means 120 seconds below one byte per second.
    void SetLowSpeedTime(int seconds) { _lowSpeedTime = seconds; }
    void SetFileProgressCallback(curl_xferinfo_callback callback) { _progressFn = callback; }
    void SetFileProgressCallbackData(void* data) { _progressFnData = data; }
    void SetNoSignal(bool noSignal) { _noSignal = noSignal; }
    void FollowRedirects(bool follow, int maxRedirects);
    void SetUserAgent(const std::string& userAgent) { _customUserAgent = userAgent; }
    void SetCAInfoFilePath(const std::string& path) { _caInfoFilePath = path; }
    void SetCertPath(const std::string& path) { _certPath = path; }
    void SetCertType(const std::string& type) { _certType = type; }
    void SetKeyPath(const std::string& path) { _keyPath = path; }
    void SetKeyPassword(const std::string& password) { _keyPassword = password; }
    // A text without a scheme is taken as an http proxy; empty removes the proxy.
    void SetProxy(const std::string& proxy);
    void SetUnixSocketPath(const std::string& path) { _unixSocketPath = path; }
    // Base64 DER PKCS #1 private key; every later request is signed. Empty: unsigned.
    void SetVyrePrivateKey(const std::string& key) { _vyrePrivateKey = key; }

    std::string GetUserAgent() const;
    Info GetInfo() const;

    // None throws for a failed exchange: the outcome is in the answer and in GetInfo().lastRequest. The process's
    // abort of its server calls (orvik::Grpc::enableAborted) ends a request under way at once and every later one
    // before it is sent: Cancel "action is aborted", the request under way logged as one INFO line.
    // A request that carries a credential (basic auth, signing key, cookies, a token, authorization
    // or signature header) goes only to https://, a literal loopback host or the Unix socket, else
    // InvalidRequest before anything is sent; it follows no redirect. A body longer than the
    // request's limit throws DataCorrupt. Followed redirects go to https:// only.
    Response get(const Request& request);
    // The answer's data goes into fp, at most `size` bytes; the start of an error answer's text
    // comes back in the body. A failed write of the file throws the errno error.
    Response get(const Request& request, FILE* fp, const size_t& size);
    Response post(const Request& request);
    // rate: bytes per second, INT64_MIN for no cap.
    Response put(const Request& request, int64_t rate);
    Response put(const Request& request, FILE* fp, const size_t& size, int64_t rate);
    Response patch(const Request& request);
    Response del(const Request& request);
    Response head(const Request& request);
    Response options(const Request& request);

private:
    // The request's body goes up under the method's own name.
    Response sendBodyAs(const Request& request, const char* method);
    Response performCurlRequest(const Request& request, const std::string& method);
    void performCurlRequestInternal(const Request& request, const std::string& method, Response& response);
    HeaderFields vyreSignHeader(const std::string& path, const std::string& method, const HeaderFields& headers) const;
    void applySettings(bool withCredential);
    void recordLastRequest(const std::string& url, CURLcode result);
    bool carriesCredential(const Request& request) const;
    void requireCredentialTransport(const std::string& url);

    CURL* _curlHandle = nullptr;
    // Runs each transfer of the handle, so that the process's abort of its server calls ends it at once; it keeps the
    // connections for reuse.
    CURLM* _multiHandle = nullptr;
    std::string _baseUrl;
    int _timeout = 0;
    bool _isHttpTwo = false;
    int _lowSpeedTime = 0;
    bool _followRedirects = false;
    int _maxRedirects = -1;
    bool _noSignal = false;
    curl_xferinfo_callback _progressFn = nullptr;
    void* _progressFnData = nullptr;
    BasicAuth _basicAuth;
    std::string _customUserAgent;
    std::string _caInfoFilePath;
    RequestInfo _lastRequest;
    std::string _certPath;
    std::string _certType;
    std::string _keyPath;
    std::string _keyPassword;
    std::string _uriProxy;
    std::string _unixSocketPath;
    std::string _vyrePrivateKey;
    char _curlErrorBuf[CURL_ERROR_SIZE] = {};
    std::set<std::string> _plaintextHostsLogged;
};

} // namespace RestClient
