/*
 * Sets the protocol, TLS, redirect and proxy options of a transfer on an easy handle, and collects
 * an answer's body in memory up to a limit. The string options are copied by libcurl, so the
 * TransferOptions may go away after the call; the body sink is held by address and must outlive
 * the transfer.
 */
#include "orvik/transfer_agent/restclient/curl_transfer.h"

namespace RestClient {

void applyTransferOptions(CURL* handle, const TransferOptions& options)
{
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect to an http URL fails, even when the first request was http itself.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (options.nativeCa) {
        curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, options.verifyPeer ? 1L : 0L);
    // The value 2 makes libcurl match the certificate's name with the host; both checks go on and
    // off together.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, options.verifyPeer ? 2L : 0L);
    if (!options.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
    }
    if (!options.pinnedPublicKey.empty()) {
        curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, options.pinnedPublicKey.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
    if (options.followRedirects) {
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options.maxRedirects);
    }
    if (!options.proxy.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXY, options.proxy.c_str());
        if (!options.proxyUserPassword.empty()) {
            curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, options.proxyUserPassword.c_str());
        }
        if (options.proxyTunnel) {
            // Sends CONNECT for http URLs too, which libcurl would otherwise hand to the proxy as
            // ordinary requests.
            curl_easy_setopt(handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
        }
    }
}

size_t appendCapped(char* data, size_t size, size_t count, void* sink)
{
    auto* capped = static_cast<CappedText*>(sink);
    const size_t bytes = size * count;
    // The text never grows past the cap, so the subtraction can't wrap, while a sum could. With
    // cap 10 and 8 bytes held, a block of 2 fits, but a block of 3 is dropped whole and the 0
    // returned makes libcurl stop with a write error.
    if (bytes > capped->cap - capped->text.size()) {
        capped->overflowed = true;
        return 0;
    }
    capped->text.append(data, bytes);
    return bytes;
}

void collectBody(CURL* handle, CappedText& sink)
{
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendCapped);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
}

} // namespace RestClient
