// Starts threads: the loopback server's.
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup_service.grpc.pb.h"
#include "health.pb.h"
#include "orvik/api_retry/retry_policy.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/grpc/util.h"
#include "orvik/target_info.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/plain_listener.h"
#include "palisor/testing/temp_dir.h"
#include "palisor/testing/test_certificates.h"
#include "support/backup_methods.h"
#include "support/captured_core_log.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

namespace Health = DedupEngine::Grpc::Backup::Health;
using namespace std::chrono_literals;
using core_test::destination;
using orvik::AuthInfo;
using palisor::testing::LoopbackBackupServer;
using palisor::testing::Outcome;

std::map<std::string, std::string> argsOf(const grpc::ChannelArguments& args)
{
    std::map<std::string, std::string> values;
    const grpc_channel_args c = args.c_channel_args();
    for (size_t i = 0; i < c.num_args; ++i) {
        const grpc_arg& arg = c.args[i];
        values[arg.key] = arg.type == GRPC_ARG_INTEGER  ? std::to_string(arg.value.integer)
                          : arg.type == GRPC_ARG_STRING ? arg.value.string
                                                        : "<pointer>";
    }
    return values;
}

// One CheckConnection through a bare stub on createChannel with the given context; the error text
// when it failed.
std::optional<std::string> checkConnection(const AuthInfo& auth, grpc::ClientContext& context)
{
    const auto stub = DedupEngine::Grpc::BackupService::V1::BackupHealth::NewStub(orvik::Grpc::createChannel(auth));
    Health::CheckConnection::Response response;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    const grpc::Status status = stub->CheckConnection(&context, Health::CheckConnection::Request(), &response);
    return status.ok() ? std::nullopt : std::optional<std::string>(status.error_message());
}

TEST(CreateChannelArgs, TargetNameKeepAliveAndProxy)
{
    auto krt = destination(AuthInfo::Krt, "10.0.0.5", 443);
    const auto krtArgs = argsOf(orvik::Grpc::createChannelArgs(krt));
    EXPECT_EQ(krtArgs.at(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG), "agent-backup");
    EXPECT_EQ(krtArgs.at("grpc.keepalive_time_ms"), "310000");
    EXPECT_EQ(krtArgs.at("grpc.keepalive_timeout_ms"), "120000");
    EXPECT_EQ(krtArgs.at("grpc.http2.max_pings_without_data"), "0");
    EXPECT_EQ(krtArgs.count("grpc.http_proxy"), 0u);

    EXPECT_EQ(argsOf(orvik::Grpc::createChannelArgs(destination(AuthInfo::PeerKrt, "10.0.0.5", 443)))
                  .at(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG),
              "dp-backup");
    EXPECT_EQ(argsOf(orvik::Grpc::createChannelArgs(destination(AuthInfo::Local, "127.0.0.1", 1)))
                  .count(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG),
              0u);

    auto info = krt.getDestinationInfo();
    info.httpProxyServer = "";
    EXPECT_EQ(argsOf(orvik::Grpc::createChannelArgs(AuthInfo("a", "", krt.getAuthCredential(), info)))
                  .count("grpc.http_proxy"),
              0u);
    info.httpProxyServer = "http://proxy.example:3128";
    EXPECT_EQ(
        argsOf(orvik::Grpc::createChannelArgs(AuthInfo("a", "", krt.getAuthCredential(), info))).at("grpc.http_proxy"),
        "http://proxy.example:3128");
}

TEST(CreateChannelCredential, UnsupportedKindsNameTheirNumber)
{
    for (const auto type : {AuthInfo::None, AuthInfo::Vault, AuthInfo::S3, AuthInfo::Azure}) {
        EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>(
                      [&] { orvik::Grpc::createChannelCredential(destination(type, "127.0.0.1", 1)); }),
                  "Unable to create channel against auth type[" + std::to_string(static_cast<int>(type)) + "]");
    }
}

TEST(CreateChannelCredential, PlaintextCredentialsOnlyStayOnThisHost)
{
    for (const std::string address :
         {"127.0.0.1", "127.8.9.10", "::1", "[::1]", "localhost", "unix:/run/backup.sock"}) {
        EXPECT_NE(orvik::Grpc::createChannelCredential(destination(AuthInfo::Krt, address, 1)), nullptr) << address;
    }
    for (const auto type : {AuthInfo::Krt, AuthInfo::PeerKrt, AuthInfo::Local, AuthInfo::VyreBackup}) {
        for (const std::string address : {"10.1.2.3", "backup.example", "::ffff:10.1.2.3", "128.0.0.1"}) {
            EXPECT_THROW(orvik::Grpc::createChannel(destination(type, address, 50051)),
                         orvik::exception::InvalidRequest)
                << address;
        }
    }
    // A certificate makes it TLS, wherever the server is.
    EXPECT_NE(orvik::Grpc::createChannel(destination(AuthInfo::Krt, "10.1.2.3", 50051, std::string("pem"))), nullptr);

    const palisor::testing::ScopedEnv allowed(orvik::Grpc::AllowPlaintextCredentialsEnvKey, "true");
    EXPECT_NE(orvik::Grpc::createChannel(destination(AuthInfo::Krt, "10.1.2.3", 50051)), nullptr);
}

TEST(TlsChannel, ConnectsWithTheTestAuthorityAndFailsWithAnotherOne)
{
    const palisor::testing::TestCertificateAuthority authority("palisor test CA");
    const auto serverCert = authority.issueServerCertificate({"agent-backup", "dp-backup"});
    LoopbackBackupServer server(LoopbackBackupServer::Tls{serverCert.certificatePem, serverCert.privateKeyPem});
    server.setStanding(core_test::CheckConnectionMethod, Outcome::reply(Health::CheckConnection::Response()));

    for (const auto type : {AuthInfo::Krt, AuthInfo::PeerKrt}) {
        grpc::ClientContext context;
        EXPECT_EQ(checkConnection(destination(type, "127.0.0.1", server.port(), authority.certificatePem()), context),
                  std::nullopt);
    }
    ASSERT_EQ(server.calls().size(), 2u);

    const palisor::testing::TestCertificateAuthority stranger("someone else's CA");
    grpc::ClientContext context;
    EXPECT_NE(
        checkConnection(destination(AuthInfo::Krt, "127.0.0.1", server.port(), stranger.certificatePem()), context),
        std::nullopt);
    // Plaintext to a TLS port fails too; nothing reached the service either way.
    grpc::ClientContext plainContext;
    EXPECT_NE(checkConnection(destination(AuthInfo::Krt, "127.0.0.1", server.port()), plainContext), std::nullopt);
    EXPECT_EQ(server.calls().size(), 2u);
}

TEST(DataChannelConnection, BulkDataTravelsOnAConnectionOfItsOwn)
{
    LoopbackBackupServer server;
    server.setStanding(core_test::CheckConnectionMethod, Outcome::reply(Health::CheckConnection::Response()));
    const AuthInfo auth = destination(AuthInfo::Local, "127.0.0.1", server.port(), std::nullopt, "");
    const auto call = [](const std::shared_ptr<grpc::Channel>& channel) {
        const auto stub = DedupEngine::Grpc::BackupService::V1::BackupHealth::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        Health::CheckConnection::Response response;
        return stub->CheckConnection(&context, Health::CheckConnection::Request(), &response).ok();
    };
    // The data channel, to the same port, never joins a live control channel's connection.
    const auto control = orvik::Grpc::createChannel(auth);
    const auto data = orvik::Grpc::createChannel(auth.getGrpcServerAddress(), auth, {});
    ASSERT_TRUE(call(control));
    ASSERT_TRUE(call(data));
    ASSERT_TRUE(call(control));
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].peer, calls[2].peer);
    EXPECT_NE(calls[1].peer, calls[0].peer);
}

class HeaderMetadataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.setStanding(core_test::CheckConnectionMethod, Outcome::reply(Health::CheckConnection::Response()));
    }

    // The metadata the server saw for one call with the header's context for `auth`.
    std::multimap<std::string, std::string> sent(const orvik::Grpc::Header& header, const AuthInfo& auth)
    {
        const auto context = header.createClientContext(auth);
        EXPECT_EQ(checkConnection(auth, *context), std::nullopt);
        return server.calls().back().metadata;
    }

    palisor::testing::TempDir dir;
    LoopbackBackupServer server;
};

TEST_F(HeaderMetadataTest, AuthenticationEntriesFollowTheDestinationKind)
{
    const orvik::Grpc::Header header;
    struct Case {
        AuthInfo auth;
        std::map<std::string, std::string> present;
        std::vector<std::string> absent;
    };
    const int port = server.port();
    const Case cases[] = {
        {destination(AuthInfo::Local, "127.0.0.1", port, std::nullopt, ""),
         {{"account", core_test::TestAccount}, {"token", core_test::TestToken}, {"x-forwarded-for", "localhost"}},
         {"link-key", "zelm-link-major-version", "x-agent-token", "authorization"}},
        {destination(AuthInfo::Local, "127.0.0.1", port),
         {{"link-key", core_test::TestLinkKey},
          {"zelm-link-major-version", "2"},
          {"zelm-link-minor-version", "0"},
          {"x-forwarded-for", "localhost"}},
         {"x-agent-token"}},
        {destination(AuthInfo::Krt, "127.0.0.1", port),
         {{"account", core_test::TestAccount}, {"x-agent-token", core_test::TestCredToken}},
         {"link-key", "authorization", "x-forwarded-for"}},
        {destination(AuthInfo::PeerKrt, "127.0.0.1", port),
         {{"authorization", core_test::TestCredToken}},
         {"x-agent-token", "link-key"}},
    };
    for (const Case& c : cases) {
        const auto metadata = sent(header, c.auth);
        for (const auto& [key, value] : c.present) {
            const auto found = metadata.find(key);
            ASSERT_NE(found, metadata.end()) << key;
            EXPECT_EQ(found->second, value) << key;
            EXPECT_EQ(metadata.count(key), 1u) << key;
        }
        for (const std::string& key : c.absent) {
            EXPECT_EQ(metadata.count(key), 0u) << key << " for type " << c.auth.getAuthType();
        }
    }
}

// A proxy on another host is the first hop of a plaintext channel: the token and the link key
// would cross the network in clear.
TEST_F(HeaderMetadataTest, PlaintextLoopbackCallsNeverGoThroughAProxy)
{
    const auto host = palisor::testing::nonLoopbackAddress();
    if (!host) {
        GTEST_SKIP() << "no address besides loopback";
    }
    const palisor::testing::PlainListener proxy(*host);
    const core_test::CapturedCoreLog log(dir / "log.txt");
    const std::string configured[] = {"http://" + proxy.hostPort(), "user:proxy-pw@" + proxy.hostPort()};
    for (const std::string& setting : configured) {
        SCOPED_TRACE(setting);
        auto auth = destination(AuthInfo::Local, "127.0.0.1", server.port());
        auto info = auth.getDestinationInfo();
        info.httpProxyServer = setting;
        const AuthInfo proxied("a", "", auth.getAuthCredential(), info);
        EXPECT_EQ(sent(orvik::Grpc::Header(), proxied).count("link-key"), 1u);
    }
    {
        const palisor::testing::ScopedEnv fromEnvironment("grpc_proxy", "http://" + proxy.hostPort());
        EXPECT_EQ(sent(orvik::Grpc::Header(), destination(AuthInfo::Local, "127.0.0.1", server.port())).count("token"),
                  1u);
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(proxy.received(), "");
    EXPECT_TRUE(log.contains("bypasses http proxy server")) << log.text();
    EXPECT_FALSE(log.contains("proxy-pw")) << log.text();
}

TEST_F(HeaderMetadataTest, HeaderEntriesKeepOneValuePerKey)
{
    orvik::Grpc::Header header;
    header.setTargetInfo(orvik::TargetInfo{"device", "disk-1"});
    header.setServerRepositoryId(5);
    header.setServerRepositoryId(18446744073709551615ull);
    header.setRelayedFrom("10.0.0.9");
    header.setResumeForCompatibility();
    header.set("x_target_id", "disk-2");

    const auto metadata = sent(header, destination(AuthInfo::Krt, "127.0.0.1", server.port()));
    const std::map<std::string, std::string> expected = {
        {"x_target_type", "device"},
        {"x_target_id", "disk-2"},
        {"x_server_repository_id", "18446744073709551615"},
        {"x-relayed-from", "10.0.0.9"},
        {"perennial_command_id", "18446744073709551615"},
        {"perennial_is_resume", "false"},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(metadata.count(key), 1u) << key;
        EXPECT_EQ(metadata.find(key)->second, value) << key;
    }
}

TEST(HeaderDeadline, EightHoursByDefaultAndNoneForZeroOrLess)
{
    const auto now = std::chrono::system_clock::now();
    const auto deadline = orvik::Grpc::Header().createClientContext()->deadline();
    EXPECT_GE(deadline, now + std::chrono::seconds(28800));
    EXPECT_LT(deadline, now + std::chrono::seconds(28800 + 60));

    for (const int timeout : {0, -3}) {
        orvik::Grpc::Header header;
        header.setTimeout(timeout);
        EXPECT_EQ(header.createClientContext()->deadline(), std::chrono::system_clock::time_point::max());
    }
}

} // namespace
