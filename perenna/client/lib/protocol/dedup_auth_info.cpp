#include "perenna-client/protocol/dedup_auth_info.h"

#include <json/value.h>

#include <agent-backup-utils/utils/network.h>

#include "orvik/env.h"
#include "orvik/env_settings.h"
#include "orvik/logger.h"
#include "orvik/transfer_agent/restclient/restclient.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/credential_store_service.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/errors.h"

namespace {

constexpr const char* DefaultApiPort = "8443";
constexpr const char* DefaultProxyPort = "3128";
constexpr const char* DedupServerAddressEnvKey = "DEDUP_SERVER_ADDRESS";

} // namespace

std::optional<std::string> buildHttpProxyServer(const ProxyInfo& proxy)
{
    const std::string port = proxy.port != 0 ? std::to_string(proxy.port) : DefaultProxyPort;
    if (!proxy.use_proxy || proxy.url.empty()) {
        return std::nullopt;
    }
    if (proxy.username.empty()) {
        return "http://" + proxy.url + ":" + port;
    }
    return "http://" + RestClient::urlEncode(proxy.username) + ":" + RestClient::urlEncode(proxy.password) + "@" +
           proxy.url + ":" + port;
}

namespace KSR {

RepositoryServer locateRepositoryServer()
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    // On failure the proxy settings stay at their defaults: no proxy.
    loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
    RepositoryServer server;
    server.httpProxyServer = buildHttpProxyServer(proxy);
    std::tie(server.host, server.port) =
        agentbackuputils::network::parseHostPort(Vyre::ApiService::instance().getServiceUrl(), DefaultApiPort);
    orvik::process::setEnvWhenChanged(orvik::DefaultNginxPortEnvKey, server.port);
    server.address = orvik::process::getOptionalEnv(DedupServerAddressEnvKey).value_or(server.host);
    return server;
}

std::optional<orvik::AuthInfo> getAuthInfo(const std::string& token)
{
    std::string deviceToken;
    if (CredentialStoreService::instance().get(CacheKey::AccessToken, deviceToken) < 0) {
        ORVIK_LOG_ERROR("Failed to get id from kv cache");
        return std::nullopt;
    }
    Json::Value answer;
    try {
        Vyre::ApiService::instance().getCertificate(Json::Value(), answer, Vyre::Http::SendOptions{});
    } catch (const Vyre::Http::Forbidden& e) {
        ORVIK_LOG_ERROR("Forbidden: %s", e.what());
        return std::nullopt;
    } catch (const orvik::exception::Exception& e) {
        if (Vyre::endedByStop(e)) {
            // No refusal: the service's stop ended the request, and the caller ends with it.
            throw;
        }
        ORVIK_LOG_ERROR("Exception: %s", e.what());
        return std::nullopt;
    }
    const std::string certificate =
        "-----BEGIN CERTIFICATE-----\n" + answer["data"]["certificate"].asString() + "\n-----END CERTIFICATE-----";
    const RepositoryServer server = locateRepositoryServer();
    ORVIK_LOG_INFO("KSR::getAuthInfo Dedup server address: %s, port: %s", server.host.c_str(), server.port.c_str());
    ORVIK_LOG_INFO("KSR::getAuthInfo Set env DEFAULT_NGINX_PORT=%s", server.port.c_str());
    return orvik::AuthInfo::createApplianceAgentAuthInfo(orvik::getMagicAccountId(), deviceToken, certificate, token,
                                                         server.address, server.httpProxyServer);
}

} // namespace KSR
