// The one rule of every HTTP client of the system for requests that carry a credential: which headers are
// credentials, and which URLs such a request may go to. URLs are read by libcurl's own parser, so the host tested is
// the host libcurl connects to.
#pragma once

#include <string>

namespace RestClient {

// A header that authenticates: its name, in any letter case, holds "token", "authorization", "cookie", "signature"
// or "secret", or is "pwd".
bool isCredentialHeader(const std::string& name);

// A URL as libcurl reads it (a URL without a scheme is guessed as libcurl guesses it): scheme and host in lower
// case, the host of an IPv6 address in brackets, the port (the scheme's when none is given). All empty when the URL
// does not parse.
struct UrlAuthority {
    std::string scheme;
    std::string host;
    std::string port;
};
UrlAuthority parseUrl(const std::string& url);

// "host:port" of a URL as above; empty when it does not parse.
std::string authorityOf(const std::string& url);

// True when a credential may travel to the URL without further leave: https, or a literal loopback host.
bool isCredentialTransport(const std::string& url);

} // namespace RestClient
