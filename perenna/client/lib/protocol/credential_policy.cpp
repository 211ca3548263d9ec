#include "protocol/credential_policy.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "orvik/env.h"
#include "orvik/grpc/channel.h"
#include "orvik/logger.h"

namespace Vyre::Http {

namespace {

constexpr std::array<const char*, 7> kCredentialHeaders = {
    "XAgentToken", "Cookie", "x-vyre-authorization", "Authorization", "X-Vyre-Token", "X-Auth-Token", "pwd"};

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) {
        return {};
    }
    const std::unique_ptr<char, TextFree> text(raw);
    return text.get();
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

bool isCredentialHeader(const std::string& name)
{
    return std::any_of(kCredentialHeaders.begin(), kCredentialHeaders.end(),
                       [&name](const char* credential) { return ::strcasecmp(name.c_str(), credential) == 0; });
}

bool carriesCredentials(const Request& request)
{
    if (!request.cookies.empty()) {
        return true;
    }
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [](const auto& header) { return isCredentialHeader(header.first); });
}

std::string authorityOf(const std::string& url)
{
    const std::unique_ptr<CURLU, UrlFree> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    const std::string host = urlPart(handle.get(), CURLUPART_HOST, 0);
    const std::string port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return host.empty() ? std::string() : lower(host) + ":" + port;
}

bool mayCarryCredentials(const std::string& url)
{
    const std::unique_ptr<CURLU, UrlFree> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    if (lower(urlPart(handle.get(), CURLUPART_SCHEME, 0)) == "https") {
        return true;
    }
    const std::string host = urlPart(handle.get(), CURLUPART_HOST, 0);
    if (orvik::Grpc::isLoopbackAddress(host)) {
        return true;
    }
    if (orvik::process::getBoolEnv(orvik::Grpc::AllowPlaintextCredentialsEnvKey, false)) {
        ORVIK_LOG_WARNING("credentials travel in plaintext to %s: allowed by %s", host.c_str(),
                          orvik::Grpc::AllowPlaintextCredentialsEnvKey);
        return true;
    }
    return false;
}

} // namespace Vyre::Http
