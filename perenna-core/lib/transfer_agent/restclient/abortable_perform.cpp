#include "transfer_agent/restclient/abortable_perform.h"

#include <atomic>
#include <memory>

#include "grpc/abort_watch.h"

namespace RestClient {
namespace {

// The longest wait for the transfer's sockets; curl's own timers wake it sooner.
constexpr int kPollLimitMs = 1000;

// Keeps `easy` on `multi` for one transfer.
class Attached {
public:
    Attached(CURLM* multi, CURL* easy) : _multi(multi), _easy(easy), _code(curl_multi_add_handle(multi, easy)) {}
    ~Attached()
    {
        if (_code == CURLM_OK) {
            curl_multi_remove_handle(_multi, _easy);
        }
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

    bool ok() const { return _code == CURLM_OK; }

private:
    CURLM* _multi;
    CURL* _easy;
    CURLMcode _code;
};

CURLcode finished(CURLM* multi, CURL* easy, bool& done)
{
    int left = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            done = true;
            return message->data.result;
        }
    }
    return CURLE_OK;
}

} // namespace

PerformResult performAbortable(CURLM* multi, CURL* easy)
{
    if (orvik::Grpc::isAborted()) {
        return {CURLE_ABORTED_BY_CALLBACK, true};
    }
    // A transfer cut in its host name's lookup leaves the lookup to the resolver's thread instead of waiting for it.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    const Attached attached(multi, easy);
    if (!attached.ok()) {
        return {CURLE_FAILED_INIT, false};
    }
    std::atomic<bool> aborted{false};
    const orvik::Grpc::AbortWatch watch([&] {
        aborted = true;
        curl_multi_wakeup(multi);
    });
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            return {CURLE_FAILED_INIT, false};
        }
        bool done = false;
        const CURLcode code = finished(multi, easy, done);
        if (done) {
            return {code, false};
        }
        if (aborted.load()) {
            return {CURLE_ABORTED_BY_CALLBACK, true};
        }
        if (curl_multi_poll(multi, nullptr, 0, kPollLimitMs, nullptr) != CURLM_OK) {
            return {CURLE_FAILED_INIT, false};
        }
    }
}

} // namespace RestClient
