// The only place where the management-server client touches the network: one libcurl transfer per attempt.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "perenna-client/protocol/http_types.h"

namespace Vyre::Http {

// Results of one exchange.
inline constexpr int kResultOk = 0;
inline constexpr int kResultError = -1;
inline constexpr int kResultVerifyFailed = -2;
inline constexpr int kResultTimedOut = -3;
inline constexpr int kResultUnparsable = -4;
inline constexpr int kResultAborted = -5;
// The process's end (the end flag) cut the transfer, or it was not sent since the process is ending: nothing failed.
inline constexpr int kResultEnded = -6;

// 0 for 0; -2 for a failed certificate or pinned-key check; -3 for a time-out; -5 for an abort by the transfer-info
// callback; -1 for anything else.
int curlCodeToResult(int curlCode);

// Answer header lines "name: value" into lower-case names; later lines win; other lines are skipped.
std::map<std::string, std::string> parseHeaderText(const std::string& text);

class Sender {
public:
    // (always null, download total, downloaded, upload total, uploaded); non-zero aborts the transfer.
    using ProgressCallback = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    using Headers = std::map<std::string, std::string>;
    using Cookies = std::map<std::string, std::string>;
    using Queries = std::vector<std::pair<std::string, std::string>>;

    Sender() = default;
    virtual ~Sender() = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Setters are called before the sender is shared.
    void setProgressCallback(ProgressCallback callback) { _progressCallback = callback; }
    // The flag belongs to the caller and outlives the sender's use; other threads may set it at any time.
    void setAbortFlag(const std::atomic<bool>* flag) { _abortFlag = flag; }
    bool isAborted() const;
    // The process's end, read whatever ignoreAbort says: once another thread (or a signal handler) sets it, the
    // transfer under way ends within about a second, one still looking up its host name too, and no other starts;
    // either gives kResultEnded. It outlives the sender's use.
    void setEndFlag(const std::atomic<bool>* flag) { _endFlag = flag; }
    bool hasEnded() const;

    // Exactly one attempt. No exception for a failed transfer: a result code, and a text when `error` is given.
    virtual int send(const Request& request, Response& response, std::string* error = nullptr,
                     SendOptions options = SendOptions()) = 0;
    virtual int sendWithRetry(const Request& request, Response& response, std::string* error = nullptr,
                              SendOptions options = SendOptions()) = 0;

    // Send the JSON text once with default options; null, and nothing sent, for empty or unparsable JSON.
    virtual std::shared_ptr<Response> post(const std::string& baseUrl, const std::string& path, const std::string& json,
                                           const Headers& headers, const Cookies& cookies,
                                           std::string* error = nullptr);
    virtual std::shared_ptr<Response> get(const std::string& baseUrl, const std::string& path, const Queries& queries,
                                          const Headers& headers, const Cookies& cookies, std::string* error = nullptr);
    virtual std::shared_ptr<Response> del(const std::string& baseUrl, const std::string& path, const std::string& json,
                                          const Headers& headers, const Cookies& cookies, std::string* error = nullptr);
    virtual std::shared_ptr<Response> patch(const std::string& baseUrl, const std::string& path,
                                            const std::string& json, const Headers& headers, const Cookies& cookies,
                                            std::string* error = nullptr);
    virtual std::shared_ptr<Response> put(const std::string& baseUrl, const std::string& path, const std::string& json,
                                          const Headers& headers, const Cookies& cookies, std::string* error = nullptr);

protected:
    std::string _caFile;
    ProgressCallback _progressCallback = nullptr;
    const std::atomic<bool>* _abortFlag = nullptr;
    const std::atomic<bool>* _endFlag = nullptr;

private:
    std::shared_ptr<Response> sendJson(int32_t method, const std::string& baseUrl, const std::string& path,
                                       const std::string& json, const Headers& headers, const Cookies& cookies,
                                       std::string* error);
};

class CurlSender : public Sender {
public:
    // A download into a file larger than this is refused.
    static constexpr size_t kMaxDownloadBytes = 64 * 1024 * 1024;
    // Management answers are kilobytes: a JSON answer is held in memory up to this size, and what its parse may
    // build is bounded in nesting and in values, so that no answer costs the service more than a few MiB.
    static constexpr size_t kMaxAnswerBytes = 1024 * 1024;
    static constexpr int kMaxAnswerDepth = 64;
    static constexpr size_t kMaxAnswerValues = 64 * 1024;
    static constexpr long kMaxRedirects = 5;

    CurlSender(int32_t retryCount, std::vector<int64_t> successCodes)
        : _retryCount(retryCount), _successCodes(std::move(successCodes))
    {}

    void setCaFile(const std::string& path) { _caFile = path; }
    // The whole-transfer limit of an exchange whose options set none and that reports no progress; 60 s unless set.
    void setDefaultTimeout(std::chrono::milliseconds limit) { _defaultTimeout = limit; }

    int send(const Request& request, Response& response, std::string* error = nullptr,
             SendOptions options = SendOptions()) override;
    int sendWithRetry(const Request& request, Response& response, std::string* error = nullptr,
                      SendOptions options = SendOptions()) override;
    int perform(const Request& request, Response& response, std::string* error, SendOptions options);

    // libcurl's transfer callback; `watch` is the exchange's TransferWatch.
    static int onTransferInfo(void* watch, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                              curl_off_t uploaded);

private:
    // What the transfer callback of one exchange reads.
    struct TransferWatch;

    int32_t _retryCount;
    std::vector<int64_t> _successCodes;
    std::chrono::milliseconds _defaultTimeout{std::chrono::seconds(60)};
};

} // namespace Vyre::Http
