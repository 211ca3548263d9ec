#include "orvik/transfer_agent/restclient/restclient.h"

#include <curl/curl.h>

#include <memory>

#include "orvik/authinfo.h"
#include "orvik/exception/throw.h"

namespace RestClient {

int init()
{
    return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? 0 : 1;
}

void disable()
{
    curl_global_cleanup();
}

std::string urlEncode(const std::string& text)
{
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        ORVIK_THROW(orvik::exception::Exception, "Couldn't initialize curl handle");
    }
    char* escaped = curl_easy_escape(handle.get(), text.data(), static_cast<int>(text.size()));
    if (escaped == nullptr) {
        ORVIK_THROW(orvik::exception::Exception, "Couldn't curl_easy_escape");
    }
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

std::string queryString(const QueryFields& queries)
{
    std::string result;
    for (const auto& [key, value] : queries) {
        result += result.empty() ? "?" : "&";
        result += urlEncode(key) + "=" + urlEncode(value);
    }
    return result;
}

void Request::setAuth(const orvik::AuthInfo& auth)
{
    if (auth.isNativeLogin()) {
        headers["x-vyre-authorization"] = auth.getSsoId();
    } else {
        cookies["id"] = auth.getSsoId();
    }
}

} // namespace RestClient
