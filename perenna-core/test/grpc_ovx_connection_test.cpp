// Starts threads: the loopback servers'.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health.pb.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/ovx_api.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/temp_dir.h"
#include "support/backup_methods.h"
#include "support/captured_core_log.h"
#include "support/management_service.h"
#include "support/thrown.h"

namespace {

using DedupEngine::Grpc::ConnectionInfo;
using DedupEngine::Grpc::OVXApi;
using orvik::AuthInfo;
using palisor::testing::LoopbackBackupServer;
using palisor::testing::Outcome;
namespace ex = orvik::exception;

// Derives the names from the connection id, so a test can work out what a lookup should return:
// "conn-s3" gives link key "link-key-of-conn-s3", token "token-conn-s3" and storage
// "storage-conn-s3". Vault name, certificate, azure_info, encryption mode and key path stay unset;
// a test that needs one sets it on the returned message before registering it.
api::GetCredResponse credentialsOf(const std::string& connectionId, api::StorageCategory category,
                                   const std::vector<std::string>& endpoints)
{
    api::GetCredResponse credentials;
    credentials.set_connection_id(connectionId);
    credentials.set_link_key("link-key-of-" + connectionId);
    credentials.set_status(api::StorageConnection::Status::Ready);
    credentials.set_connection_type(api::StorageConnection::Spec::Relink);
    credentials.set_change_status_token("token-" + connectionId);
    api::StorageCredInfo& cred = *credentials.mutable_storage_cred_info();
    cred.set_storage_category(category);
    cred.set_source_server_name("source-" + connectionId);
    cred.set_storage_name("storage-" + connectionId);
    cred.set_access_key("access");
    cred.set_secret_key("secret");
    cred.set_cred_token("cred-token");
    for (const std::string& endpoint : endpoints) {
        cred.add_endpoints(endpoint);
    }
    return credentials;
}

// A peer destination that answers its health check, or refuses it as a server without it does.
struct PeerDestination {
    // A peer built with healthy set to false has no standing outcome for the health check method,
    // so the check fails there. A test can still give the server a more specific failure
    // afterwards, as the SSL cases do.
    PeerDestination(const std::string& host, bool healthy) : server(std::nullopt, host)
    {
        if (healthy) {
            server.setStanding(core_test::CheckConnectionMethod,
                               Outcome::reply(DedupEngine::Grpc::Backup::Health::CheckConnection::Response()));
        }
    }
    std::string endpoint() const { return server.address(); }
    // Counts the calls the server received whatever their method, so it equals the number of
    // health checks as long as a test calls nothing else on this peer.
    size_t checks() const { return server.calls().size(); }

    LoopbackBackupServer server;
};

class OvxConnectionTest : public core_test::ManagementServiceTest {
protected:
    // A fatal failure in SetUp keeps the test body from running. That matters for checks that a
    // text is absent from the log, which would pass against a log that never captured a line.
    void SetUp() override { ASSERT_TRUE(log.ready()); }

    // Declared before log because log's initializer builds its path from dir. Members are
    // destroyed in reverse order, so the log goes away before the directory that holds its file.
    palisor::testing::TempDir dir;
    core_test::CapturedCoreLog log{dir / "ovx.log"};
    OVXApi ovx{nullptr};
};

TEST_F(OvxConnectionTest, CredentialsOfEachStorageKindBecomeTheirDestination)
{
    PeerDestination peer("127.0.0.1", true);
    auto s3 = credentialsOf("conn-s3", api::S3, {"s3.example:9000"});
    s3.mutable_storage_cred_info()->set_vault_name("bucket-1");
    s3.mutable_storage_cred_info()->set_bucket_region("eu-1");
    // The certificate field tracks presence, so setting it to "" is different from leaving it out:
    // this connection is expected to yield an empty string, while the other four yield nullopt.
    s3.mutable_storage_cred_info()->set_cert("");
    // The address itself contains colons, so the split has to happen at the last one:
    // "fe80::1:50051" becomes "fe80::1" and "50051". The second endpoint must not show up in the
    // result.
    auto krm = credentialsOf("conn-krm", api::KRM, {"fe80::1:50051", "ignored:1"});
    auto azure = credentialsOf("conn-azure", api::AZURE, {});
    api::AzureInfo& entra = *azure.mutable_storage_cred_info()->mutable_azure_info();
    entra.set_account_name("account");
    entra.set_container_name("container");
    entra.set_tenant_id("tenant");
    entra.set_client_id("client");
    entra.set_secret("client-secret");
    entra.set_blob_service_endpoint("https://blob.example");
    auto connString = credentialsOf("conn-azure-cs", api::AZURE, {});
    connString.mutable_storage_cred_info()->mutable_azure_info()->set_connection_string("DefaultEndpoints=x");
    // A DP lookup probes its endpoint before it returns, so this one needs a running server; the
    // endpoints of the other kinds are made up and nothing listens there.
    const auto dp = credentialsOf("conn-dp", api::DP, {peer.endpoint()});
    for (const auto& credentials : {s3, krm, azure, connString, dp}) {
        management.addConnection(credentials);
    }

    // An empty port means the port is not compared. The S3 endpoint is expected to stay whole in
    // the address, as "s3.example:9000", and the Azure cases have no endpoint at all.
    struct Case {
        std::string connectionId;
        AuthInfo::AuthType authType;
        std::string address;
        std::string port;
        std::optional<std::string> certificate;
        std::string linkKey;
    };
    const Case cases[] = {
        {"conn-s3", AuthInfo::S3, "s3.example:9000", "", std::string(), "link-key-of-conn-s3"},
        {"conn-krm", AuthInfo::Vault, "fe80::1", "50051", std::nullopt, "link-key-of-conn-krm"},
        {"conn-azure", AuthInfo::Azure, "", "", std::nullopt, "link-key-of-conn-azure"},
        {"conn-azure-cs", AuthInfo::Azure, "", "", std::nullopt, "link-key-of-conn-azure-cs"},
        // A peer destination is reached with its credential token; its link key stays behind.
        {"conn-dp", AuthInfo::PeerKrt, "127.0.0.1", std::to_string(peer.server.port()), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connectionId);
        const ConnectionInfo info = ovx.getConnectionInfoByConnectionId(c.connectionId);
        EXPECT_EQ(info.authType, c.authType);
        EXPECT_EQ(info.auth.getAuthType(), c.authType);
        EXPECT_EQ(info.auth.getAccountId(), c.connectionId);
        EXPECT_EQ(info.auth.getDestAddress(), c.address);
        if (!c.port.empty()) {
            EXPECT_EQ(info.auth.getGrpcPort(), c.port);
        }
        EXPECT_EQ(info.auth.getCertificate(), c.certificate);
        EXPECT_EQ(info.auth.getLinkKey(), c.linkKey);
        EXPECT_EQ(info.connectionId, c.connectionId);
        EXPECT_EQ(info.sourceServerName, "source-" + c.connectionId);
        EXPECT_EQ(info.storageName, "storage-" + c.connectionId);
        EXPECT_EQ(info.status, api::StorageConnection::Status::Ready);
        EXPECT_EQ(info.connectionType, api::StorageConnection::Spec::Relink);
        EXPECT_EQ(info.changeStatusToken, "token-" + c.connectionId);

        // Has to be read before the next lookup, since back() is the latest request the management
        // service received. The DP health check goes to the peer's own server and so does not
        // displace it. The empty storage_uuid shows that the lookup was keyed by connection id.
        api::GetCredRequest sent;
        ASSERT_TRUE(management.calls().back().parseRequest(sent));
        EXPECT_EQ(sent.connection_id(), c.connectionId);
        EXPECT_EQ(sent.storage_uuid(), "");
    }
    const auto s3Info = ovx.getConnectionInfoByConnectionId("conn-s3");
    EXPECT_EQ(s3Info.auth.getBucket(), "bucket-1");
    EXPECT_EQ(s3Info.auth.getBucketRegion(), "eu-1");
    const auto entraInfo = ovx.getConnectionInfoByConnectionId("conn-azure");
    EXPECT_EQ(entraInfo.auth.getAzureEntraId().tenantId, "tenant");
    EXPECT_EQ(entraInfo.auth.getAzureInfo().blobServiceEndpoint, "https://blob.example");
    EXPECT_EQ(ovx.getConnectionInfoByConnectionId("conn-azure-cs").auth.getAzureConnectionString(),
              "DefaultEndpoints=x");
    // Eight lookups have run by now, five in the loop and three after it, but just the one for
    // "conn-dp" may contact the peer, and it does so once.
    EXPECT_EQ(peer.checks(), 1u);
}

TEST_F(OvxConnectionTest, MalformedCredentialsAreRefused)
{
    auto azureWithoutInfo = credentialsOf("azure-bare", api::AZURE, {});
    // The declared categories are 0 to 3. Proto3 enums are open, so 9 survives the trip over the
    // wire and reaches the code that picks a kind; having no name, it leaves the brackets in the
    // expected message empty.
    auto unknownKind = credentialsOf("kind-9", static_cast<api::StorageCategory>(9), {"h:1"});
    for (const auto& credentials : {credentialsOf("krm-bare", api::KRM, {}),
                                    credentialsOf("krm-no-port", api::KRM, {"host"}), azureWithoutInfo, unknownKind}) {
        management.addConnection(credentials);
    }
    const std::pair<std::string, std::string> cases[] = {
        {"krm-bare", "invalid endpoint []"},
        {"krm-no-port", "invalid endpoint [host]"},
        {"azure-bare", "azure_info is missing in StorageCredInfo"},
        {"kind-9", "storage category [] not support"},
    };
    for (const auto& [connectionId, reason] : cases) {
        // The init-capture copies the name into id because a structured binding cannot portably be
        // captured by a lambda before C++20.
        EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>(
                      [&, id = connectionId] { ovx.getConnectionInfoByConnectionId(id); }),
                  reason)
            << connectionId;
    }
}

TEST_F(OvxConnectionTest, DpTakesTheFirstEndpointThatAnswersAndTriesNoFurther)
{
    // Each peer listens on its own loopback address, so the returned destination and the log
    // lines, which name the host without the port, tell them apart. The order in the list is the
    // order of the attempts: one refusal, one success, and one peer that must stay untouched.
    PeerDestination refusing("127.0.0.2", false);
    PeerDestination healthy("127.0.0.3", true);
    PeerDestination spare("127.0.0.4", true);
    management.addConnection(
        credentialsOf("conn-dp", api::DP, {refusing.endpoint(), healthy.endpoint(), spare.endpoint()}));

    const auto info = ovx.getConnectionInfoByConnectionId("conn-dp");
    EXPECT_EQ(info.auth.getDestAddress(), "127.0.0.3");
    EXPECT_EQ(info.auth.getGrpcPort(), std::to_string(healthy.server.port()));
    EXPECT_EQ(info.auth.getCredToken(), "cred-token");
    EXPECT_EQ(refusing.checks(), 1u);
    EXPECT_EQ(healthy.checks(), 1u);
    EXPECT_EQ(spare.checks(), 0u);

    const std::string text = log.text();
    EXPECT_TRUE(log.contains("try get dp auth with destination list [" + refusing.endpoint() + "," +
                             healthy.endpoint() + "," + spare.endpoint() + "]"))
        << text;
    EXPECT_TRUE(log.contains("test destination[127.0.0.2] failed. [")) << text;
    EXPECT_TRUE(log.contains("test destination[127.0.0.3] success")) << text;
    EXPECT_FALSE(log.contains("127.0.0.4]")) << text;
}

TEST_F(OvxConnectionTest, DpWithoutAnAnsweringEndpointRaisesTheFirstSslFailureOrANetworkError)
{
    // With no endpoints there is nothing to try, and the lookup ends in the general network error
    // with an empty address list instead of returning an unusable destination.
    management.addConnection(credentialsOf("dp-none", api::DP, {}));
    EXPECT_EQ(core_test::reasonOf<ex::NetworkError>([&] { ovx.getConnectionInfoByConnectionId("dp-none"); }),
              "get_dp_auth failed with ip []");
    EXPECT_TRUE(log.contains("all destination [] test failed."));

    PeerDestination badCertificate("127.0.0.2", false);
    badCertificate.server.setStanding(
        core_test::CheckConnectionMethod,
        Outcome::status(grpc::StatusCode::UNAVAILABLE, "ssl: certificate verify failed: first"));
    PeerDestination refusing("127.0.0.3", false);
    PeerDestination alsoBadCertificate("127.0.0.4", false);
    alsoBadCertificate.server.setStanding(
        core_test::CheckConnectionMethod,
        Outcome::status(grpc::StatusCode::UNAVAILABLE, "ssl: certificate verify failed: third"));
    management.addConnection(credentialsOf(
        "dp-ssl", api::DP, {badCertificate.endpoint(), refusing.endpoint(), alsoBadCertificate.endpoint()}));
    const std::string sslMessage =
        palisor::testing::messageOf<ex::SslVerifyFailed>([&] { ovx.getConnectionInfoByConnectionId("dp-ssl"); });
    EXPECT_NE(sslMessage.find("verify failed: first"), std::string::npos) << sslMessage;
    EXPECT_TRUE(log.contains("test destination[127.0.0.2] ssl verify failed. [")) << log.text();
    EXPECT_TRUE(log.contains("test destination[127.0.0.4] ssl verify failed. [")) << log.text();

    // An endpoint without a port is an error in the credentials, not an unreachable peer: it ends
    // the lookup with InvalidArgument instead of being skipped, so the healthy peer behind it sees
    // no check.
    PeerDestination neverTried("127.0.0.5", true);
    management.addConnection(
        credentialsOf("dp-bad-endpoint", api::DP, {refusing.endpoint(), "no-port", neverTried.endpoint()}));
    EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>([&] { ovx.getConnectionInfoByConnectionId("dp-bad-endpoint"); }),
              "invalid endpoint [no-port]");
    EXPECT_EQ(neverTried.checks(), 0u);
}

TEST_F(OvxConnectionTest, ConfigurationFollowsTheEncryptionMode)
{
    PeerDestination peer("127.0.0.1", true);
    // Enabled mode is set without a user key or key path. Both DP and KRM must then be refused
    // because the encrypted key comes back empty; the two messages differ in the auth type number.
    auto dpEnabled = credentialsOf("dp-enabled", api::DP, {peer.endpoint()});
    dpEnabled.set_encryption_mode(api::GetCredResponse::Enabled);
    auto krmEnabled = credentialsOf("krm-enabled", api::KRM, {"vault:443"});
    krmEnabled.set_encryption_mode(api::GetCredResponse::Enabled);
    // The mode is left unset and so reads as Disabled, value 0. The key path is still handed
    // through to the configuration, while both keys remain empty.
    auto dpDisabled = credentialsOf("dp-disabled", api::DP, {peer.endpoint()});
    dpDisabled.set_encryption_key_path("keys/vault.key");
    // The declared modes are 0 and 1, so 2 must be refused by number and not treated as either of
    // them.
    auto dpOddMode = credentialsOf("dp-mode-2", api::DP, {peer.endpoint()});
    dpOddMode.set_encryption_mode(static_cast<api::GetCredResponse::EncryptionMode>(2));
    auto s3 = credentialsOf("conn-s3", api::S3, {"s3.example:9000"});
    for (const auto& credentials : {dpEnabled, krmEnabled, dpDisabled, dpOddMode, s3}) {
        management.addConnection(credentials, "uuid-" + credentials.connection_id());
    }

    EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>([&] { ovx.getConnectionConfigByConnectionId("dp-enabled"); }),
              "encryptedKey is empty, but encryption mode is enabled. auth type [6]");
    EXPECT_EQ(
        core_test::reasonOf<ex::InvalidArgument>([&] { ovx.getConnectionConfigByStorageUuid("uuid-krm-enabled"); }),
        "encryptedKey is empty, but encryption mode is enabled. auth type [2]");
    EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>([&] { ovx.getConnectionConfigByConnectionId("dp-mode-2"); }),
              "encryption mode [2] not support");

    // Looks up by storage uuid, so the request carries the uuid and an empty connection id, the
    // reverse of the lookup by connection id. The connection id in the result comes from the
    // stored credentials.
    const auto plain = ovx.getConnectionConfigByStorageUuid("uuid-dp-disabled");
    EXPECT_EQ(plain.connectionId, "dp-disabled");
    EXPECT_EQ(plain.vaultKey, "");
    EXPECT_EQ(plain.encryptionKey, "");
    EXPECT_EQ(plain.encryptionKeyPath, "keys/vault.key");
    api::GetCredRequest sent;
    ASSERT_TRUE(management.calls().back().parseRequest(sent));
    EXPECT_EQ(sent.storage_uuid(), "uuid-dp-disabled");
    EXPECT_EQ(sent.connection_id(), "");

    // Object-store key files cannot be read by this agent, so only the plain lookup works.
    EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>([&] { ovx.getConnectionConfigByConnectionId("conn-s3"); }),
              "should not initialize s3 ta in agent!");
    EXPECT_EQ(ovx.getConnectionInfoByConnectionId("conn-s3").authType, AuthInfo::S3);
}

// Turns each pair of hex digits into one byte, so "cafe" gives the two bytes 0xca and 0xfe. A last
// digit without a partner is dropped, and std::stoi throws on a pair that does not start with a
// hex digit.
std::string fromHex(const std::string& hex)
{
    std::string bytes;
    // Written as i + 1 < size() because size() - 1 would wrap around to a huge value for an empty
    // string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

TEST(OvxVaultKey, DecryptsTheStoredKeyWithTheUserKeyAndItsId)
{
    // AES-256-GCM known-answer vector without additional data: 32-byte key, 12-byte IV, tag last.
    const std::string userKey = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::string userKeyId = fromHex("cafebabefacedbaddecaf888");
    const std::string plaintext = fromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0d"
        "e657ba637b391aafd255");
    // The 160 hex digits are 80 bytes: 64 of ciphertext, as long as the plaintext, followed by the
    // 16-byte tag.
    const std::string sealed = fromHex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
        "7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c");
    const std::string encryptedKey = orvik::toBase64(sealed, orvik::Base64Mode::STANDARD);
    EXPECT_EQ(OVXApi::GetVaultKey(userKey, userKeyId, encryptedKey), plaintext);

    // Flips the lowest bit of the last byte, which belongs to the tag. The ciphertext is
    // unchanged, so the failure shows that the tag is verified before plaintext is returned.
    std::string tampered = sealed;
    tampered.back() ^= 1;
    EXPECT_THROW(OVXApi::GetVaultKey(userKey, userKeyId, orvik::toBase64(tampered, orvik::Base64Mode::STANDARD)),
                 ex::Exception);

    struct Refusal {
        std::string userKey;
        std::string userKeyId;
        std::string encryptedKey;
        std::string reason;
    };
    // The lengths sit one below and one above what is required: 11 and 13 bytes around 12 for the
    // key id, 31 and 33 around 32 for the key. Emptiness is reported separately, with a flag for
    // each of the two inputs.
    const Refusal refusals[] = {
        {"", userKeyId, encryptedKey, "userKey.empty [1] encryptedKeyBase64.empty [0]"},
        {userKey, userKeyId, "", "userKey.empty [0] encryptedKeyBase64.empty [1]"},
        {userKey, "12345678901", encryptedKey,
         "userKeyId [12345678901] size is not equal to crypto_aead_aes256gcm_NPUBBYTES [12]"},
        {userKey, "1234567890123", encryptedKey,
         "userKeyId [1234567890123] size is not equal to crypto_aead_aes256gcm_NPUBBYTES [12]"},
        {userKey.substr(1), userKeyId, encryptedKey,
         "userKey size [31] is not equal to crypto_aead_aes256gcm_KEYBYTES [32]"},
        {userKey + "x", userKeyId, encryptedKey,
         "userKey size [33] is not equal to crypto_aead_aes256gcm_KEYBYTES [32]"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>(
                      [&] { OVXApi::GetVaultKey(r.userKey, r.userKeyId, r.encryptedKey); }),
                  r.reason);
    }
}

TEST(OvxVaultKey, KeyFilesAreReadOnlyForKindsThatKeepOne)
{
    // Builds an AuthInfo in which just the type varies, so differences between the results below
    // come from the type alone.
    const auto destination = [](AuthInfo::AuthType type) {
        AuthInfo::DestinationInfo info;
        info.type = type;
        const orvik::AuthCredential credential("cred", "", "", "", "", "", std::nullopt, {}, "",
                                               orvik::AuthCredential::CRED_TOKEN);
        return AuthInfo("acct", "", credential, info);
    };
    for (const AuthInfo::AuthType type : {AuthInfo::None, AuthInfo::Local, AuthInfo::Krt, AuthInfo::VyreBackup}) {
        EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>(
                      [&] { OVXApi::GetEncryptedVaultKey(destination(type), "k", api::GetCredResponse::Disabled); }),
                  "auth type [" + std::to_string(type) + "] not support");
    }
    // These types have no key file to read and yield an empty string without an error, unlike the
    // four above, which are refused. An enabled mode turns that empty result into an error, as the
    // configuration test shows.
    for (const AuthInfo::AuthType type : {AuthInfo::Vault, AuthInfo::PeerKrt, static_cast<AuthInfo::AuthType>(8)}) {
        EXPECT_EQ(OVXApi::GetEncryptedVaultKey(destination(type), "k", api::GetCredResponse::Disabled), "");
    }
    EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>([&] {
                  OVXApi::GetEncryptedVaultKey(destination(AuthInfo::Azure), "k", api::GetCredResponse::Disabled);
              }),
              "should not initialize azure ta in agent!");
}

TEST(OvxAzureEntraId, TheAuthChoiceSelectsTheCredential)
{
    api::AzureInfo azure;
    azure.set_client_id("client");
    azure.set_tenant_id("tenant");
    EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>([&] { DedupEngine::Grpc::toAzureEntraId(azure); }),
              "azure auth credential not set");

    azure.set_secret("s3cret");
    auto entraId = DedupEngine::Grpc::toAzureEntraId(azure);
    EXPECT_EQ(entraId.clientId, "client");
    EXPECT_EQ(entraId.tenantId, "tenant");
    EXPECT_EQ(entraId.credential, orvik::AzureEntraId::Credential(orvik::AzureEntraId::Secret{"s3cret"}));

    // The secret, the key pair and the connection string share a oneof, so touching the key pair
    // discards "s3cret". The second mutable call returns the same message, which keeps both halves
    // of the pair.
    azure.mutable_cert_key_pair()->set_public_key("pub");
    azure.mutable_cert_key_pair()->set_private_key("priv");
    entraId = DedupEngine::Grpc::toAzureEntraId(azure);
    EXPECT_EQ(entraId.credential, orvik::AzureEntraId::Credential(orvik::AzureEntraId::Certificate{"pub", "priv"}));

    // Replaces the key pair in the same oneof. Client and tenant id are still set, yet the
    // conversion must refuse, because a connection string is passed on by its own route.
    azure.set_connection_string("DefaultEndpoints=x");
    EXPECT_EQ(core_test::reasonOf<ex::InvalidArgument>([&] { DedupEngine::Grpc::toAzureEntraId(azure); }),
              "connection_string cannot be converted to AzureEntraId");
}

TEST_F(OvxConnectionTest, StorageDescriptionComesFromTheStoredCredentials)
{
    // No storage_cred_info is set, so reading it gives defaults: category 0, which is DP and maps
    // to PeerKrt, and empty names. A connection lookup would fail on the empty endpoint list, but
    // the storage description probes no peer.
    api::GetCredResponse bare;
    bare.set_connection_id("bare");
    management.addConnection(bare, "uuid-bare");
    auto krm = credentialsOf("krm", api::KRM, {"vault:443"});
    management.addConnection(krm, "uuid-krm");

    const auto none = ovx.getStorageInfoByStorageUuid("uuid-bare");
    EXPECT_EQ(none.authType, AuthInfo::PeerKrt);
    EXPECT_EQ(none.sourceServerName, "");
    EXPECT_EQ(none.storageName, "");
    const auto vault = ovx.getStorageInfoByStorageUuid("uuid-krm");
    EXPECT_EQ(vault.authType, AuthInfo::Vault);
    EXPECT_EQ(vault.storageName, "storage-krm");
    api::GetBasicExternalStorageRequest sent;
    ASSERT_TRUE(management.calls().back().parseRequest(sent));
    EXPECT_EQ(sent.id(), "uuid-krm");

    // An unknown storage is the server's NOT_FOUND, not retried.
    EXPECT_THROW(ovx.getStorageInfoByStorageUuid("uuid-missing"), ex::server::GrpcNotFound);
    // Three lookups, three calls: a retry of the missing storage would have made it at least four.
    EXPECT_EQ(management.calls().size(), 3u);
}

} // namespace
