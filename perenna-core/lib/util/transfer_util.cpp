/*
 * Maps failed transfers to exception classes. checkTransferResponse looks at the transport result
 * first, then the status, then a JSON error body, and falls back on the class of the status. The
 * two tables, throwHttpStatus and throwCurlCode, are reached through the header's templates, which
 * format the leading text and filter out success.
 */
#include "util/transfer_util.h"

#include <unistd.h>

#include "orvik/exception/error_json.h"
#include "orvik/fmt/json.h"

namespace orvik {
namespace exception::detail {
namespace {

// Being noreturn, it lets the switches below do without break: no case runs on into the next. The
// message goes through "%s" because it can hold a server's body or a url, whose percent signs must
// not be read as format directives.
template <typename Class> [[noreturn]] void throwClass(int networkCode, const std::string& message)
{
    throw Class(0, networkCode, "%s", message.c_str());
}

} // namespace

void throwHttpStatus(int httpCode, const std::string& body, const std::string& first)
{
    const std::string message = util::sprintf("%s, http status=[%d/%s]", first.c_str(), httpCode, body.c_str());
    switch (httpCode) {
    case 400:
    case 422:
        throwClass<InvalidRequest>(httpCode, message);
    case 401:
        throwClass<Unauthorized>(httpCode, message);
    case 403:
        // One status covers several causes, told apart by a case-sensitive search of the body;
        // without a known phrase it is a plain permission error.
        if (body.find("invalid date string") != std::string::npos) {
            throwClass<TimeSkewError>(httpCode, message);
        }
        if (body.find("public key is in blacklist") != std::string::npos) {
            throwClass<AccountSuspended>(httpCode, message);
        }
        throwClass<NoPerm>(httpCode, message);
    case 404:
        throwClass<NotFound>(httpCode, message);
    case 408:
        throwClass<RequestTimeout>(httpCode, message);
    case 413:
        // Status 413 means quota only when the body says so, whereas 507 below maps to NoQuota
        // regardless of the body.
        if (body.find("Upload exceeds quota") != std::string::npos) {
            throwClass<NoQuota>(httpCode, message);
        }
        throwClass<NetworkError>(httpCode, message);
    case 429:
        throwClass<ResourceBusy>(httpCode, message);
    case 500:
        throwClass<ServerInternalError>(httpCode, message);
    case 503:
        throwClass<ServiceUnavailable>(httpCode, message);
    case 507:
        throwClass<NoQuota>(httpCode, message);
    // Any other status, such as 502, ends as NetworkError.
    default:
        throwClass<NetworkError>(httpCode, message);
    }
}

void throwCurlCode(int curlCode, const std::string& curlMsg, const std::string& first)
{
    const std::string message = util::sprintf("%s, curl=[%d/%s]", first.c_str(), curlCode, curlMsg.c_str());
    switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
        throwClass<NoSuchAddress>(curlCode, message);
    // These share one class although only one of them is a timeout: a refused connection and an
    // expired one look alike to the catcher, apart from the code and message.
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_AGAIN:
        throwClass<RequestTimeout>(curlCode, message);
    case CURLE_WRITE_ERROR:
        // Only a download's answer longer than asked for ends so (a failed write of the file is
        // raised as its errno error): the server's data is wrong, the local disk is not full.
        throwClass<DataCorrupt>(curlCode, message);
    default:
        throwClass<NetworkError>(curlCode, message);
    }
}

} // namespace exception::detail

void checkTransferResponse(const RestClient::Connection::Info& info, const RestClient::Response& response)
{
    const auto& last = info.lastRequest;
    const unsigned pid = static_cast<unsigned>(::getpid());
    // Must precede the status test, since a status is meaningful only for a completed exchange.
    // Code and text come from the response, while the url, time and detail come from the
    // connection's last request.
    if (last.curlCode != 0) {
        exception::throwCurlError(response.code, response.body,
                                  "%s:%d(%u) transfer failed url[%s], total time [%.2f], detail[%s]", __FILE__,
                                  __LINE__, pid, last.url.c_str(), last.totalTime, last.curlError.c_str());
    }
    if (response.code >= 200 && response.code <= 299) {
        return;
    }
    const std::string msg =
        util::sprintf("transfer failed url[%s], total time [%.2f]", last.url.c_str(), last.totalTime);
    if (!response.body.empty()) {
        Json::Value json;
        try {
            // A body that is not JSON, such as a proxy's HTML page, is no error of its own: json
            // becomes null again and the status decides.
            json = fmt::to_json(response.body);
        } catch (const std::exception&) {
            json = Json::Value();
        }
        // isObject has to come first, because jsoncpp does not allow isMember on an array or
        // scalar.
        if (json.isObject() && !json.empty() && json.isMember("name")) {
            // Keeps the server's own text in front: "denied" becomes "denied; transfer failed
            // url[...]". A field that is not a string counts as empty.
            const std::string previous = json["error_msg"].isString() ? json["error_msg"].asString() : "";
            json["error_msg"] = previous + "; " + msg;
            exception::throwFromJson(json, response.code);
        }
    }
    // The 2xx range has already returned above, so the template cannot return here.
    exception::throwHttpResponseError(response.code, response.body, "%s:%d(%u) %s", __FILE__, __LINE__, pid,
                                      msg.c_str());
}

} // namespace orvik
