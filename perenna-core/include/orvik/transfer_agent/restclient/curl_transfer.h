// The libcurl options that every HTTP client of the system sets alike: the peer's verification, redirects, the proxy
// and the cap of an answer kept in memory.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace RestClient {

struct TransferOptions {
    // Off only where a stored setting or a pinned key says so.
    bool verifyPeer = true;
    // The operating system's store as well as libcurl's own.
    bool nativeCa = false;
    std::string caFile;
    // libcurl's pinned-key syntax; empty: none.
    std::string pinnedPublicKey;
    bool followRedirects = false;
    long maxRedirects = -1;
    // Empty: no proxy.
    std::string proxy;
    std::string proxyUserPassword;
    bool proxyTunnel = false;
};

// Also limits the transfer to http and https and its redirects to https. libcurl copies every text.
void applyTransferOptions(CURL* handle, const TransferOptions& options);

// Text collected up to a cap: past it the transfer fails instead of growing without bound.
struct CappedText {
    std::string text;
    size_t cap = 0;
    bool overflowed = false;
};

// A libcurl write or header function whose user data is a CappedText.
size_t appendCapped(char* data, size_t size, size_t count, void* sink);

// The answer's body goes into `sink`, which outlives the transfer.
void collectBody(CURL* handle, CappedText& sink);

} // namespace RestClient
