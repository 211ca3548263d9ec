/*
 * Sends HTTP requests through one libcurl easy handle that lives as long as the connection. A verb
 * first sets its own options on that handle; performCurlRequest adds a capped body sink, and
 * performCurlRequestInternal adds URL, headers, signature and settings, runs the transfer on the
 * multi handle and records its figures in _lastRequest. The download into a file skips
 * performCurlRequest because its body goes to the FILE. A transfer that libcurl fails comes back
 * as a Response holding the curl code, while a stop of the service, an oversized body or a failed
 * file write throws. Handle, error buffer and _lastRequest are shared, so run one request at a
 * time.
 */
#include "orvik/transfer_agent/restclient/connection.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "orvik/env.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/transfer_agent/restclient/credential_rule.h"
#include "orvik/transfer_agent/restclient/curl_transfer.h"
#include "orvik/util/sprintf.h"
#include "orvik/utility"
#include "transfer_agent/restclient/abortable_perform.h"
#include "transfer_agent/restclient/helpers.h"
#include "vyre-crypto-utils/request_signing.h"

namespace RestClient {
namespace {

constexpr const char* LibraryUserAgent = "restclient-cpp/0.5.2";
// Seconds; applySettings uses it when _lowSpeedTime is 0.
constexpr int DefaultLowSpeedSeconds = 120;

// Inside a container the name is HOSTNAME up to its first '-': "node7-abc" gives "node7-agent",
// and a name without '-' is used whole. An unset HOSTNAME gives "unknown-agent"; an empty one, or
// one that starts with '-', gives "no-host-agent".
std::string defaultUserAgent()
{
    if (!orvik::Path("/.dockerenv").exists()) {
        return "linux-agent";
    }
    const std::string hostname = orvik::process::getOptionalEnv("HOSTNAME").value_or("unknown");
    const std::string node = hostname.substr(0, hostname.find('-'));
    return node.empty() ? "no-host-agent" : node + "-agent";
}

// Owns the header list, because libcurl keeps only the pointer given to CURLOPT_HTTPHEADER and
// never frees the list. An empty list is fine: curl_slist_free_all accepts null.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
};

} // namespace

std::string hostOfUrl(const std::string& url)
{
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    // Without a path, query or fragment the search gives npos, and min turns that into the end of
    // the URL.
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);
    // The last '@' is taken, so a password that itself holds an '@' is dropped whole and does not
    // reach a log.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    // An IPv6 host holds colons of its own, so it ends at ']' and not at the first ':': "[::1]:80"
    // gives "::1".
    if (!authority.empty() && authority.front() == '[') {
        return authority.substr(1, authority.find(']') - 1);
    }
    return authority.substr(0, authority.find(':'));
}

Connection::Connection(const std::string& baseUrl)
    : _curlHandle(curl_easy_init()), _multiHandle(curl_multi_init()), _baseUrl(baseUrl),
      _customUserAgent(defaultUserAgent())
{
    // The destructor does not run for a constructor that throws, so whichever handle was created
    // is released here. Both cleanup functions tolerate null.
    if (_curlHandle == nullptr || _multiHandle == nullptr) {
        curl_easy_cleanup(_curlHandle);
        curl_multi_cleanup(_multiHandle);
        ORVIK_THROW(orvik::exception::Exception, "Couldn't initialize curl handle");
    }
}

Connection::~Connection()
{
    if (_curlHandle != nullptr) {
        curl_easy_cleanup(_curlHandle);
    }
    if (_multiHandle != nullptr) {
        curl_multi_cleanup(_multiHandle);
    }
}

void Connection::SetBasicAuth(const std::string& username, const std::string& password)
{
    _basicAuth = {username, password};
}

void Connection::FollowRedirects(bool follow, int maxRedirects)
{
    _followRedirects = follow;
    _maxRedirects = maxRedirects;
}

void Connection::SetProxy(const std::string& proxy)
{
    const bool hasScheme = proxy.find("://") != std::string::npos;
    _uriProxy = proxy.empty() || hasScheme ? proxy : "http://" + proxy;
}

std::string Connection::GetUserAgent() const
{
    return _customUserAgent.empty() ? LibraryUserAgent : _customUserAgent + " " + LibraryUserAgent;
}

// A snapshot for diagnostics: the passwords appear only as lengths, and the user info in the proxy
// URI is masked.
Connection::Info Connection::GetInfo() const
{
    Info info;
    info.baseUrl = _baseUrl;
    info.timeout = _timeout;
    info.followRedirects = _followRedirects;
    info.maxRedirects = _maxRedirects;
    info.noSignal = _noSignal;
    info.progressFn = _progressFn;
    info.progressFnData = _progressFnData;
    info.basicAuthUsername = _basicAuth.username;
    info.basicAuthPasswordLength = _basicAuth.password.size();
    info.certPath = _certPath;
    info.certType = _certType;
    info.keyPath = _keyPath;
    info.keyPasswordLength = _keyPassword.size();
    info.customUserAgent = _customUserAgent;
    info.uriProxy = orvik::Grpc::LogMsgProcessor::MaskProxyUserInfo(_uriProxy);
    info.unixSocketPath = _unixSocketPath;
    info.lastRequest = _lastRequest;
    return info;
}

Response Connection::get(const Request& request)
{
    return performCurlRequest(request, "GET");
}

// `size` is an upper limit for the file, not a demand. With size 10 and a block of 16 bytes, the
// callback writes 10 and reports 10; libcurl takes the short count as a write error, and the
// response code becomes 23 (CURLE_WRITE_ERROR).
Response Connection::get(const Request& request, FILE* fp, const size_t& size)
{
    // Lives on the stack while libcurl holds its address, which works because the transfer ends
    // before this method returns. The easy handle is passed along so that the callback can ask for
    // the status.
    Helpers::DownloadFilePointer download{fp, size, _curlHandle, {}, 0};
    curl_easy_setopt(_curlHandle, CURLOPT_WRITEFUNCTION, Helpers::write_fp_callback);
    curl_easy_setopt(_curlHandle, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(_curlHandle, CURLOPT_INFILESIZE, static_cast<long>(size));
    Response response;
    performCurlRequestInternal(request, "GET", response);
    // `length` shrinks only after a successful write, so the difference is the number of bytes
    // that were already in the file.
    if (download.writeErrno != 0) {
        ORVIK_THROW_ERRNO_VALUE(download.writeErrno, "fwrite [%zu] failed", size - download.length);
    }
    if (download.errStatus != 0) {
        // The transfer stopped after the start of the error text: the status is the server's.
        response.code = static_cast<int>(download.errStatus);
    }
    // Holds the start of an error answer; it is empty when the blocks went into the file.
    response.body = download.err;
    return response;
}

// CURLOPT_POSTFIELDS does not copy the data, so request.body must stay unchanged until the call
// returns. The explicit size lets the body contain zero bytes.
Response Connection::post(const Request& request)
{
    curl_easy_setopt(_curlHandle, CURLOPT_POST, 1L);
    curl_easy_setopt(_curlHandle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(_curlHandle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    return performCurlRequest(request, "POST");
}

Response Connection::put(const Request& request, int64_t rate)
{
    Helpers::UploadObject upload{request.body.data(), request.body.size(), 0};
    curl_easy_setopt(_curlHandle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(_curlHandle, CURLOPT_READFUNCTION, Helpers::read_callback);
    curl_easy_setopt(_curlHandle, CURLOPT_READDATA, &upload);
    curl_easy_setopt(_curlHandle, CURLOPT_INFILESIZE, static_cast<long>(upload.length));
    // INT64_MIN stands for "no rate given" and leaves libcurl's own setting alone; other values
    // are passed on as bytes per second.
    if (rate != INT64_MIN) {
        curl_easy_setopt(_curlHandle, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(rate));
    }
    // libcurl may have to send the body again from its start, for instance after a redirect or on
    // a dropped reused connection. The seek callback rewinds `upload` for that.
    curl_easy_setopt(_curlHandle, CURLOPT_SEEKFUNCTION, Helpers::seek_callback);
    curl_easy_setopt(_curlHandle, CURLOPT_SEEKDATA, &upload);
    return performCurlRequest(request, "PUT");
}

Response Connection::put(const Request& request, FILE* fp, const size_t& size, int64_t rate)
{
    curl_easy_setopt(_curlHandle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(_curlHandle, CURLOPT_READFUNCTION, std::fread);
    curl_easy_setopt(_curlHandle, CURLOPT_READDATA, fp);
    curl_easy_setopt(_curlHandle, CURLOPT_INFILESIZE, static_cast<long>(size));
    if (rate != INT64_MIN) {
        curl_easy_setopt(_curlHandle, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(rate));
    }
    return performCurlRequest(request, "PUT");
}

Response Connection::patch(const Request& request)
{
    return sendBodyAs(request, "PATCH");
}

Response Connection::del(const Request& request)
{
    return sendBodyAs(request, "DELETE");
}

// CURLOPT_UPLOAD alone would send a PUT; CURLOPT_CUSTOMREQUEST replaces just the method word,
// while the body still flows through read_callback. An empty body is announced with size 0.
Response Connection::sendBodyAs(const Request& request, const char* method)
{
    Helpers::UploadObject upload{request.body.data(), request.body.size(), 0};
    curl_easy_setopt(_curlHandle, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(_curlHandle, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(_curlHandle, CURLOPT_READFUNCTION, Helpers::read_callback);
    curl_easy_setopt(_curlHandle, CURLOPT_READDATA, &upload);
    curl_easy_setopt(_curlHandle, CURLOPT_INFILESIZE, static_cast<long>(upload.length));
    return performCurlRequest(request, method);
}

Response Connection::head(const Request& request)
{
    curl_easy_setopt(_curlHandle, CURLOPT_CUSTOMREQUEST, "HEAD");
    curl_easy_setopt(_curlHandle, CURLOPT_NOBODY, 1L);
    return performCurlRequest(request, "HEAD");
}

// CURLOPT_NOBODY makes libcurl finish after the headers, so the caller gets the status and headers
// but no body.
Response Connection::options(const Request& request)
{
    curl_easy_setopt(_curlHandle, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    curl_easy_setopt(_curlHandle, CURLOPT_NOBODY, 1L);
    return performCurlRequest(request, "OPTIONS");
}

// Common path of the verbs that return the body in memory. The sink is a local, so it has to be
// hooked up before the transfer and read before this method returns.
Response Connection::performCurlRequest(const Request& request, const std::string& method)
{
    Response response;
    CappedText body{{}, request.bodyLimit.value_or(DefaultBodyLimit), false};
    collectBody(_curlHandle, body);
    performCurlRequestInternal(request, method, response);
    // Looked at before the curl code: a full sink makes libcurl report a plain write error, which
    // would hide the real cause from the caller.
    if (body.overflowed) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "%s answer of [%s] is longer than the limit [%zu] bytes",
                    method.c_str(), hostOfUrl(_lastRequest.url).c_str(), body.cap);
    }
    if (_lastRequest.curlCode == CURLE_OK) {
        // After a failure the body holds libcurl's error text.
        response.body = std::move(body.text);
    }
    return response;
}

// Expects the verb's options to be on the handle already and adds the ones common to all verbs.
// Fills `response` with code and headers, and with a body only when libcurl failed.
void Connection::performCurlRequestInternal(const Request& request, const std::string& method, Response& response)
{
    if (_curlHandle == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "Couldn't initialize curl handle");
    }
    orvik::Grpc::throwIfAborted();
    // Declared before the reset guard and so destroyed after it: the handle drops its pointer to
    // the list before the list is freed.
    HeaderList headerList;
    // The handle is left reset whatever happens, so no option leaks into the next request.
    const std::unique_ptr<CURL, decltype(&curl_easy_reset)> resetAtEnd(_curlHandle, &curl_easy_reset);

    // The same string goes into the URL and into the signature, so the signed path is exactly the
    // one requested.
    const std::string pathWithQuery = request.pathPrefix + request.path + queryString(request.queries);
    const std::string url = _baseUrl + pathWithQuery;
    const bool withCredential = carriesCredential(request);
    // Runs before anything is sent. A Unix socket does not leave the machine, so the URL's scheme
    // does not matter there.
    if (withCredential && _unixSocketPath.empty()) {
        requireCredentialTransport(url);
    }
    curl_easy_setopt(_curlHandle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(_curlHandle, CURLOPT_HEADERFUNCTION, Helpers::header_callback);
    curl_easy_setopt(_curlHandle, CURLOPT_HEADERDATA, &response);

    for (const auto& [name, value] : vyreSignHeader(pathWithQuery, method, request.headers)) {
        const std::string line = name + ": " + value;
        // On failure curl_slist_append returns null and leaves the old list intact. Assigning its
        // result straight to headerList.list would lose that list and leak it.
        curl_slist* extended = curl_slist_append(headerList.list, line.c_str());
        if (extended == nullptr) {
            ORVIK_THROW(orvik::exception::NotEnoughMemory, "curl_slist_append failed");
        }
        headerList.list = extended;
    }
    if (headerList.list != nullptr) {
        curl_easy_setopt(_curlHandle, CURLOPT_HTTPHEADER, headerList.list);
    }
    // Cookies a=1 and b=2 become "a=1;b=2;". libcurl copies this string, as it does the URL, the
    // user agent and the user and password.
    std::string cookies;
    for (const auto& [name, value] : request.cookies) {
        cookies += name + "=" + value + ";";
    }
    curl_easy_setopt(_curlHandle, CURLOPT_COOKIE, cookies.c_str());
    std::string userPassword;
    if (!_basicAuth.username.empty()) {
        userPassword = _basicAuth.username + ":" + _basicAuth.password;
        curl_easy_setopt(_curlHandle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(_curlHandle, CURLOPT_USERPWD, userPassword.c_str());
    }
    // libcurl writes to the buffer only when it has something to say, so without clearing it
    // recordLastRequest could report an earlier request's error. The buffer is a member because
    // libcurl keeps its address.
    _curlErrorBuf[0] = '\0';
    curl_easy_setopt(_curlHandle, CURLOPT_ERRORBUFFER, _curlErrorBuf);
    const std::string userAgent = GetUserAgent();
    curl_easy_setopt(_curlHandle, CURLOPT_USERAGENT, userAgent.c_str());
    applySettings(withCredential);

    const auto [result, aborted] = performAbortable(_multiHandle, _curlHandle);
    if (aborted) {
        recordLastRequest(url, result);
        // The service's stop ended it: no failure of the server's, and nothing is tried again.
        ORVIK_LOG_INFO("the service's stop ended the request: %s %s%s%s", method.c_str(), hostOfUrl(url).c_str(),
                       request.pathPrefix.c_str(), request.path.c_str());
        ORVIK_THROW(orvik::exception::Cancel, "action is aborted");
    }
    if (result != CURLE_OK) {
        // Curl codes share the field with HTTP statuses, which start at 100. A timeout gives 28,
        // and a curl code of 100 or more becomes -1 so that it can't pass for a status.
        response.code = result < 100 ? static_cast<int>(result) : -1;
        const char* text = curl_easy_strerror(result);
        response.body = text != nullptr ? text : "Unknown error";
    } else {
        long status = 0;
        curl_easy_getinfo(_curlHandle, CURLINFO_RESPONSE_CODE, &status);
        response.code = static_cast<int>(status);
        curl_slist* cookieList = nullptr;
        curl_easy_getinfo(_curlHandle, CURLINFO_COOKIELIST, &cookieList);
        curl_slist_free_all(cookieList);
    }
    // Has to happen before the guard resets the handle, since the figures are read from it.
    recordLastRequest(url, result);
}

// Puts the connection's stored settings on the handle. They have to be applied for each request,
// because the reset after the previous one cleared them.
void Connection::applySettings(bool withCredential)
{
    TransferOptions transfer;
    transfer.nativeCa = true;
    transfer.caFile = _caInfoFilePath;
    // libcurl passes custom headers on to any host a redirect names: with a credential the caller
    // gets the redirect answer instead.
    transfer.followRedirects = _followRedirects && !withCredential;
    transfer.maxRedirects = _maxRedirects;
    transfer.proxy = _uriProxy;
    transfer.proxyTunnel = true;
    applyTransferOptions(_curlHandle, transfer);
    // Below one byte per second for the whole period, libcurl gives up with a timeout. With
    // _timeout at 0 there is no limit on the total time, so this is what ends a stalled transfer.
    curl_easy_setopt(_curlHandle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(_curlHandle, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(_lowSpeedTime == 0 ? DefaultLowSpeedSeconds : _lowSpeedTime));
    if (_isHttpTwo) {
        curl_easy_setopt(_curlHandle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
        // libcurl 7.88 breaks a reused prior-knowledge connection with a framing error, so each such
        // request gets a connection of its own.
        if (curl_version_info(CURLVERSION_NOW)->version_num < 0x080000) {
            curl_easy_setopt(_curlHandle, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(_curlHandle, CURLOPT_FORBID_REUSE, 1L);
        }
    }
    if (_timeout != 0) {
        curl_easy_setopt(_curlHandle, CURLOPT_TIMEOUT, static_cast<long>(_timeout));
        // Keeps libcurl from using signals for timeouts, which would affect the whole process and
        // its other threads.
        curl_easy_setopt(_curlHandle, CURLOPT_NOSIGNAL, 1L);
    }
    if (_noSignal) {
        curl_easy_setopt(_curlHandle, CURLOPT_NOSIGNAL, 1L);
    }
    if (_progressFn != nullptr) {
        // libcurl calls the progress function only while CURLOPT_NOPROGRESS is 0.
        curl_easy_setopt(_curlHandle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(_curlHandle, CURLOPT_XFERINFOFUNCTION, _progressFn);
        // Without data of its own the progress function receives this Connection, so it must know
        // which of the two pointers to expect.
        curl_easy_setopt(_curlHandle, CURLOPT_XFERINFODATA, _progressFnData != nullptr ? _progressFnData : this);
    }
    if (!_certPath.empty()) {
        curl_easy_setopt(_curlHandle, CURLOPT_SSLCERT, _certPath.c_str());
    }
    if (!_certType.empty()) {
        curl_easy_setopt(_curlHandle, CURLOPT_SSLCERTTYPE, _certType.c_str());
    }
    if (!_keyPath.empty()) {
        curl_easy_setopt(_curlHandle, CURLOPT_SSLKEY, _keyPath.c_str());
    }
    if (!_keyPassword.empty()) {
        curl_easy_setopt(_curlHandle, CURLOPT_KEYPASSWD, _keyPassword.c_str());
    }
    if (!_unixSocketPath.empty()) {
        curl_easy_setopt(_curlHandle, CURLOPT_UNIX_SOCKET_PATH, _unixSocketPath.c_str());
    }
}

// Goes by names and settings, never by values: a header called "X-Auth-Token" counts even when it
// is empty. The answer also switches redirects off in applySettings.
bool Connection::carriesCredential(const Request& request) const
{
    if (!_basicAuth.username.empty() || !_vyrePrivateKey.empty() || !request.cookies.empty()) {
        return true;
    }
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [](const auto& header) { return isCredentialHeader(header.first); });
}

// Returns for https and loopback URLs. Elsewhere it throws, unless the environment switch allows
// plaintext.
void Connection::requireCredentialTransport(const std::string& url)
{
    if (isCredentialTransport(url)) {
        return;
    }
    const std::string host = hostOfUrl(url);
    if (!orvik::process::getBoolEnv(AllowPlaintextCredentialsEnvKey, false)) {
        ORVIK_THROW(orvik::exception::InvalidRequest,
                    "refusing to send credentials in plaintext to [%s]: not https and not a loopback address (set "
                    "%s=true to allow)",
                    host.c_str(), AllowPlaintextCredentialsEnvKey);
    }
    // insert reports true only for a host not yet in the set, so repeated requests to one host log
    // a single warning.
    if (_plaintextHostsLogged.insert(host).second) {
        ORVIK_LOG_WARNING("credentials travel in plaintext to [%s], allowed by %s", host.c_str(),
                          AllowPlaintextCredentialsEnvKey);
    }
}

// Except for the redirect time, the times count in seconds from the start of the transfer, so a
// phase is a difference: lookup 0.02 and connect 0.05 mean 0.03 for connecting.
void Connection::recordLastRequest(const std::string& url, CURLcode result)
{
    _lastRequest.curlCode = result;
    _lastRequest.url = url;
    _lastRequest.curlError = _curlErrorBuf;
    curl_easy_getinfo(_curlHandle, CURLINFO_TOTAL_TIME, &_lastRequest.totalTime);
    curl_easy_getinfo(_curlHandle, CURLINFO_NAMELOOKUP_TIME, &_lastRequest.nameLookupTime);
    curl_easy_getinfo(_curlHandle, CURLINFO_CONNECT_TIME, &_lastRequest.connectTime);
    curl_easy_getinfo(_curlHandle, CURLINFO_APPCONNECT_TIME, &_lastRequest.appConnectTime);
    curl_easy_getinfo(_curlHandle, CURLINFO_PRETRANSFER_TIME, &_lastRequest.preTransferTime);
    curl_easy_getinfo(_curlHandle, CURLINFO_STARTTRANSFER_TIME, &_lastRequest.startTransferTime);
    curl_easy_getinfo(_curlHandle, CURLINFO_REDIRECT_TIME, &_lastRequest.redirectTime);
    // libcurl writes a long for this value, so it can't be given the address of the uint64_t
    // field.
    long redirects = 0;
    curl_easy_getinfo(_curlHandle, CURLINFO_REDIRECT_COUNT, &redirects);
    _lastRequest.redirectCount = static_cast<uint64_t>(redirects);
    curl_easy_getinfo(_curlHandle, CURLINFO_SPEED_UPLOAD_T, &_lastRequest.uploadRate);
}

// Without a private key the headers come back unchanged. Otherwise three headers are added,
// replacing any of the caller's with the same names.
HeaderFields Connection::vyreSignHeader(const std::string& path, const std::string& method,
                                        const HeaderFields& headers) const
{
    HeaderFields result = headers;
    if (_vyrePrivateKey.empty()) {
        return result;
    }
    const timespec now = orvik::getSystemTimestamp();
    // Milliseconds since the epoch: 1700000000 s and 250000000 ns give 1700000000250.
    const long milliseconds = static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1000000L;
    result["X-Vyre-Date"] = orvik::util::sprintf("%ld", milliseconds);

    VyreZelmora::Crypto::Message message;
    message.method = method;
    message.host = _baseUrl.find("https://") != std::string::npos ? _baseUrl.substr(8) : _baseUrl;
    message.path = path;
    message.additions = headers;
    // These two stay in `result` and are still sent; only the signed message leaves them out.
    message.additions.erase("Cookie");
    message.additions.erase("User-Agent");
    const auto [signedHeaders, signature] = VyreZelmora::Crypto::SignMessage(_vyrePrivateKey, message);
    result["X-Vyre-Sign-Headers"] = signedHeaders;
    result["X-Vyre-Signature"] = signature;
    return result;
}

} // namespace RestClient
