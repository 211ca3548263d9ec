#include "orvik/authinfo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/grpc/log_msg_processor.h"
#include "palisor/testing/environment.h"
#include "support/thrown.h"

namespace {

using core_test::reasonOf;
using orvik::AuthCredential;
using orvik::AuthInfo;
using orvik::AzureEntraId;
using orvik::Grpc::LogMsgProcessor;

// Runs body in a forked child whose environment has none of the settings the factories read,
// except `variables`; nothing reaches other tests.
void inEnvironment(const std::map<std::string, std::string>& variables, const std::function<void()>& body)
{
    palisor::testing::runInEnvironment({"DEFAULT_GRPC_PORT", "DEFAULT_DATA_CHANNEL_PORT", "DEFAULT_NGINX_PORT",
                                        "VYRE_TRAEFIK_GRPC_PORT", "BACKUP_SERVER_ADDRESS", "RESTORE_SERVER_ADDRESS",
                                        "DEFAULT_STORAGE", "DEDUP_SERVER_ADDRESS"},
                                       variables, body);
}

AuthCredential credential(AuthCredential::CredentialType type, const std::string& ssoId = "",
                          const std::string& privateKey = "", const std::string& accessKey = "",
                          const std::string& secretKey = "", const AzureEntraId& entraId = {},
                          const std::string& connectionString = "",
                          const std::optional<std::string>& certificate = std::nullopt)
{
    return AuthCredential("", ssoId, privateKey, accessKey, secretKey, "", certificate, entraId, connectionString,
                          type);
}

AzureEntraId entraSecret(const std::string& client, const std::string& tenant, const std::string& secret)
{
    return AzureEntraId{client, tenant, AzureEntraId::Secret{secret}};
}

AzureEntraId entraCertificate(const std::string& client, const std::string& tenant, const std::string& publicKey,
                              const std::string& privateKey)
{
    return AzureEntraId{client, tenant, AzureEntraId::Certificate{publicKey, privateKey}};
}

void expectSameInEveryMember(const AuthInfo& actual, const AuthInfo& expected)
{
    EXPECT_EQ(actual.getAccountId(), expected.getAccountId());
    EXPECT_EQ(actual.getToken(), expected.getToken());
    EXPECT_EQ(actual.getCredToken(), expected.getCredToken());
    EXPECT_EQ(actual.getSsoId(), expected.getSsoId());
    EXPECT_EQ(actual.getPrivateKey(), expected.getPrivateKey());
    EXPECT_EQ(actual.getAccessKey(), expected.getAccessKey());
    EXPECT_EQ(actual.getSecretKey(), expected.getSecretKey());
    EXPECT_EQ(actual.getLinkKey(), expected.getLinkKey());
    EXPECT_EQ(actual.getCertificate(), expected.getCertificate());
    EXPECT_EQ(actual.getAzureEntraId(), expected.getAzureEntraId());
    EXPECT_EQ(actual.getAzureConnectionString(), expected.getAzureConnectionString());
    EXPECT_EQ(actual.getCredentialType(), expected.getCredentialType());
    const auto a = actual.getDestinationInfo();
    const auto e = expected.getDestinationInfo();
    EXPECT_EQ(a.type, e.type);
    EXPECT_EQ(a.address, e.address);
    EXPECT_EQ(a.grpcPort, e.grpcPort);
    EXPECT_EQ(a.dataChannelPort, e.dataChannelPort);
    EXPECT_EQ(a.bucketInfo, e.bucketInfo);
    EXPECT_EQ(a.httpProxyServer, e.httpProxyServer);
    EXPECT_EQ(a.azureInfo, e.azureInfo);
}

const std::string kEscapedPem = "-----BEGIN CERTIFICATE-----\\nQ0VSVEJPRFk=\\n-----END CERTIFICATE-----";
const std::string kPem = "-----BEGIN CERTIFICATE-----\nQ0VSVEJPRFk=\n-----END CERTIFICATE-----";

struct FactoryCase {
    std::string name;
    std::function<AuthInfo()> build;
    AuthCredential::CredentialType credentialType;
    AuthInfo::AuthType authType;
    std::string address;
    std::string grpcPort;
    std::string dataChannelPort;
    std::vector<std::string> secrets;
};

// One case per factory, with every secret it can carry.
std::vector<FactoryCase> factoryCases()
{
    return {
        {"appliance",
         [] {
             return AuthInfo::createApplianceAgentAuthInfo("acct", "cred-token-1", kEscapedPem, "session-1", "krt.host",
                                                           "http://proxy-user:proxy-pass@proxy:3128");
         },
         AuthCredential::CRED_TOKEN,
         AuthInfo::Krt,
         "krt.host",
         "8443",
         "8443",
         {"cred-token-1", "Q0VSVEJPRFk=", "session-1", "proxy-pass", "proxy-user"}},
        {"vyre agent",
         [] { return AuthInfo::createVyreAgentAuthInfo("acct", "pkey-1", "sso-1", "session-2", "vyre.host"); },
         AuthCredential::NORMAL_SSOID,
         AuthInfo::VyreBackup,
         "vyre.host",
         "80",
         "80",
         {"pkey-1", "sso-1", "session-2"}},
        {"vyre internal",
         [] { return AuthInfo::createVyreInternalAuthInfo("acct", "vyre.internal"); },
         AuthCredential::NONE,
         AuthInfo::VyreBackup,
         "vyre.internal",
         "50051",
         "50053",
         {}},
        {"vyre saas",
         [] { return AuthInfo::createVyreSaasAgentAuthInfo("acct"); },
         AuthCredential::NONE,
         AuthInfo::VyreBackup,
         "dedup.saas",
         "80",
         "80",
         {}},
        {"vault",
         [] {
             return AuthInfo::createKrmAuthInfo("acct", "access-1", "secret-1", "link-1", "session-3", "vault.host",
                                                kEscapedPem, "7443");
         },
         AuthCredential::ACCESS_KEY,
         AuthInfo::Vault,
         "vault.host",
         "7443",
         "7443",
         {"access-1", "secret-1", "link-1", "session-3", "Q0VSVEJPRFk="}},
        {"s3",
         [] {
             return AuthInfo::createS3AuthInfo("acct", "bucket-a", "eu-west-1", true, "access-2", "secret-2", "link-2",
                                               "s3.host", std::nullopt);
         },
         AuthCredential::ACCESS_KEY,
         AuthInfo::S3,
         "s3.host",
         "50051",
         "50053",
         {"access-2", "secret-2", "link-2"}},
        {"azure secret",
         [] {
             return AuthInfo::createAzureAuthInfo("acct", "store", "container",
                                                  entraSecret("client-1", "tenant-1", "entra-secret-1"), "link-3",
                                                  "https://store.blob");
         },
         AuthCredential::AZURE_ENTRA_ID,
         AuthInfo::Azure,
         "",
         "",
         "",
         {"client-1", "tenant-1", "entra-secret-1", "link-3"}},
        {"azure certificate",
         [] {
             return AuthInfo::createAzureAuthInfo(
                 "acct", "store", "container",
                 entraCertificate("client-2", "tenant-2", "PUBLIC\nKEY-2", "PRIVATE\nKEY-2"), "link-4", "");
         },
         AuthCredential::AZURE_ENTRA_ID,
         AuthInfo::Azure,
         "",
         "",
         "",
         {"client-2", "tenant-2", "PUBLIC", "KEY-2", "PRIVATE", "link-4"}},
        {"azure connection string",
         [] {
             return AuthInfo::createAzureConnStrAuthInfo("acct", "store", "container",
                                                         "AccountKey=conn-key-1;EndpointSuffix=x", "link-5");
         },
         AuthCredential::AZURE_CONNECTION_STRING,
         AuthInfo::Azure,
         "",
         "",
         "",
         {"conn-key-1", "link-5"}},
        {"peer appliance",
         [] {
             return AuthInfo::createPeerKrtAuthInfo("acct", "cred-token-2", kEscapedPem, "session-4", "peer.host",
                                                    "9443");
         },
         AuthCredential::CRED_TOKEN,
         AuthInfo::PeerKrt,
         "peer.host",
         "9443",
         "9443",
         {"cred-token-2", "session-4", "Q0VSVEJPRFk="}},
        {"local",
         [] { return AuthInfo::createLocalAuthInfo("acct"); },
         AuthCredential::NONE,
         AuthInfo::Local,
         "localhost",
         "50051",
         "50053",
         {}},
        {"local with link key",
         [] { return AuthInfo::createLocalAuthInfoWithLinkKey("acct", "link-6"); },
         AuthCredential::NONE,
         AuthInfo::Local,
         "localhost",
         "50051",
         "50053",
         {"link-6"}},
        {"local default account",
         [] { return AuthInfo::createLocalAuthInfoWithDefaultAccount(); },
         AuthCredential::NONE,
         AuthInfo::Local,
         "",
         "",
         "",
         {}},
    };
}

TEST(AuthInfoTest, EveryFactoryRoundTripsAndHidesItsSecrets)
{
    inEnvironment({{"DEDUP_SERVER_ADDRESS", "dedup.saas"}}, [] {
        for (const auto& c : factoryCases()) {
            SCOPED_TRACE(c.name);
            const AuthInfo auth = c.build();
            EXPECT_EQ(auth.getCredentialType(), c.credentialType);
            EXPECT_EQ(auth.getAuthType(), c.authType);
            EXPECT_EQ(auth.getDestAddress(), c.address);
            EXPECT_EQ(auth.getGrpcPort(), c.grpcPort);
            EXPECT_EQ(auth.getDataChannelServerAddress(), c.address + ":" + c.dataChannelPort);

            const AuthInfo copy = AuthInfo::deserialize(auth.serialize());
            expectSameInEveryMember(copy, auth);
            EXPECT_EQ(copy, auth);

            const std::string debug = auth.debugStr();
            for (const auto& secret : c.secrets) {
                EXPECT_EQ(debug.find(secret), std::string::npos) << secret << " in " << debug;
            }
            const std::string head =
                "account[" + auth.getAccountId() + "] token[" + LogMsgProcessor::MaskValue(auth.getToken()) + "]";
            EXPECT_EQ(debug.rfind(head, 0), 0u) << debug;
        }
    });
}

TEST(AuthInfoTest, FactoryDetails)
{
    inEnvironment({{"DEFAULT_GRPC_PORT", "6000"}, {"VYRE_TRAEFIK_GRPC_PORT", "8080"}}, [] {
        const AuthInfo local = AuthInfo::createLocalAuthInfo("acct");
        EXPECT_EQ(local.getGrpcServerAddress(), "localhost:6000");
        EXPECT_EQ(local.getDataChannelServerAddress(), "localhost:50053");
        ::setenv("DEFAULT_GRPC_PORT", "7000", 1);
        EXPECT_EQ(local.getGrpcServerAddress(), "localhost:6000");

        const AuthInfo vyre = AuthInfo::createVyreAgentAuthInfo("acct", "pk", "sso", "t", "::1");
        EXPECT_EQ(vyre.getGrpcServerAddress(), "::1:8080");
        EXPECT_EQ(vyre.getDataChannelServerAddress(), "::1:8080");

        const AuthInfo appliance = AuthInfo::createApplianceAgentAuthInfo("acct", "ct", kEscapedPem, "t", "h", {});
        EXPECT_EQ(appliance.getCertificate(), std::optional<std::string>(kPem));
        EXPECT_TRUE(appliance.isCredTokenValid());
        EXPECT_EQ(appliance.getHttpProxyServer(), std::nullopt);

        const AuthInfo s3 =
            AuthInfo::createS3AuthInfo("acct", "bucket-a", "eu-west-1", true, "ak", "sk", "lk", "s3", kEscapedPem);
        EXPECT_EQ(s3.getBucket(), "bucket-a");
        EXPECT_EQ(s3.getBucketRegion(), "eu-west-1");
        EXPECT_TRUE(s3.isBucketSupportVirtualHost());
        EXPECT_EQ(s3.getCertificate(), std::optional<std::string>(kPem));
        EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([&] { s3.getAzureInfo(); }), "no azure info");

        const AuthInfo azure = AuthInfo::createAzureConnStrAuthInfo("acct", "store", "container", "conn", "lk");
        EXPECT_EQ(azure.getGrpcServerAddress(), ":");
        EXPECT_EQ(azure.getAzureInfo(), (AuthInfo::AzureInfo{"store", "container", ""}));
        for (const auto& get :
             std::vector<std::function<void()>>{[&] { azure.getBucket(); }, [&] { azure.getBucketRegion(); },
                                                [&] { azure.isBucketSupportVirtualHost(); }}) {
            EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>(get), "no bucket info");
        }

        EXPECT_EQ(AuthInfo::createLocalAuthInfoWithDefaultAccount().getAccountId(), "0");
        ::setenv("DEFAULT_STORAGE", "storage-9", 1);
        EXPECT_EQ(AuthInfo::createLocalAuthInfoWithDefaultAccount().getAccountId(), "storage-9");

        EXPECT_EQ(reasonOf<orvik::exception::NotFound>([] { AuthInfo::createVyreSaasAgentAuthInfo("acct"); }),
                  "Environment variable [DEDUP_SERVER_ADDRESS] is not set");
    });
}

TEST(AuthInfoTest, FactoriesRejectMissingSecrets)
{
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { AuthInfo::createVyreAgentAuthInfo("a", "pk", "", "t", "h"); }, "AuthCredential type[1] not set ssoid"},
        {[] { AuthInfo::createVyreAgentAuthInfo("a", "", "sso", "t", "h"); },
         "AuthCredential type[1] not set private key"},
        {[] { AuthInfo::createKrmAuthInfo("a", "", "sk", "lk", "t", "h", std::nullopt, "1"); },
         "AuthCredential type[4] not set accessKey"},
        {[] { AuthInfo::createS3AuthInfo("a", "b", "r", false, "ak", "", "lk", "h", std::nullopt); },
         "AuthCredential type[4] not set secretKey"},
        {[] { AuthInfo::createAzureConnStrAuthInfo("a", "s", "c", "", "lk"); },
         "AuthCredential type[7] not set azure connection string"},
        {[] { AuthInfo::createAzureAuthInfo("a", "s", "c", entraSecret("client", "", "secret"), "lk", ""); },
         "AuthCredential type[6] has invalid Entra ID credential, clientId, tenantId and either secret or "
         "certificate is required"},
    };
    for (const auto& [build, expected] : cases) {
        EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>(build), expected);
    }
}

TEST(AuthInfoTest, PrepareApiAuthPerDestinationKind)
{
    const std::map<std::string, std::string> environment = {
        {"BACKUP_SERVER_ADDRESS", "backup.host"},
        {"RESTORE_SERVER_ADDRESS", "restore.host"},
        {"DEFAULT_GRPC_PORT", "6000"},
        {"DEFAULT_DATA_CHANNEL_PORT", "6001"},
        {"DEDUP_SERVER_ADDRESS", "dedup.saas"},
    };
    inEnvironment(environment, [] {
        auto withToken = [](AuthInfo auth, const std::string& token) {
            auth.setToken(token);
            return auth;
        };
        const AuthInfo::DestinationInfo noDestination;
        const AuthInfo::DestinationInfo unknown{static_cast<AuthInfo::AuthType>(42), "odd", "1", "2"};
        struct Case {
            AuthInfo auth;
            bool internal;
        };
        const std::vector<Case> cases = {
            {AuthInfo("acct", "t0", credential(AuthCredential::NONE), noDestination), false},
            {withToken(AuthInfo::createLocalAuthInfoWithLinkKey("acct", "lk1"), "t1"), true},
            {AuthInfo::createLocalAuthInfo("acct"), true},
            {AuthInfo::createKrmAuthInfo("acct", "ak", "sk", "lk2", "t2", "v", kPem, "7443"), false},
            {AuthInfo::createApplianceAgentAuthInfo("acct", "ct", kPem, "t3", "k", "http://p:1"), false},
            {AuthInfo::createVyreAgentAuthInfo("acct", "pk", "sso", "t4", "vyre"), false},
            {AuthInfo::createVyreSaasAgentAuthInfo("acct"), false},
            {withToken(AuthInfo::createS3AuthInfo("acct", "b", "r", true, "ak", "sk", "lk5", "s3", std::nullopt), "t5"),
             true},
            {AuthInfo::createPeerKrtAuthInfo("acct", "ct", std::nullopt, "t6", "peer", "9443"), false},
            {AuthInfo::createAzureAuthInfo("acct", "s", "c", entraSecret("ci", "te", "se"), "lk7", ""), true},
            {AuthInfo("acct", "t8", credential(AuthCredential::NONE), unknown), false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(AuthInfo::DestinationInfo(c.auth.getDestinationInfo()).debugStr());
            const AuthInfo backup = AuthInfo::PrepareBackupApiAuth(c.auth);
            const AuthInfo restore = AuthInfo::PrepareRestoreApiAuth(c.auth);
            if (!c.internal) {
                expectSameInEveryMember(backup, c.auth);
                expectSameInEveryMember(restore, c.auth);
                continue;
            }
            for (const auto& [derived, address, linkKey] : {std::tuple{backup, "backup.host", c.auth.getLinkKey()},
                                                            std::tuple{restore, "restore.host", std::string()}}) {
                const AuthInfo::DestinationInfo expectedDestination{AuthInfo::Local, address, "6000", "6001"};
                const AuthInfo expected(
                    c.auth.getAccountId(), c.auth.getToken(),
                    AuthCredential("", "", "", "", "", linkKey, std::nullopt, {}, "", AuthCredential::NONE),
                    expectedDestination);
                expectSameInEveryMember(derived, expected);
            }
        }
    });
}

TEST(AuthInfoTest, CredentialChecks)
{
    struct Case {
        std::string name;
        std::function<AuthCredential()> build;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"access key without sso id", [] { return credential(AuthCredential::ACCESS_KEY, "", "", "ak", "sk"); }, ""},
        {"access key without secret", [] { return credential(AuthCredential::ACCESS_KEY, "", "", "ak", ""); },
         "AuthCredential type[4] not set secretKey"},
        {"forked without sso id", [] { return credential(AuthCredential::FORKED_SSOID, "", "pk"); },
         "AuthCredential type[3] not set ssoid"},
        {"copy without private key", [] { return credential(AuthCredential::COPY_SSOID, "sso", ""); },
         "AuthCredential type[2] not set private key"},
        {"token without certificate", [] { return credential(AuthCredential::CRED_TOKEN); }, ""},
        {"entra without tenant",
         [] { return credential(AuthCredential::AZURE_ENTRA_ID, "", "", "", "", entraSecret("c", "", "s")); },
         "AuthCredential type[6] has invalid Entra ID credential, clientId, tenantId and either secret or "
         "certificate is required"},
        {"entra with half a certificate",
         [] {
             return credential(AuthCredential::AZURE_ENTRA_ID, "", "", "", "", entraCertificate("c", "t", "pub", ""));
         },
         "AuthCredential type[6] has invalid Entra ID credential, clientId, tenantId and either secret or "
         "certificate is required"},
        {"entra certificate",
         [] {
             return credential(AuthCredential::AZURE_ENTRA_ID, "", "", "", "", entraCertificate("c", "t", "pub", "pr"));
         },
         ""},
        {"connection string missing", [] { return credential(AuthCredential::AZURE_CONNECTION_STRING); },
         "AuthCredential type[7] not set azure connection string"},
        {"unknown type", [] { return credential(static_cast<AuthCredential::CredentialType>(8)); },
         "unknown credential type[8]"},
        {"negative type", [] { return credential(static_cast<AuthCredential::CredentialType>(-1)); },
         "unknown credential type[-1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_NO_THROW(c.build());
        } else {
            EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([&] { c.build(); }), c.error);
        }
    }
    EXPECT_FALSE(credential(AuthCredential::CRED_TOKEN).isCredTokenValid());
    EXPECT_FALSE(credential(AuthCredential::CRED_TOKEN, "", "", "", "", {}, "", "").isCredTokenValid());
    EXPECT_TRUE(credential(AuthCredential::ACCESS_KEY, "", "", "ak", "sk").isAccessKeyValid());
    EXPECT_FALSE(credential(AuthCredential::ACCESS_KEY, "sso", "pk", "ak", "sk").isSsoIdValid());
}

TEST(AuthInfoTest, CredentialSupportTable)
{
    // sso id, access key, Entra ID, connection string
    const std::vector<std::array<bool, 4>> expected = {
        {false, false, false, false}, {true, false, false, false}, {true, false, false, false},
        {true, false, false, false},  {false, true, false, false}, {false, false, false, false},
        {false, false, true, false},  {false, false, false, true},
    };
    for (int value = 0; value < 8; ++value) {
        const auto type = static_cast<AuthCredential::CredentialType>(value);
        EXPECT_EQ(orvik::credential_support_sso_id(type), expected[value][0]) << value;
        EXPECT_EQ(orvik::credential_support_access_key(type), expected[value][1]) << value;
        EXPECT_EQ(orvik::credential_support_azure_entra_id(type), expected[value][2]) << value;
        EXPECT_EQ(orvik::credential_support_azure_connection_string(type), expected[value][3]) << value;
    }
    for (const auto& support :
         {orvik::credential_support_sso_id, orvik::credential_support_access_key,
          orvik::credential_support_azure_entra_id, orvik::credential_support_azure_connection_string}) {
        EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>(
                      [&] { support(static_cast<AuthCredential::CredentialType>(9)); }),
                  "unknown credential type[9]");
    }
}

TEST(AuthInfoTest, LoginKindsAndTokens)
{
    const AuthInfo::DestinationInfo destination{AuthInfo::VyreBackup, "h", "1", "2"};
    const auto withType = [&](AuthCredential::CredentialType type) {
        return AuthInfo("a", "t", credential(type, "sso", "pk"), destination);
    };
    EXPECT_TRUE(withType(AuthCredential::COPY_SSOID).isNativeLogin());
    EXPECT_FALSE(withType(AuthCredential::NORMAL_SSOID).isNativeLogin());
    EXPECT_TRUE(withType(AuthCredential::FORKED_SSOID).isAuthForked());
    EXPECT_FALSE(withType(AuthCredential::COPY_SSOID).isAuthForked());

    AuthInfo auth = withType(AuthCredential::NORMAL_SSOID);
    EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([&] { auth.setToken(""); }), "no token");
    EXPECT_EQ(auth.getToken(), "t");
    auth.setToken("t2");
    EXPECT_EQ(auth.getToken(), "t2");

    const AuthInfo held = auth;
    held.updateCredToken("refreshed");
    EXPECT_EQ(held.getCredToken(), "refreshed");
    EXPECT_EQ(auth.getCredToken(), "");
}

TEST(AuthInfoTest, EqualityIgnoresPortsAzureInfoAndOtherSecrets)
{
    const auto make = [](const std::string& grpcPort, const std::string& linkKey, const std::string& accessKey,
                         const std::optional<AuthInfo::AzureInfo>& azure, const std::string& token) {
        AuthInfo::DestinationInfo info{AuthInfo::S3, "h", grpcPort, grpcPort + "1"};
        info.azureInfo = azure;
        return AuthInfo(
            "a", token,
            AuthCredential("", "", "", accessKey, "sk", linkKey, std::nullopt, {}, "", AuthCredential::ACCESS_KEY),
            info);
    };
    const AuthInfo base = make("1", "lk", "ak", std::nullopt, "t");
    for (const auto& other :
         {make("2", "lk", "ak", std::nullopt, "t"), make("1", "lk2", "ak", std::nullopt, "t"),
          make("1", "lk", "ak2", std::nullopt, "t"), make("1", "lk", "ak", AuthInfo::AzureInfo{"s", "c", "e"}, "t")}) {
        EXPECT_EQ(base, other);
        EXPECT_FALSE(base < other);
        EXPECT_FALSE(other < base);
    }
    const AuthInfo laterToken = make("1", "lk", "ak", std::nullopt, "u");
    EXPECT_NE(base, laterToken);
    EXPECT_TRUE(base < laterToken);
    EXPECT_FALSE(laterToken < base);

    // Only a valid sso credential takes its keys into the comparison.
    const AuthInfo::DestinationInfo destination{AuthInfo::VyreBackup, "h", "1", "2"};
    const AuthInfo sso1("a", "t", credential(AuthCredential::NORMAL_SSOID, "sso", "pk1"), destination);
    const AuthInfo sso2("a", "t", credential(AuthCredential::NORMAL_SSOID, "sso", "pk2"), destination);
    EXPECT_NE(sso1, sso2);
    EXPECT_TRUE(sso1 < sso2);
    AuthInfo::DestinationInfo bucketDestination = destination;
    bucketDestination.bucketInfo = AuthInfo::BucketInfo{"b", "r", false};
    const AuthInfo withBucket("a", "t", credential(AuthCredential::NORMAL_SSOID, "sso", "pk1"), bucketDestination);
    EXPECT_TRUE(sso1 < withBucket);
}

TEST(AuthInfoTest, DocumentsNestTextNotObjects)
{
    const AuthInfo auth = AuthInfo::createS3AuthInfo("acct", "b", "r", false, "ak", "sk", "lk", "s3", std::nullopt);
    const Json::Value document = orvik::fmt::to_json(auth.serialize());
    ASSERT_TRUE(document["auth_credential"].isString());
    ASSERT_TRUE(document["dest_info"].isString());
    EXPECT_TRUE(orvik::fmt::to_json(document["auth_credential"].asString())["azure_entra_id"].isString());
    const Json::Value destination = orvik::fmt::to_json(document["dest_info"].asString());
    EXPECT_EQ(destination["dest_type"].asUInt(), 5u);
    EXPECT_TRUE(destination["bucket_info"].isObject());
    EXPECT_FALSE(destination.isMember("http_proxy_server"));
    EXPECT_FALSE(destination.isMember("azure_info"));

    Json::Value nested = document;
    nested["dest_info"] = destination;
    EXPECT_THROW(AuthInfo::deserialize(orvik::fmt::to_string(nested)), orvik::exception::InvalidArgument);
}

TEST(AuthInfoTest, ReadingErrorsNeverQuoteTheDocument)
{
    const AuthInfo auth =
        AuthInfo::createKrmAuthInfo("acct", "access-9", "secret-9", "link-9", "token-9", "h", std::nullopt, "1");
    const Json::Value document = orvik::fmt::to_json(auth.serialize());
    Json::Value credentialDocument = orvik::fmt::to_json(document["auth_credential"].asString());
    credentialDocument.removeMember("link_key");
    Json::Value broken = document;
    broken["auth_credential"] = orvik::fmt::to_string(credentialDocument);
    Json::Value noToken = document;
    noToken.removeMember("token");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {orvik::fmt::to_string(broken), "parse json failed, member [link_key] is missing or invalid"},
        {orvik::fmt::to_string(noToken), "parse json failed, member [token] is missing or invalid"},
        {auth.serialize().substr(0, 40), "parse auth info failed, invalid json"},
        {"", "parse json failed, member [account] is missing or invalid"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string message = reasonOf<orvik::exception::InvalidArgument>([&] { AuthInfo::deserialize(text); });
        EXPECT_EQ(message, expected);
        for (const std::string secret : {"access-9", "secret-9", "link-9", "token-9"}) {
            EXPECT_EQ(message.find(secret), std::string::npos) << message;
        }
    }
}

TEST(AuthInfoTest, EntraIdDocumentForms)
{
    struct Case {
        std::string json;
        std::optional<AzureEntraId> expected; // empty: rejected
    };
    const std::vector<Case> cases = {
        {R"({"client_id":"c","tenant_id":"t","secret":"s","public_key":"pu","private_key":"pr"})",
         entraCertificate("c", "t", "pu", "pr")},
        {R"({"client_id":"c","tenant_id":"t","secret":"s","public_key":"pu"})", entraSecret("c", "t", "s")},
        {R"({"client_id":"","tenant_id":"","secret":""})", AzureEntraId{}},
        {R"({"client_id":"c","tenant_id":"t","private_key":"pr"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.expected) {
            EXPECT_EQ(AzureEntraId::deserialize(c.json), *c.expected);
            EXPECT_EQ(AzureEntraId::deserialize(c.expected->serialize()), *c.expected);
        } else {
            EXPECT_EQ(reasonOf<orvik::exception::InvalidArgument>([&] { AzureEntraId::deserialize(c.json); }),
                      "Invalid AzureEntraId format: missing credential fields");
        }
    }
    EXPECT_THROW(AzureEntraId::deserialize(R"({"tenant_id":"t","secret":"s"})"), orvik::exception::InvalidArgument);
}

TEST(AuthInfoTest, DestinationDocumentOptionalParts)
{
    const auto read = [](const std::string& json) { return AuthInfo::DestinationInfo::deserialize(json); };
    const auto plain = read(R"({"address":"a","grpc_port":"1","data_channel_port":"2","dest_type":99})");
    EXPECT_EQ(plain.type, static_cast<AuthInfo::AuthType>(99));
    EXPECT_EQ(plain.azureInfo, std::nullopt);
    EXPECT_EQ(plain.bucketInfo, std::nullopt);
    EXPECT_THROW(AuthInfo::AuthType_traits::to_string_or_throw(plain.type), std::runtime_error);
    EXPECT_EQ(AuthInfo::AuthType_traits::to_string_or_throw(AuthInfo::PeerKrt), "PeerKrt");

    const auto azure = read(R"({"address":"","grpc_port":"","data_channel_port":"","dest_type":7,)"
                            R"("azure_info":{"storage_account":"s","container_name":"c"}})");
    EXPECT_EQ(azure.azureInfo, (AuthInfo::AzureInfo{"s", "c", ""}));

    EXPECT_THROW(read(R"({"address":"a","grpc_port":"1","data_channel_port":"2","dest_type":5,)"
                      R"("bucket_info":{"bucket":"b","bucket_region":"r"}})"),
                 orvik::exception::InvalidArgument);
    EXPECT_THROW(read(R"({"address":"a","grpc_port":"1","data_channel_port":"2","dest_type":"five"})"),
                 orvik::exception::InvalidArgument);
}

TEST(AuthInfoTest, DebugTexts)
{
    AuthInfo::DestinationInfo destination{AuthInfo::S3, "s3.host", "1", "2"};
    destination.bucketInfo = AuthInfo::BucketInfo{"b", "r", true};
    destination.httpProxyServer = "user:pw@proxy:3128";
    EXPECT_EQ(destination.debugStr(),
              "address[s3.host] bucketInfo[bucket[b] region[r] supportVirtualHost[true]] azureInfo[N/A] grpcPort[1] "
              "dataChannelPort[2] type[5] httpProxy[" +
                  LogMsgProcessor::MaskValue("user:pw") + "@proxy:3128]");

    const AuthCredential token("ct", "", "", "", "", "", std::nullopt, {}, "", AuthCredential::CRED_TOKEN);
    EXPECT_EQ(token.debugStr(), "credToken[" + LogMsgProcessor::MaskValue("ct") +
                                    "] ssoId[] privateKey[] accessKey[] secretKey[] linkKey[] certificate[null] "
                                    "azureEntraId[N/A] azureConnStr[N/A] type[5]");

    // One PEM text gives one mask whatever its line breaks.
    const auto entra = entraCertificate("c", "t", "PUB\nKEY", "PRIV\nKEY");
    EXPECT_EQ(entra.debugStr(), "clientId[" + LogMsgProcessor::MaskValue("c") + "] tenantId[" +
                                    LogMsgProcessor::MaskValue("t") + "] publicKey[" +
                                    LogMsgProcessor::MaskValue("PUBKEY") + "] privateKey[" +
                                    LogMsgProcessor::MaskValue("PRIVKEY") + "]");
}

} // namespace
