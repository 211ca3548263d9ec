/*
 * Plugins that complete an outgoing request before it is sent, mostly by adding headers, but also
 * by choosing the proxy and fixing the body. Their values come from the stored connection info,
 * the credential store, the key-value cache, the system or constants. They keep no state here and
 * share data only through the Request. Once PayloadHashPlugin has set the body, a later change to
 * the payload reaches neither the body nor its digest.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "perenna-client/base/crypto_helpers.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/linux-utils/network.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/plugins.h"
#include "perenna-client/utility.h"

namespace Vyre {

namespace {

// Empty when the value cannot be read.
std::string credential(const char* key)
{
    std::string value;
    if (CredentialStoreService::instance().get(key, value) != 0) {
        // Drops anything a failed read may have left behind, so callers need to test only for an
        // empty text.
        value.clear();
    }
    return value;
}

std::string cached(const char* key)
{
    std::string value;
    if (Cache::KVService::getInstance().get(key, value) != 0) {
        value.clear();
    }
    return value;
}

// inet_pton returns 1 only for a valid IPv4 text; an IPv6 address or a host name gives 0.
bool isDottedQuad(const std::string& address)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

} // namespace

void ProxyPlugin::onRequest(Http::Request& request)
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    // A proxy stored before the first connection applies too.
    if (loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) != -1) {
        request.proxy = proxy;
    }
}

void HostNameHeaderPlugin::onRequest(Http::Request& request)
{
    request.headers["XAgentHostName"] = Utility::getHostName();
}

void AgentTokenPlugin::onRequest(Http::Request& request)
{
    const std::string token = credential(CacheKey::AccessToken);
    // No header at all without a token, unlike AccessTokenPlugin, which sets its header even then.
    if (!token.empty()) {
        request.headers["XAgentToken"] = token;
    }
}

void AgentDeviceIDPlugin::onRequest(Http::Request& request)
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    request.headers["XAgentDeviceID"] = std::to_string(connection.device_id);
}

void IpPlugin::onRequest(Http::Request& request)
{
    const std::vector<std::string> addresses = getIpAddresses();
    if (addresses.empty()) {
        return;
    }
    // The first IPv4 address is preferred wherever it stands in the list: with an IPv6 address
    // first and an IPv4 one second, the second is sent. Without any IPv4 address the first entry
    // serves.
    const auto ipv4 = std::find_if(addresses.begin(), addresses.end(), isDottedQuad);
    request.headers["XAgentHostIp"] = ipv4 != addresses.end() ? *ipv4 : addresses.front();
}

void MinServerPlugin::onRequest(Http::Request& request)
{
    request.headers["XServerMinVersion"] = "0210";
}

void AgentVersionPlugin::onRequest(Http::Request& request)
{
    request.headers["XAgentVersion"] = "2.1.0-0818";
}

void UserAgentPlugin::onRequest(Http::Request& request)
{
    request.headers["User-Agent"] = "ZelmoraPerennaBackupAgent";
}

void TimeStampPlugin::onRequest(Http::Request& request)
{
    using namespace std::chrono;
    const auto seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
    const auto milliseconds = duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count();
    // The same clock in two units, with fractions cut off: 1500 ms after the epoch gives "1" here
    // and "1500" below.
    request.headers["XProtocolTimestamp"] = std::to_string(seconds);
    request.headers["X-Vyre-Date"] = std::to_string(milliseconds);
}

void PayloadHashPlugin::onRequest(Http::Request& request)
{
    // A GET gets neither a stored body nor a digest.
    if (request.method == Http::GET) {
        return;
    }
    // Serialised once, here: the sender sends these very bytes.
    request.body = Http::requestBody(request);
    request.headers["x-vyre-digest"] = sha256Hex(request.body);
}

void AccessTokenPlugin::onRequest(Http::Request& request)
{
    const std::string token = credential(CacheKey::AccessToken);
    // Any other value, including the empty text of a failed cache read, selects the cookie form.
    if (cached(CacheKey::NativeLogin) == "1") {
        request.headers["x-vyre-authorization"] = token;
    } else {
        request.headers["Cookie"] = "id=" + token;
    }
}

void MinOVXServerPlugin::onRequest(Http::Request& request)
{
    request.headers["XOvxMinVersion"] = "0680";
}

void RecoveryAccountPlugin::onRequest(Http::Request& request)
{
    // A value that cannot be read is sent as an empty header, not left out.
    request.headers["user"] = cached(CacheKey::Account);
    request.headers["pwd"] = credential(CacheKey::RecoveryPassword);
    request.headers["address"] = "localhost";
}

} // namespace Vyre
