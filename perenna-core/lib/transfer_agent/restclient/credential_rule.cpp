/*
 * Decides whether a request header is a credential and whether a URL may carry one. Header names
 * are compared in lower case with two word lists. URLs go through libcurl's own parser, so the
 * host that is judged is the one libcurl reads from the same text. A URL that can't be parsed
 * yields empty parts, which the callers here treat as a refusal or as no authority.
 */
#include "orvik/transfer_agent/restclient/credential_rule.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>

#include "orvik/grpc/channel.h"

namespace RestClient {
namespace {

// Matched anywhere in the lowered name, so "X-Auth-Token" hits "token"; entries must be lower
// case.
constexpr const char* CredentialHeaderWords[] = {"token", "authorization", "cookie", "signature", "secret"};
// Matched only as the whole name: "PWD" hits, "X-Pwd" does not.
constexpr const char* CredentialHeaderNames[] = {"pwd"};

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A part the URL lacks makes curl_url_get fail and gives an empty string. On success the text
// belongs to the caller and must go back through curl_free.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags)
{
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) {
        return {};
    }
    const std::unique_ptr<char, TextFree> text(raw);
    return text.get();
}

} // namespace

bool isCredentialHeader(const std::string& name)
{
    const std::string lowered = lower(name);
    return std::any_of(std::begin(CredentialHeaderWords), std::end(CredentialHeaderWords),
                       [&](const char* word) { return lowered.find(word) != std::string::npos; }) ||
           std::any_of(std::begin(CredentialHeaderNames), std::end(CredentialHeaderNames),
                       [&](const char* exact) { return lowered == exact; });
}

UrlAuthority parseUrl(const std::string& url)
{
    const std::unique_ptr<CURLU, UrlFree> handle(curl_url());
    // Without a scheme libcurl guesses one from the host name, mostly http; schemes it can't
    // transfer are parsed as well instead of rejected.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {};
    }
    UrlAuthority parts{lower(urlPart(handle.get(), CURLUPART_SCHEME, 0)),
                       lower(urlPart(handle.get(), CURLUPART_HOST, 0)),
                       urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    return parts.host.empty() ? UrlAuthority{} : parts;
}

std::string authorityOf(const std::string& url)
{
    const UrlAuthority parts = parseUrl(url);
    return parts.host.empty() ? std::string() : parts.host + ":" + parts.port;
}

bool isCredentialTransport(const std::string& url)
{
    const UrlAuthority parts = parseUrl(url);
    if (parts.host.empty()) {
        return false;
    }
    // A loopback host passes with any scheme. A URL without one is usually guessed as http, so it
    // needs a loopback host to pass.
    return parts.scheme == "https" || orvik::Grpc::isLoopbackAddress(parts.host);
}

} // namespace RestClient
