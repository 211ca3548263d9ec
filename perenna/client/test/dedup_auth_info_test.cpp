// The appliance repository login from the stored device token, the management server's certificate, the stored
// proxy settings and the API service's address.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api_service_fixture.h"
#include "orvik/env_settings.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/environment.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/dedup_auth_info.h"

namespace {

using palisor::testing::ScopedEnv;

constexpr const char* CertificateRoute = "/agent-backup/v1/certificate";

ProxyInfo proxyOf(bool use, const std::string& url, int port, const std::string& user, const std::string& password)
{
    ProxyInfo proxy;
    proxy.use_proxy = use;
    proxy.active_auth = !user.empty();
    proxy.url = url;
    proxy.port = port;
    proxy.username = user;
    proxy.password = password;
    return proxy;
}

TEST(BuildHttpProxyServer, StoredSettingsGiveTheProxyUrl)
{
    struct Case {
        ProxyInfo proxy;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {proxyOf(true, "proxy.lan", 0, "", ""), "http://proxy.lan:3128"},
        {proxyOf(true, "proxy.lan", 8080, "user", "pass"), "http://user:pass@proxy.lan:8080"},
        {proxyOf(true, "10.0.0.9", 8080, "u-1.x_~", "p-2.y_~"), "http://u-1.x_~:p-2.y_~@10.0.0.9:8080"},
        // No character of the user information can move the host.
        {proxyOf(true, "proxy.lan", 3129, "ad@min", "p@ss:w/rd"), "http://ad%40min:p%40ss%3Aw%2Frd@proxy.lan:3129"},
        {proxyOf(false, "proxy.lan", 8080, "user", "pass"), std::nullopt},
        {proxyOf(true, "", 8080, "user", "pass"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy.username + "@" + c.proxy.url);
        EXPECT_EQ(buildHttpProxyServer(c.proxy), c.url);
    }
}

class DedupAuthInfoTest : public ApiServiceTest {
protected:
    void SetUp() override
    {
        ApiServiceTest::SetUp();
        ASSERT_TRUE(log.ready());
    }

    void storeProxy(const ProxyInfo& proxy)
    {
        ConnectionInfo connection;
        connection.main_account_id = "1234";
        ASSERT_EQ(ConnectionInfoHelper::setConnectionInfo(getConnectionInfoMutex(), connection, proxy), 0);
    }
    void useServiceUrl(const std::string& url) { api().setServiceUrls(ServiceUrls{url, url, url}); }
    void answerCertificate(const Json::Value& answer, int status = 200)
    {
        rest.setStanding("GET", CertificateRoute, Rest::json(answer, status));
    }
    size_t certificateRequests() const { return rest.requestsTo("GET", CertificateRoute).size(); }

    palisor::testing::CapturedLog<Logger> log;
    const ScopedEnv nginxPort{orvik::DefaultNginxPortEnvKey, std::nullopt};
    const ScopedEnv dedupAddress{"DEDUP_SERVER_ADDRESS", std::nullopt};
};

TEST_F(DedupAuthInfoTest, TheApiServicesPortBecomesTheRepositoryPortOfTheProcess)
{
    struct Case {
        const char* url;
        const char* host;
        const char* port;
    };
    for (const Case& c : {Case{"10.1.2.3", "10.1.2.3", "8443"}, Case{"10.1.2.3:9443", "10.1.2.3", "9443"},
                          Case{"10.1.2.3:https", "10.1.2.3", "8443"}, Case{"10.1.2.3:70000", "10.1.2.3", "8443"}}) {
        SCOPED_TRACE(c.url);
        useServiceUrl(c.url);
        const KSR::RepositoryServer server = KSR::locateRepositoryServer();
        EXPECT_EQ(server.host, c.host);
        EXPECT_EQ(server.port, c.port);
        EXPECT_EQ(server.address, c.host);
        EXPECT_EQ(orvik::getDefaultNginxPort(), c.port);
        EXPECT_EQ(server.httpProxyServer, std::nullopt) << "no stored settings: no proxy";
    }
    {
        const ScopedEnv other("DEDUP_SERVER_ADDRESS", "192.0.2.7");
        EXPECT_EQ(KSR::locateRepositoryServer().address, "192.0.2.7");
    }
    const ScopedEnv empty("DEDUP_SERVER_ADDRESS", "");
    EXPECT_EQ(KSR::locateRepositoryServer().address, "");
    storeProxy(proxyOf(true, "proxy.lan", 0, "ad@min", "pr0xy:secret/1"));
    EXPECT_EQ(KSR::locateRepositoryServer().httpProxyServer,
              std::optional<std::string>("http://ad%40min:pr0xy%3Asecret%2F1@proxy.lan:3128"));
    EXPECT_EQ(log.text().find("pr0xy"), std::string::npos) << "the proxy URL is never logged";
    EXPECT_EQ(certificateRequests(), 0u);
}

TEST_F(DedupAuthInfoTest, TheLoginCarriesTheDeviceTokenTheCertificateTheTokenAndTheProxy)
{
    // The management server's requests follow the stored proxy too: none is stored here.
    Json::Value answer;
    answer["data"]["certificate"] = "TUlJQmFzZTY0Ym9keQ==";
    answerCertificate(answer);
    const std::optional<orvik::AuthInfo> login = KSR::getAuthInfo("repository-token-9");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->getAccountId(), "0");
    EXPECT_EQ(login->getCredentialType(), orvik::AuthCredential::CRED_TOKEN);
    EXPECT_EQ(login->getCredToken(), kAccessToken);
    EXPECT_EQ(
        login->getCertificate(),
        std::optional<std::string>("-----BEGIN CERTIFICATE-----\nTUlJQmFzZTY0Ym9keQ==\n-----END CERTIFICATE-----"));
    EXPECT_EQ(login->getToken(), "repository-token-9");
    EXPECT_EQ(login->getAuthType(), orvik::AuthInfo::Krt);
    EXPECT_EQ(login->getDestAddress(), "127.0.0.1");
    const std::string port = std::to_string(rest.port());
    EXPECT_EQ(login->getGrpcPort(), port);
    EXPECT_EQ(login->getDestinationInfo().dataChannelPort, port);
    EXPECT_EQ(orvik::getDefaultNginxPort(), port);
    EXPECT_EQ(login->getHttpProxyServer(), std::nullopt);

    const std::string text = log.text();
    EXPECT_NE(text.find("KSR::getAuthInfo Dedup server address: 127.0.0.1, port: " + port), std::string::npos) << text;
    EXPECT_NE(text.find("KSR::getAuthInfo Set env DEFAULT_NGINX_PORT=" + port), std::string::npos);
    for (const std::string secret : {"repository-token-9", kAccessToken}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
}

// An answer without a certificate is not the server's: an empty root would be no login either.
TEST_F(DedupAuthInfoTest, NoLoginWithoutDeviceTokenOrWhenTheCertificateIsRefusedOrMissing)
{
    struct Case {
        const char* name;
        int status;
    };
    for (const Case& c : {Case{"forbidden", 403}, Case{"server error", 500}, Case{"no certificate", 200}}) {
        SCOPED_TRACE(c.name);
        answerCertificate(Json::Value(Json::objectValue), c.status);
        EXPECT_EQ(KSR::getAuthInfo("t"), std::nullopt);
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("Forbidden: "), std::string::npos) << text;
    EXPECT_NE(text.find("Exception: "), std::string::npos) << text;
    EXPECT_EQ(certificateRequests(), 3u);

    CredentialStoreService::instance().init(new NoCipher, new Cache::MemoryStore);
    answerCertificate(Json::Value(Json::objectValue));
    EXPECT_EQ(KSR::getAuthInfo("t"), std::nullopt);
    EXPECT_NE(log.text().find("Failed to get id from kv cache"), std::string::npos);
    EXPECT_EQ(certificateRequests(), 3u) << "no device token: no request";
}

} // namespace
