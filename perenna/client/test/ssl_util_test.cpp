// Certificate fetch without verification, directly and through the CONNECT proxy stand-in, and the parsed fields.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "orvik/exception/exception_base.h"
#include "palisor/testing/command.h"
#include "palisor/testing/connect_proxy.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/plain_listener.h"
#include "palisor/testing/private_network.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/credential/ssl_util.h"
#include "perenna-client/protocol/api_service.h"

namespace {

using palisor::testing::ConnectProxy;
using namespace std::chrono_literals;

// The fetch wants this status line with its reason: below, a "200 OK" is treated as a failed
// authentication.
constexpr const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Gives the message of the exception a call throws, so tests can compare it whole. "[12]a.cpp:3
// PEM failed" becomes "PEM failed"; a text without a space stays as it is, since npos + 1 is 0.
// Exceptions of other types pass through and fail the test.
std::string failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const orvik::exception::Exception& e) {
        const std::string text = e.what();
        return text.substr(text.find(' ') + 1); // after the "[pid]file:line" prefix
    }
    return "<no exception>";
}

// Port 0 leaves the choice to the default port, and an empty username means that no credentials
// are sent.
ProxyInfo proxyAt(int port, const std::string& username = "", const std::string& password = "")
{
    ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.url = "127.0.0.1";
    proxy.port = port;
    proxy.username = username;
    proxy.password = password;
    return proxy;
}

// Runs `fetch` in a network of its own whose one name server takes the queries and answers none.
void withASilentNameServer(const std::function<void()>& fetch)
{
    palisor::testing::runInPrivateOverlays({"/etc"}, [&] {
        // With one server, 5 seconds a try and two tries, a lookup that nobody cuts lasts about 10
        // seconds, far beyond the 1300 ms the caller allows.
        palisor::testing::writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
        // The hosts file knows localhost alone, so any other name has to go to the silent server.
        palisor::testing::writeFile("/etc/hosts", "127.0.0.1 localhost\n");
        const palisor::testing::PrivateNetwork network;
        network.run([&] {
            // The socket is bound but never read. Without it the queries would hit a closed port,
            // the kernel would refuse them at once, and the lookup would fail early instead of
            // waiting.
            const int nameServer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(nameServer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            fetch();
            ::close(nameServer);
        });
    });
}

class SslUtilTest : public ::testing::Test {
protected:
    std::string port() const { return std::to_string(portal.port()); }

    // Its own authority, trusted by nobody: the portal's certificate looks self-made to the agent.
    palisor::testing::LoopbackManagementRest portal;
};

TEST_F(SslUtilTest, DirectFetchReturnsTheUnverifiedCertificate)
{
    // A default ProxyInfo means a direct connection. The PEM text must equal the server's own
    // exactly.
    EXPECT_EQ(GetCertificate("127.0.0.1", ProxyInfo{}, port()), portal.serverCertificatePem());
}

TEST_F(SslUtilTest, ProxyAnswers)
{
    struct Case {
        const char* name;
        // The pieces the proxy writes one after another; an empty list means it says nothing. In
        // the two-write case the first piece ends inside the reason, at "Conn", so the fetch has
        // to read on before it judges the answer.
        std::vector<std::string> answer;
        const char* failure; // nullptr: the certificate arrives
    } cases[] = {
        {"established", {kEstablished}, nullptr},
        {"answer in two writes", {"HTTP/1.1 200 Conn", "ection established\r\n\r\n"}, nullptr},
        {"200 with another reason", {"HTTP/1.1 200 OK\r\n\r\n"}, "GetCertificate::Proxy authentication failed"},
        {"407", {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, "GetCertificate::Proxy authentication failed"},
        {"silence", {}, "GetCertificate::Failed to read proxy response"},
    };
    for (const Case& c : cases) {
        ConnectProxy proxy({c.answer, true});
        std::string pem;
        // The 300 ms limit keeps the silent case short, as that one ends only when the wait runs
        // out.
        const std::string failure =
            failureOf([&] { pem = GetCertificate("127.0.0.1", proxyAt(proxy.port(), "user", "p:w"), port(), 300ms); });
        if (c.failure == nullptr) {
            EXPECT_EQ(failure, "<no exception>") << c.name;
            EXPECT_EQ(pem, portal.serverCertificatePem()) << c.name;
        } else {
            EXPECT_EQ(failure, c.failure) << c.name;
        }
        // The CONNECT goes out before any answer is read, so it is there in the failing cases too.
        // ASSERT guards the index on the next line.
        ASSERT_EQ(proxy.requests().size(), 1u) << c.name;
        // Basic credentials are the Base64 of name, colon and password, here "user:p:w". The colon
        // inside the password needs no escape, because the first one separates the two.
        EXPECT_EQ(proxy.requests()[0], "CONNECT 127.0.0.1:" + port() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port() +
                                           "\r\nProxy-Authorization: Basic dXNlcjpwOnc=\r\n\r\n")
            << c.name;
    }
}

TEST_F(SslUtilTest, ProxyWithoutUserAndTheDefaultPort)
{
    // The proxy listens on 3128 while proxyAt(0) names no port, so the fetch succeeds only if it
    // falls back to 3128. The port has to be free on the host.
    ConnectProxy proxy({{kEstablished}, true}, 3128);
    EXPECT_EQ(GetCertificate("127.0.0.1", proxyAt(0), port()), portal.serverCertificatePem());
    ASSERT_EQ(proxy.requests().size(), 1u);
    // With an empty username the Proxy-Authorization line is left out altogether, not sent with
    // empty credentials.
    EXPECT_EQ(proxy.requests()[0],
              "CONNECT 127.0.0.1:" + port() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port() + "\r\n\r\n");
}

TEST_F(SslUtilTest, UnreachablePeers)
{
    // Opening a proxy and letting it go at the end of the block yields a port number on which
    // nothing listens any more.
    int closedPort = 0;
    {
        ConnectProxy gone({{kEstablished}, false});
        closedPort = gone.port();
    }
    // A proxy that refuses the connection is reported as a failed CONNECT, whereas a refusing
    // server is reported with its address.
    EXPECT_EQ(failureOf([&] { GetCertificate("127.0.0.1", proxyAt(closedPort), port()); }),
              "GetCertificate::Failed to send CONNECT command");
    EXPECT_EQ(failureOf([&] { GetCertificate("127.0.0.1", ProxyInfo{}, std::to_string(closedPort)); }),
              "GetCertificate::Failed to connect 127.0.0.1");
}

// The process's end cuts the fetch while a peer holds it, the proxy silent after the CONNECT or a server that never
// answers the handshake: within a fraction of a second, not at the wait limit, as a request the stop ended. Once the
// process is ending, no fetch starts.
TEST_F(SslUtilTest, TheProcessEndCutsAWaitOfTheFetch)
{
    // A fetch that returns normally gives false, so a certificate arriving after all fails the
    // check just as an unrelated exception does.
    const auto endedByTheStop = [](const std::function<void()>& fetch) {
        try {
            fetch();
        } catch (const std::exception& e) {
            return Vyre::endedByStop(e);
        }
        return false;
    };
    ConnectProxy silentProxy(ConnectProxy::Script{});
    const palisor::testing::PlainListener silentServer("127.0.0.1", 0,
                                                       palisor::testing::PlainListener::Reply::Unaccepted);
    const auto here = [](const std::function<void()>& fetch) { fetch(); };
    const struct Row {
        const char* name;
        std::string server;
        ProxyInfo proxy;
        std::string port;
        // Runs the fetch where the row's peers are.
        std::function<void(const std::function<void()>&)> where;
    } rows[] = {
        {"the proxy's answer", "127.0.0.1", proxyAt(silentProxy.port()), port(), here},
        {"the handshake", "127.0.0.1", ProxyInfo{}, std::to_string(silentServer.port()), here},
        {"the host name's lookup", "console.invalid.example", ProxyInfo{}, "443", withASilentNameServer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.where([&] {
            // A new flag for each row, since the stop of the row before would otherwise end this
            // fetch before it started.
            std::atomic<bool> end{false};
            std::thread stop([&] {
                std::this_thread::sleep_for(300ms);
                end = true;
            });
            const auto started = std::chrono::steady_clock::now();
            // The usual wait limit is passed, not a short one, so that a quick end can be put down
            // to the flag and not to a timeout.
            EXPECT_TRUE(endedByTheStop(
                [&] { GetCertificate(row.server, row.proxy, row.port, kCertificateFetchWaitLimit, &end); }));
            // 300 ms pass before the flag is raised, which leaves the fetch one second to notice
            // it.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1300ms);
            // The thread writes to end, which lives in this block, and destroying a thread that
            // was not joined would terminate the process.
            stop.join();
        });
    }
    // The portal is up and would answer, so only the flag, raised beforehand, can make this fetch
    // fail.
    const std::atomic<bool> ending{true};
    EXPECT_TRUE(endedByTheStop([&] { GetCertificate("127.0.0.1", ProxyInfo{}, port(), 300ms, &ending); }));
}

TEST_F(SslUtilTest, ParsedFields)
{
    const CertificateInfo info = ParseCertificate(portal.serverCertificatePem() + "trailing text is ignored");
    EXPECT_EQ(info.subject, "localhost");
    EXPECT_EQ(info.issuer, "loopback management service CA");
    // The certificate field keeps the input as given, trailing text included, while the other
    // fields come from the parsed part.
    EXPECT_EQ(info.certificate, portal.serverCertificatePem() + "trailing text is ignored");
    EXPECT_EQ(info.public_key.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    const Json::Value json = CertificateInfo::toJson(info);
    EXPECT_EQ(json["expire_date"].asString(), info.expire_date);
    // Without this guard, size() - 4 would wrap around on a shorter text, as sizes are unsigned.
    ASSERT_GT(info.expire_date.size(), 4u);
    EXPECT_EQ(info.expire_date.substr(info.expire_date.size() - 4), " GMT") << "no terminating zero kept";
    // JsonCpp returns member names in sorted order, so the expected list is alphabetical.
    EXPECT_EQ(json.getMemberNames(),
              (std::vector<std::string>{"certificate", "expire_date", "issuer", "public_key", "subject"}));
}

TEST_F(SslUtilTest, ParseFailures)
{
    // Empty input is no error and gives an info with empty fields, while other text that is not
    // PEM throws.
    const CertificateInfo empty = ParseCertificate("");
    EXPECT_TRUE(empty.subject.empty() && empty.issuer.empty() && empty.expire_date.empty() &&
                empty.public_key.empty() && empty.certificate.empty());
    EXPECT_EQ(failureOf([] { ParseCertificate("no certificate"); }), "PEM to X509 failed.");

    palisor::testing::TempDir dir;
    // Makes a well-formed certificate whose subject has an organisation but no common name, so
    // parsing gets past the PEM step and fails at the name. It needs the openssl program on the
    // host.
    palisor::testing::runChecked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/O=No Common Name", "-days", "1",
                                  "-keyout", dir / "key.pem", "-out", dir / "cert.pem"});
    std::ifstream in(dir / "cert.pem");
    std::stringstream pem;
    pem << in.rdbuf();
    EXPECT_EQ(failureOf([&] { ParseCertificate(pem.str()); }), "X509_NAME_get_text_by_NID failed.");
}

} // namespace
