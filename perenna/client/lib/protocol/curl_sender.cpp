#include <fcntl.h>
#include <json/reader.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "orvik/fmt/text.h"
#include "orvik/os/fs_util.h"
#include "orvik/transfer_agent/restclient/curl_transfer.h"
#include "orvik/transfer_agent/restclient/restclient.h"
#include "orvik/utility"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/sender.h"
#include "protocol/credential_policy.h"

namespace Vyre::Http {

namespace {

constexpr long kProgressTimeoutSeconds = 3600;
constexpr size_t kMaxHeaderBytes = 1024 * 1024;
constexpr int64_t kDefaultRetryIntervalSeconds = 1;
constexpr mode_t kDownloadMode = 0600;
// The characters JSON allows around a value.
constexpr const char* kJsonWhiteSpace = " \t\r\n";

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;
using File = std::unique_ptr<FILE, FileClose>;

// A download into a file, at most `left` bytes: past it the transfer fails.
struct Download {
    FILE* file = nullptr;
    size_t left = 0;
    bool overflowed = false;
};

size_t writeFile(char* data, size_t size, size_t count, void* user)
{
    auto* download = static_cast<Download*>(user);
    const size_t bytes = size * count;
    if (bytes > download->left) {
        download->overflowed = true;
        return 0;
    }
    download->left -= bytes;
    return std::fwrite(data, 1, bytes, download->file);
}

struct Upload {
    FILE* file = nullptr;
    uint64_t left = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* user)
{
    auto* upload = static_cast<Upload*>(user);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, upload->left));
    const size_t got = std::fread(buffer, 1, want, upload->file);
    if (std::ferror(upload->file)) {
        return 0;
    }
    upload->left -= got;
    return got;
}

// Runs before each request of the transfer, redirects included, once connected and before anything is sent.
struct PreRequestGuard {
    CURL* handle = nullptr;
    std::string authority; // of the first URL
    bool credentials = false;
    PreRequestFunction user = nullptr;
    std::string refusedUrl;
    bool sent = false;
};

int onPreRequest(void* data, char* peerAddress, char* localAddress, int peerPort, int localPort)
{
    auto* guard = static_cast<PreRequestGuard*>(data);
    if (guard->credentials) {
        // libcurl sends custom headers to whatever host a redirect names: credentials stay with their host.
        char* url = nullptr;
        curl_easy_getinfo(guard->handle, CURLINFO_EFFECTIVE_URL, &url);
        const std::string current = url != nullptr ? url : "";
        if (authorityOf(current) != guard->authority) {
            guard->refusedUrl = current;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    const int verdict = guard->user != nullptr ? guard->user(nullptr, peerAddress, localAddress, peerPort, localPort)
                                               : CURL_PREREQFUNC_OK;
    guard->sent = verdict == CURL_PREREQFUNC_OK;
    return verdict;
}

void setError(std::string* error, const std::string& text)
{
    if (error != nullptr) {
        *error = text;
    }
}

std::string buildUrl(CURL* handle, const Request& request, const SendOptions& options)
{
    std::string url = request.baseUrl;
    if (options.appendPort) {
        if (!options.port.empty()) {
            url += ":" + options.port;
        } else if (request.baseUrl.find(':') == std::string::npos) {
            url += ":8443";
        }
    }
    url += request.path;
    const char* separator = "?";
    for (const auto& [name, value] : request.queries) {
        const std::unique_ptr<char, TextFree> escaped(
            curl_easy_escape(handle, value.c_str(), static_cast<int>(value.size())));
        url += separator + name + "=" + (escaped ? escaped.get() : "");
        separator = "&";
    }
    if (!options.keepScheme && request.baseUrl.find("https") == std::string::npos) {
        url = "https://" + url;
    }
    return url;
}

std::string pinOf(const SendOptions& options)
{
    if (options.skipPinning) {
        return {};
    }
    std::string pin = options.pinnedPublicKey;
    if (pin.empty()) {
        Cache::KVService::getInstance().get(CacheKey::DataPlanePublicKey, pin);
    }
    return pin;
}

// A peer is accepted by the CA check or by its pinned key, never by nothing: without a pin it is verified unless the
// user allowed untrusted servers.
RestClient::TransferOptions transferOptions(const Request& request, const SendOptions& options,
                                            const std::string& caFile)
{
    RestClient::TransferOptions transfer;
    transfer.pinnedPublicKey = pinOf(options);
    transfer.verifyPeer = transfer.pinnedPublicKey.empty() ? !options.untrustedAllowed : !options.insecure;
    transfer.caFile = caFile;
    transfer.followRedirects = true;
    transfer.maxRedirects = CurlSender::kMaxRedirects;
    if (request.proxy.use_proxy) {
        transfer.proxy = request.proxy.url + ":" + std::to_string(request.proxy.port);
        if (request.proxy.active_auth) {
            transfer.proxyUserPassword = request.proxy.username + ":" + request.proxy.password;
        }
    }
    return transfer;
}

void setMethod(CURL* handle, int32_t method)
{
    switch (method) {
    case GET:
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        break;
    case POST:
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        break;
    case DELETE:
    case PATCH:
    case PUT:
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, methodName(method).c_str());
        break;
    default:
        break;
    }
}

// Status, cookies, time and headers of a finished transfer.
void readAnswerInfo(CURL* handle, const std::string& headerText, Response& response)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.code = status;
    curl_slist* cookieLines = nullptr;
    curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &cookieLines);
    const List cookieList(cookieLines);
    response.cookies.clear();
    for (const curl_slist* line = cookieList.get(); line != nullptr; line = line->next) {
        response.cookies.emplace_back(line->data);
    }
    double totalTime = 0;
    curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &totalTime);
    response.totalTime = totalTime;
    response.headers = parseHeaderText(headerText);
    response.foreignBody = Response::ForeignBody::None;
}

// Bounds what one parse of `text` may build: its nesting, and its values, counted as each container and each value
// after a comma outside strings. The reason when a bound is exceeded, else empty.
std::string exceededBounds(const std::string& text)
{
    size_t values = 1;
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++values;
            if (++depth > CurlSender::kMaxAnswerDepth) {
                return "nested deeper than " + std::to_string(CurlSender::kMaxAnswerDepth);
            }
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',') {
            ++values;
        }
        if (values > CurlSender::kMaxAnswerValues) {
            return "more than " + std::to_string(CurlSender::kMaxAnswerValues) + " values";
        }
    }
    return {};
}

// Parses `text`, which is within the bounds, into the response's data.
int parseJsonAnswer(const std::string& text, Response& response, std::string* error)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // "200 OK" is no number and "{}" before a page no object: a value followed by more text is not JSON.
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &response.data, &errors);
    } catch (const Json::Exception& e) {
        // The reader's nesting limit, for one: the contract is a result code.
        errors = e.what();
    }
    if (!parsed) {
        // The answer may hold tokens: its size, not its text.
        setError(error, "Failed to parse server response: " + std::to_string(text.size()) + " bytes, err: " + errors);
        return kResultUnparsable;
    }
    return kResultOk;
}

// Whether a body that is no JSON is a web page: it begins with '<', or its type says HTML whatever it holds.
bool isWebPage(const std::map<std::string, std::string>& headers, const std::string& text)
{
    const size_t first = text.find_first_not_of(kJsonWhiteSpace);
    if (first != std::string::npos && text[first] == '<') {
        return true;
    }
    const auto type = headers.find("content-type");
    if (type == headers.end()) {
        return false;
    }
    const std::string mediaType = orvik::fmt::rtrim(type->second.substr(0, type->second.find(';')), " \t");
    return ::strcasecmp(mediaType.c_str(), "text/html") == 0;
}

} // namespace

struct CurlSender::TransferWatch {
    const CurlSender* sender;
    // The sender's abort flag and progress callback are consulted.
    bool watched;
    const std::atomic<bool>* cancel;
    // The end flag cut the transfer.
    bool ended = false;
};

int CurlSender::onTransferInfo(void* watch, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                               curl_off_t uploaded)
{
    auto* transfer = static_cast<TransferWatch*>(watch);
    const CurlSender* self = transfer->sender;
    if (self->hasEnded()) {
        transfer->ended = true;
        return -1;
    }
    if (transfer->cancel != nullptr && transfer->cancel->load()) {
        return -1;
    }
    if (!transfer->watched) {
        return 0;
    }
    if (self->isAborted()) {
        return -1;
    }
    return self->_progressCallback != nullptr
               ? self->_progressCallback(nullptr, downloadTotal, downloaded, uploadTotal, uploaded)
               : 0;
}

int CurlSender::send(const Request& request, Response& response, std::string* error, SendOptions options)
{
    return perform(request, response, error, options);
}

int CurlSender::perform(const Request& request, Response& response, std::string* error, SendOptions options)
{
    if (hasEnded()) {
        setError(error, "not sent: the process is ending");
        return kResultEnded;
    }
    const Easy easy(curl_easy_init());
    if (!easy) {
        setError(error, "Failed to initialize curl instance");
        return kResultError;
    }
    CURL* handle = easy.get();

    curl_slist* headerLines = nullptr;
    for (const char* line : {"Accept: application/json", "Content-Type: application/json", "charsets: utf-8"}) {
        headerLines = curl_slist_append(headerLines, line);
    }
    for (const auto& [name, value] : request.headers) {
        headerLines = curl_slist_append(headerLines, (name + ": " + value).c_str());
    }
    const List headerList(headerLines);

    std::string cookieText;
    for (const auto& [name, value] : request.cookies) {
        cookieText += name + "=" + value + ";";
    }
    if (!cookieText.empty()) {
        curl_easy_setopt(handle, CURLOPT_COOKIE, cookieText.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);

    const bool watched = (_progressCallback != nullptr || _abortFlag != nullptr) && !options.ignoreAbort;
    if (watched && _progressCallback != nullptr) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, kProgressTimeoutSeconds);
    } else {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(_defaultTimeout.count()));
    }
    TransferWatch watch{this, watched, options.cancel};
    if (watched || options.cancel != nullptr || _endFlag != nullptr) {
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CurlSender::onTransferInfo);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
    }
    if (_endFlag != nullptr) {
        // A transfer cut in its host name's lookup leaves the lookup to the resolver's thread, which ends on its own,
        // instead of waiting for it: a silent name server would hold the process's end for each of its time-outs.
        curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    }

    // A JSON answer is parsed whole: it gets the small in-memory cap, a download into a file the larger one.
    RestClient::CappedText body{{}, kMaxAnswerBytes, false};
    File downloadFile;
    Download download;
    if (request.downloadPath.empty()) {
        RestClient::collectBody(handle, body);
    } else {
        // Downloads are installers and data: never written through a link or into a file of someone else.
        const int fd =
            orvik::os::openOwnRegularFile(orvik::Path(request.downloadPath), O_WRONLY | O_TRUNC, kDownloadMode);
        downloadFile.reset(fd < 0 ? nullptr : ::fdopen(fd, "wb"));
        if (fd >= 0 && !downloadFile) {
            ::close(fd);
        }
        if (!downloadFile) {
            setError(error, "Failed to open file, path: " + request.downloadPath);
            return kResultError;
        }
        download = {downloadFile.get(), kMaxDownloadBytes, false};
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &writeFile);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &download);
    }

    File uploadFile;
    Upload upload;
    if (!request.uploadPath.empty()) {
        struct stat st {};
        if (::stat(request.uploadPath.c_str(), &st) != 0) {
            setError(error, "failed to stat " + request.uploadPath);
            return kResultError;
        }
        uploadFile.reset(std::fopen(request.uploadPath.c_str(), "rbe"));
        if (!uploadFile) {
            setError(error, "failed to open: " + request.uploadPath);
            return kResultError;
        }
        upload = {uploadFile.get(), static_cast<uint64_t>(st.st_size)};
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &readUpload);
        curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    }

    RestClient::CappedText headerText{{}, kMaxHeaderBytes, false};
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &RestClient::appendCapped);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headerText);
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");

    if (options.timeout != 0) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(options.timeout));
    }

    RestClient::applyTransferOptions(handle, transferOptions(request, options, _caFile));
    setMethod(handle, request.method);
    std::string bodyText;
    if (request.method != GET && request.uploadPath.empty()) {
        bodyText = requestBody(request);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyText.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bodyText.c_str());
    }

    const std::string url = buildUrl(handle, request, options);
    PreRequestGuard guard{handle, authorityOf(url), carriesCredentials(request), options.preRequest, {}};
    if (guard.credentials && !mayCarryCredentials(url)) {
        setError(error, "credentials refused over plaintext to " + guard.authority);
        return kResultError;
    }
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &onPreRequest);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &guard);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());

    const CURLcode code = curl_easy_perform(handle);
    response.requestSent = guard.sent;
    if (code != CURLE_OK) {
        if (!guard.refusedUrl.empty()) {
            setError(error, "redirect to another host not followed with credentials: " + guard.refusedUrl);
            return kResultError;
        }
        std::string reason = errorBuffer;
        if (body.overflowed || headerText.overflowed || download.overflowed) {
            reason = "answer larger than the client accepts";
        }
        setError(error, "curl easy perform failed: " + reason + "(" + std::to_string(code) + ") with url " + url);
        return code == CURLE_ABORTED_BY_CALLBACK && watch.ended ? kResultEnded : curlCodeToResult(code);
    }

    readAnswerInfo(handle, headerText.text, response);
    // White space alone is no value: an empty body, as a bare line break sent for one.
    if (body.text.find_first_not_of(kJsonWhiteSpace) == std::string::npos) {
        return kResultOk;
    }
    // A body beyond the bounds is left unread: whose it is cannot be told, so it is not called foreign.
    if (const std::string exceeded = exceededBounds(body.text); !exceeded.empty()) {
        setError(error,
                 "Failed to parse server response: " + std::to_string(body.text.size()) + " bytes, err: " + exceeded);
        return kResultUnparsable;
    }
    const int parsed = parseJsonAnswer(body.text, response, error);
    if (parsed == kResultUnparsable || !(response.data.isObject() || response.data.isArray())) {
        response.foreignBody =
            isWebPage(response.headers, body.text) ? Response::ForeignBody::WebPage : Response::ForeignBody::Other;
    }
    return parsed;
}

int CurlSender::sendWithRetry(const Request& request, Response& response, std::string* error, SendOptions options)
{
    int attemptsLeft = options.retryCount == -1 ? _retryCount : options.retryCount;
    const int64_t interval = options.retryInterval == -1 ? kDefaultRetryIntervalSeconds : options.retryInterval;
    const std::string target = request.baseUrl + request.path;
    const auto aborted = [&] { std::cout << "Http request aborted, stop retry: " << target << std::endl; };
    const auto stopped = [&] { return hasEnded() || (!options.ignoreAbort && isAborted()); };
    for (;;) {
        --attemptsLeft;
        const int result = perform(request, response, error, options);
        if (result == kResultOk &&
            std::find(_successCodes.begin(), _successCodes.end(), response.code) != _successCodes.end()) {
            return kResultOk;
        }
        if (attemptsLeft <= 0) {
            return result;
        }
        if (result == kResultAborted || result == kResultEnded || stopped()) {
            aborted();
            return result;
        }
        std::cout << "Retry http request: " << target << " code: " << response.code << std::endl;
        for (int64_t waited = 0; waited < interval; ++waited) {
            if (stopped()) {
                aborted();
                return result;
            }
            orvik::sleep(1);
        }
    }
}

} // namespace Vyre::Http
