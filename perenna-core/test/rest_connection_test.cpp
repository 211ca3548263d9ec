/*
 * Tests the HTTP connection class against servers on this machine: a scripted service that records
 * the requests it receives, and plain listeners that count connections. A typical test sets a
 * standing answer, fills in a request, calls a verb and compares the response, the connection's
 * own record of the request and what the server saw. Transport failures come back as a curl code
 * in the response, while refused requests and exceeded body limits are thrown. The later tests
 * settle where credentials may go, which redirects are followed and how much of an answer is kept
 * in memory.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "orvik/exception/exception"
#include "orvik/path.h"
#include "orvik/transfer_agent/restclient/connection.h"
#include "palisor/testing/cloud_account.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_cloud_services.h"
#include "palisor/testing/plain_listener.h"
#include "palisor/testing/temp_dir.h"
#include "support/captured_core_log.h"
#include "transfer_agent/restclient/helpers.h"
#include "util/transfer_util.h"
#include "vyre-crypto-utils/request_signing.h"

namespace {

using palisor::testing::LoopbackCloudServices;
using Service = LoopbackCloudServices::Service;
using RestClient::Connection;
using RestClient::Request;

// The client library is set up once for the suite and shut down after the last test, while each
// test gets a service of its own. The base URL is declared after the service because its
// initializer asks the service for it.
class RestConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(RestClient::init(), 0); }
    static void TearDownTestSuite() { RestClient::disable(); }

    LoopbackCloudServices cloud;
    std::string base = cloud.baseUrl(Service::Backup);
};

TEST_F(RestConnectionTest, ComposesUrlAndQueryFromParts)
{
    cloud.setStanding(Service::Backup, "GET", "/api/x", LoopbackCloudServices::text(200, "ok"));
    // Fields are sorted by name, but fields with the same name keep the order they were given in.
    // Names and values are both percent-encoded: a blank becomes %20 and a slash %2F.
    struct Case {
        RestClient::QueryFields queries;
        std::string query;
    } cases[] = {
        {{}, ""},
        {{{"b", "2"}, {"a", "1"}}, "?a=1&b=2"},
        {{{"k", "second"}, {"k", "first"}}, "?k=second&k=first"},
        {{{"a key", "x/y"}}, "?a%20key=x%2Fy"},
    };
    for (const auto& c : cases) {
        Connection connection(base);
        Request request;
        request.pathPrefix = "/api";
        request.path = "/x";
        request.queries = c.queries;
        const auto response = connection.get(request);
        EXPECT_EQ(response.code, 200);
        EXPECT_EQ(response.body, "ok");
        EXPECT_EQ(connection.GetInfo().lastRequest.url, base + "/api/x" + c.query);
        EXPECT_EQ(cloud.requests().back().query, c.query);
    }
    // The parts are joined as they stand. A base that ends in a slash and a path that starts with
    // one give two slashes, so a caller must leave one of them out.
    Connection slashes(base + "/");
    Request request;
    request.path = "/api/x";
    slashes.get(request);
    EXPECT_EQ(slashes.GetInfo().lastRequest.url, base + "//api/x");
}

TEST_F(RestConnectionTest, SendsCookiesHeadersAndBodiesOfEveryVerb)
{
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "GET"}) {
        cloud.setStanding(Service::Backup, method, "/v", LoopbackCloudServices::text(201, "done"));
    }
    Connection connection(base);
    Request request;
    request.path = "/v";
    request.body = "payload";
    request.cookies = {{"a", "1"}, {"id", "x"}};
    request.headers = {{"X-Custom", "v"}};
    EXPECT_EQ(connection.post(request).code, 201);
    // The second argument of put must not change what is sent: both calls are held to the same
    // method, body and headers below.
    EXPECT_EQ(connection.put(request, INT64_MIN).code, 201);
    EXPECT_EQ(connection.put(request, 1 << 20).code, 201);
    EXPECT_EQ(connection.patch(request).code, 201);
    EXPECT_EQ(connection.del(request).code, 201);
    // Clearing the body turns the second DELETE into one without content, the only empty entry in
    // the log.
    request.body.clear();
    EXPECT_EQ(connection.del(request).code, 201);
    const auto log = cloud.requests();
    ASSERT_EQ(log.size(), 6u);
    const char* methods[] = {"POST", "PUT", "PUT", "PATCH", "DELETE", "DELETE"};
    // The service logs requests in the order of the calls, so index 5 is the DELETE without a
    // body. Its record keeps header names in lower case. The user agent is compared by its ending
    // because its first part depends on the host.
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].method, methods[i]);
        EXPECT_EQ(log[i].body, i < 5 ? "payload" : "");
        EXPECT_EQ(log[i].headers.at("cookie"), "a=1;id=x;");
        EXPECT_EQ(log[i].headers.at("x-custom"), "v");
        EXPECT_EQ(log[i].signature, LoopbackCloudServices::Signature::Absent);
        EXPECT_TRUE(log[i].headers.at("user-agent").ends_with("restclient-cpp/0.5.2"));
    }
    // A DELETE without a body still states its length.
    EXPECT_EQ(log[5].headers.at("content-length"), "0");
}

TEST_F(RestConnectionTest, StoresEveryAnswerHeaderStripped)
{
    // A value loses the blanks and line end around it, and an empty value is still stored. A line
    // without a colon, such as the status line, is kept whole as a name with the value "present".
    struct Case {
        std::string line;
        std::string name;
        std::string value;
    } cases[] = {
        {"Content-Length:  5 \r\n", "Content-Length", "5"},
        {"X-A:\r\n", "X-A", ""},
        {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK", "present"},
    };
    for (const auto& c : cases) {
        RestClient::Response response;
        std::string line = c.line;
        // The callback must return the full size it was given, because curl takes any other count
        // as a failure and ends the transfer.
        EXPECT_EQ(RestClient::Helpers::header_callback(line.data(), 1, line.size(), &response), line.size());
        EXPECT_EQ(response.headers.at(c.name), c.value) << c.line;
    }
    RestClient::Response response;
    // A repeated header replaces the earlier value, and the blank line that ends the headers adds
    // no entry.
    for (std::string line : {"X-A: 1\r\n", "X-A: 2\r\n", "\r\n"}) {
        RestClient::Helpers::header_callback(line.data(), 1, line.size(), &response);
    }
    EXPECT_EQ(response.headers, (RestClient::HeaderFields{{"X-A", "2"}}));
}

TEST_F(RestConnectionTest, UploadCallbacksStayInsideTheBody)
{
    const std::string body = "0123456789";
    // Holds the start of the body, its length and the position reached. The first read takes 4 of
    // the 10 bytes and moves the position on.
    RestClient::Helpers::UploadObject upload{body.data(), body.size(), 0};
    char buffer[4];
    EXPECT_EQ(RestClient::Helpers::read_callback(buffer, 1, sizeof(buffer), &upload), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    // Seeking to exactly the end is allowed, and the read that follows returns 0, which curl takes
    // as the end of the body. Positions 11 and -1 lie outside the 10 bytes and fail, as does a
    // seek that isn't counted from the start.
    EXPECT_EQ(RestClient::Helpers::seek_callback(&upload, 10, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_EQ(RestClient::Helpers::read_callback(buffer, 1, sizeof(buffer), &upload), 0u);
    EXPECT_EQ(RestClient::Helpers::seek_callback(&upload, 11, SEEK_SET), CURL_SEEKFUNC_FAIL);
    EXPECT_EQ(RestClient::Helpers::seek_callback(&upload, -1, SEEK_SET), CURL_SEEKFUNC_FAIL);
    EXPECT_EQ(RestClient::Helpers::seek_callback(&upload, 0, SEEK_CUR), CURL_SEEKFUNC_FAIL);
    EXPECT_EQ(RestClient::Helpers::seek_callback(&upload, 0, SEEK_END), CURL_SEEKFUNC_FAIL);
    // A position past the end must abort the transfer. Working out the remaining length as 10 - 12
    // in unsigned arithmetic would wrap and allow a read far beyond the body.
    upload.offset = 12;
    EXPECT_EQ(RestClient::Helpers::read_callback(buffer, 1, sizeof(buffer), &upload), CURL_READFUNC_ABORT);
}

TEST_F(RestConnectionTest, DownloadsIntoAFileOnlyWhatWasAskedFor)
{
    palisor::testing::TempDir dir;
    // Opens the file with "wb", so each download starts from an empty file. The file is closed
    // before it is read back, since bytes still in the stdio buffer would otherwise be missing
    // from the content.
    const auto download = [&](const std::string& path, size_t size) {
        Connection connection(base);
        FILE* file = std::fopen((dir / "out").c_str(), "wb");
        Request request;
        request.path = path;
        const auto response = connection.get(request, file, size);
        std::fclose(file);
        std::ifstream in(dir / "out");
        std::stringstream content;
        content << in.rdbuf();
        return std::make_tuple(response, connection.GetInfo(), content.str());
    };
    cloud.setStanding(Service::Backup, "GET", "/part", LoopbackCloudServices::text(206, "abcdef"));
    cloud.setStanding(Service::Backup, "GET", "/missing", LoopbackCloudServices::text(404, "gone"));

    // A successful answer goes to the file and leaves the response body empty.
    auto [partial, partialInfo, partialContent] = download("/part", 6);
    EXPECT_EQ(partial.code, 206);
    EXPECT_EQ(partial.body, "");
    EXPECT_EQ(partialContent, "abcdef");

    // For an error answer it is the other way round: the text goes to the response and the file
    // stays empty, so an error page is never taken for data.
    auto [missing, missingInfo, missingContent] = download("/missing", 6);
    EXPECT_EQ(missing.code, 404);
    EXPECT_EQ(missing.body, "gone");
    EXPECT_EQ(missingContent, "");

    // The service sends 6 bytes where 4 were asked for. The first 4 reach the file, then the
    // transfer stops with a write error.
    auto [longer, longerInfo, longerContent] = download("/part", 4);
    EXPECT_EQ(longer.code, CURLE_WRITE_ERROR);
    EXPECT_EQ(longerContent, "abcd");
    // An answer longer than asked for is the server's fault, not a full disk.
    EXPECT_THROW(orvik::checkTransferResponse(longerInfo, longer), orvik::exception::DataCorrupt);
}

TEST_F(RestConnectionTest, TransportFailuresComeBackInTheAnswer)
{
    // This relies on nothing listening on port 1. The curl code takes the place of the HTTP status
    // in the response, and the body carries a text about the failure.
    Connection closed("http://127.0.0.1:1");
    const auto refused = closed.get(Request{});
    EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
    EXPECT_FALSE(refused.body.empty());
    EXPECT_EQ(closed.GetInfo().lastRequest.curlCode, CURLE_COULDNT_CONNECT);
    EXPECT_THROW(orvik::checkTransferResponse(closed.GetInfo(), refused), orvik::exception::RequestTimeout);

    // Only http and https: a file URL never reads a local file.
    Connection local("file:///etc/hostname");
    const auto refusedScheme = local.get(Request{});
    EXPECT_EQ(refusedScheme.code, CURLE_UNSUPPORTED_PROTOCOL);
}

TEST_F(RestConnectionTest, ProxyAndUserAgentSettings)
{
    struct Case {
        std::string given;
        std::string stored;
    } cases[] = {
        {"proxy:3128", "http://proxy:3128"},
        {"HtTp://proxy:3128", "HtTp://proxy:3128"},
        {"socks5://p:1080", "socks5://p:1080"},
        {"", ""},
    };
    Connection connection(base);
    for (const auto& c : cases) {
        connection.SetProxy(c.given);
        EXPECT_EQ(connection.GetInfo().uriProxy, c.stored) << c.given;
    }
    // GetInfo masks the user part of the proxy and reports the passwords by length alone:
    // "hunter2" and "keypass" both have 7 characters.
    connection.SetProxy("user:s3cret@proxy:3128");
    connection.SetBasicAuth("quota", "hunter2");
    connection.SetKeyPassword("keypass");
    const auto info = connection.GetInfo();
    EXPECT_EQ(info.uriProxy.find("s3cret"), std::string::npos);
    EXPECT_TRUE(info.uriProxy.starts_with("http://**")) << info.uriProxy;
    EXPECT_TRUE(info.uriProxy.ends_with("@proxy:3128"));
    EXPECT_EQ(info.basicAuthUsername, "quota");
    EXPECT_EQ(info.basicAuthPasswordLength, 7u);
    EXPECT_EQ(info.keyPasswordLength, 7u);

    // With an empty agent the library's own text stands alone, without a leading blank.
    connection.SetUserAgent("");
    EXPECT_EQ(connection.GetUserAgent(), "restclient-cpp/0.5.2");

    // The first part names the host: its node inside a container, the system outside one.
    const bool inContainer = orvik::Path("/.dockerenv").exists();
    // The name is the part of HOSTNAME before the first dash: "node-7-abc" gives "node-agent".
    // With nothing before the dash it is "no-host-agent", and with the variable unset
    // "unknown-agent". Outside a container HOSTNAME has no influence, and the result is
    // "linux-agent" for all three.
    const std::pair<std::optional<std::string>, std::string> hosts[] = {
        {"node-7-abc", "node-agent"}, {"-x", "no-host-agent"}, {std::nullopt, "unknown-agent"}};
    for (const auto& [hostname, agent] : hosts) {
        palisor::testing::ScopedEnv env("HOSTNAME", hostname);
        EXPECT_EQ(Connection(base).GetInfo().customUserAgent, inContainer ? agent : "linux-agent");
    }
    connection.SetUserAgent("node-agent");
    EXPECT_EQ(connection.GetUserAgent(), "node-agent restclient-cpp/0.5.2");
}

TEST_F(RestConnectionTest, SignedRequestsVerifyWithTheAccountsPublicKey)
{
    // The private key signs in the client and the public key checks in the service, so the test
    // covers the agreement between both sides and not just the presence of a signature.
    const auto [privateKey, publicKey] = VyreZelmora::Crypto::GenerateRSAKey();
    cloud.setAccountPublicKey(publicKey);
    cloud.setStanding(Service::Backup, "POST", "/sign", LoopbackCloudServices::text(200, ""));
    Connection connection(base);
    connection.SetVyrePrivateKey(privateKey);
    Request request;
    request.pathPrefix = "/scope";
    request.path = "/sign";
    request.queries = {{"q", "a b"}};
    // The blanks around the account value and the mixed letter case of the names are deliberate:
    // the signature must still match what the service receives.
    request.headers = {{"account", "  acct-1 "}, {"Zeta", "z"}, {"Cookie", "c=1"}, {"User-Agent", "ua"}};
    request.setAuth(palisor::testing::cloudAccount(orvik::AuthCredential::COPY_SSOID, privateKey));
    connection.post(request);
    request.path = "/sign";
    // The same request object goes out a second time and must verify again, so signing it once
    // must leave nothing behind that spoils the next signature.
    connection.post(request);

    const auto log = cloud.requests();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& entry : log) {
        EXPECT_EQ(entry.path, "/scope/sign");
        EXPECT_EQ(entry.signature, LoopbackCloudServices::Signature::Verified);
        // Upper-case names sort first; Cookie and User-Agent are sent but not signed.
        EXPECT_EQ(entry.headers.at("x-vyre-sign-headers"), "(method) (host) (path) Zeta account x-vyre-authorization");
    }
    EXPECT_FALSE(log[0].headers.at("x-vyre-date").empty());

    // The service now holds the public key of another pair. The request must fail, which shows
    // that Verified above isn't granted to just any signature.
    cloud.setAccountPublicKey(VyreZelmora::Crypto::GenerateRSAKey().second);
    connection.post(request);
    EXPECT_EQ(cloud.requests().back().signature, LoopbackCloudServices::Signature::Invalid);

    // An unusable key must throw before anything is sent, so the service still counts three
    // requests: two verified and one invalid.
    connection.SetVyrePrivateKey("not a key");
    EXPECT_ANY_THROW(connection.post(request));
    EXPECT_EQ(cloud.requests().size(), 3u);
}

TEST_F(RestConnectionTest, SetAuthPutsTheSsoIdInAHeaderOrTheCookie)
{
    Request request;
    // NORMAL_SSOID goes into the "id" cookie and COPY_SSOID into the x-vyre-authorization header,
    // and the other place stays empty in both cases. Calling setAuth again replaces the earlier
    // value rather than adding to it.
    request.setAuth(palisor::testing::cloudAccount(orvik::AuthCredential::NORMAL_SSOID, "pk", "a", "first"));
    request.setAuth(palisor::testing::cloudAccount(orvik::AuthCredential::NORMAL_SSOID, "pk", "a", "second"));
    EXPECT_EQ(request.cookies, (RestClient::CookieFields{{"id", "second"}}));
    EXPECT_TRUE(request.headers.empty());
    Request native;
    native.setAuth(palisor::testing::cloudAccount(orvik::AuthCredential::COPY_SSOID, "pk", "a", "native"));
    EXPECT_EQ(native.headers, (RestClient::HeaderFields{{"x-vyre-authorization", "native"}}));
    EXPECT_TRUE(native.cookies.empty());
}

TEST_F(RestConnectionTest, HttpTwoWithPriorKnowledgeThroughTheFront)
{
    cloud.setStanding(Service::Backup, "GET", "/h2", LoopbackCloudServices::text(200, "two"));
    Connection connection(cloud.http2BaseUrl(Service::Backup));
    connection.SetHttpTwo(true);
    Request request;
    request.path = "/h2";
    // Several requests on one connection show that it stays usable over HTTP/2 after the first
    // answer.
    for (int i = 0; i < 3; ++i) {
        const auto response = connection.get(request);
        EXPECT_EQ(response.code, 200);
        EXPECT_EQ(response.body, "two");
    }
    // Without this check, a fallback to HTTP/1.1 would give the same answers and go unnoticed.
    EXPECT_TRUE(cloud.requests().back().viaHttpTwo);
}

} // namespace

// A stranger on the network listens on plain http: no request that carries a credential may reach it.
TEST_F(RestConnectionTest, CredentialsNeverTravelInPlaintextToAnotherHost)
{
    // Loopback hosts may receive credentials over plain http, so the rule only shows on another
    // address of this machine. If there is none, the test is skipped rather than counted as
    // passed.
    const auto host = palisor::testing::nonLoopbackAddress();
    if (!host) {
        GTEST_SKIP() << "no address besides loopback";
    }
    const palisor::testing::PlainListener stranger(*host);
    const std::string url = "http://" + stranger.hostPort();
    const auto [privateKey, publicKey] = VyreZelmora::Crypto::GenerateRSAKey();
    struct Case {
        const char* what;
        std::function<void(Connection&, Request&)> arm;
    };
    // Each case sets a single credential, so each kind has to be recognised on its own. Settings
    // of the connection count as well as cookies and headers of the request.
    const Case cases[] = {
        {"basic auth", [](Connection& c, Request&) { c.SetBasicAuth("quota", "hunter2"); }},
        {"signing key", [&](Connection& c, Request&) { c.SetVyrePrivateKey(privateKey); }},
        {"cookie", [](Connection&, Request& r) { r.cookies["id"] = "sso-secret"; }},
        {"auth token", [](Connection&, Request& r) { r.headers["X-Auth-Token"] = "swift-secret"; }},
        {"restore token", [](Connection&, Request& r) { r.headers["zelm-restorefile-token"] = "t-secret"; }},
        {"authorization", [](Connection&, Request& r) { r.headers["x-vyre-authorization"] = "sso-secret"; }},
    };
    palisor::testing::TempDir dir;
    // Capturing starts before the first request, so the checks at the end cover everything logged
    // here. The log is declared after the directory that holds its file and is therefore destroyed
    // before it.
    const core_test::CapturedCoreLog log(dir / "log.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The second form has an upper-case scheme and a user part. Neither may hide the fact that
        // the request is plain http to another host.
        for (const std::string& base : {url, "HTTP://user@" + stranger.hostPort()}) {
            Connection connection(base);
            Request request;
            request.path = "/v1/AUTH_x";
            c.arm(connection, request);
            EXPECT_THROW(connection.get(request), orvik::exception::InvalidRequest);
            EXPECT_THROW(connection.post(request), orvik::exception::InvalidRequest);
        }
    }
    // The exceptions alone wouldn't prove this: the refusal has to come before a connection is
    // even opened.
    EXPECT_EQ(stranger.connections(), 0);

    // A request without a credential goes; so does one the environment allows, logged once per host.
    Connection plain(url);
    plain.SetTimeout(5);
    // What counts is that the listener was reached, so any code but 200 will do. The timeout keeps
    // a missing answer from holding up the test.
    EXPECT_NE(plain.get(Request{}).code, 200);
    EXPECT_EQ(stranger.connections(), 1);
    const palisor::testing::ScopedEnv allow(RestClient::AllowPlaintextCredentialsEnvKey, "true");
    Connection allowed(url);
    allowed.SetTimeout(5);
    Request request;
    request.headers["X-Auth-Token"] = "swift-secret";
    // Both requests open a connection, which brings the count from 1 to 3, but they share a host
    // and so produce one warning between them.
    allowed.get(request);
    allowed.get(request);
    EXPECT_EQ(stranger.connections(), 3);
    EXPECT_EQ(log.text().find("swift-secret"), std::string::npos);
    size_t warnings = 0;
    for (const auto& line : log.lines()) {
        warnings += line.find("credentials travel in plaintext to [" + *host + "]") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u) << log.text();
}

// A caller that follows redirects goes only to https, and a request with a credential follows none:
// the credential would go to whatever host the answer names.
TEST_F(RestConnectionTest, RedirectsGoOnlyToHttpsAndNeverCarryACredential)
{
    const auto host = palisor::testing::nonLoopbackAddress();
    if (!host) {
        GTEST_SKIP() << "no address besides loopback";
    }
    const palisor::testing::PlainListener loopback("127.0.0.1");
    const palisor::testing::PlainListener stranger(*host);
    struct Case {
        const char* what;
        std::string location;
        bool withToken;
        const palisor::testing::PlainListener& target;
        int code;            // the answer the caller gets
        int connectionsSeen; // by the target
    };
    // A 302 with no new connection means the redirect was handed back to the caller unfollowed. In
    // the last case the listener speaks no TLS, so the handshake fails, and the one connection it
    // saw proves that the redirect was followed.
    const Case cases[] = {
        {"plain http", "http://" + loopback.hostPort() + "/x", false, loopback, CURLE_UNSUPPORTED_PROTOCOL, 0},
        {"credential to another host", "https://" + stranger.hostPort() + "/x", true, stranger, 302, 0},
        {"credential to plain http", "http://" + stranger.hostPort() + "/x", true, stranger, 302, 0},
        // The contrast: without a credential, an https target is followed.
        {"https without a credential", "https://" + loopback.hostPort() + "/x", false, loopback,
         CURLE_SSL_CONNECT_ERROR, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The listeners are shared by the cases and keep counting, so each case is measured by the
        // difference.
        const int before = c.target.connections();
        cloud.setStanding(Service::Backup, "GET", "/moved", LoopbackCloudServices::redirect(302, c.location));
        Connection connection(base);
        // Following is switched on in each case, so a 302 that comes back is due to the credential
        // and not to a setting.
        connection.FollowRedirects(true, 3);
        connection.SetTimeout(5);
        Request request;
        request.path = "/moved";
        if (c.withToken) {
            request.headers["X-Auth-Token"] = "swift-secret";
        }
        EXPECT_EQ(connection.get(request).code, c.code);
        EXPECT_EQ(c.target.connections() - before, c.connectionsSeen);
        // The first request must have reached the service, or a count of 0 at the target would say
        // nothing about the redirect.
        EXPECT_EQ(cloud.requests().back().path, "/moved");
    }
    EXPECT_EQ(stranger.received().find("swift-secret"), std::string::npos);
}

TEST_F(RestConnectionTest, LoopbackHostsTakeCredentialsOverPlainHttp)
{
    cloud.setStanding(Service::Backup, "GET", "/x", LoopbackCloudServices::text(200, "ok"));
    const std::string path = base.substr(base.find('/', 7));
    const std::string port = base.substr(base.rfind(':') + 1, base.find('/', 7) - base.rfind(':') - 1);
    for (const std::string& host : {"127.0.0.1", "localhost", "127.0.0.1."}) {
        Connection connection("http://" + host + ":" + port + path);
        Request request;
        request.path = "/x";
        request.headers["X-Auth-Token"] = "t";
        if (host == "127.0.0.1.") {
            // Not a literal loopback address: names may resolve anywhere.
            EXPECT_THROW(connection.get(request), orvik::exception::InvalidRequest);
        } else {
            EXPECT_EQ(connection.get(request).code, 200) << host;
        }
    }
    // The scheme, user part, port, path, query and IPv6 brackets are dropped. The query ends the
    // host, so the "@" in "?q=@evil" doesn't start a new one, and of two "@" signs the last one
    // counts, giving "c". A check that read these differently from curl would judge a host other
    // than the one contacted.
    const std::pair<std::string, std::string> hosts[] = {
        {"http://h:1/p", "h"},     {"https://u:p@h/p", "h"}, {"http://[::1]:8/x", "::1"},
        {"http://h?q=@evil", "h"}, {"h:80/x", "h"},          {"http://a@b@c:1", "c"},
    };
    for (const auto& [url, host] : hosts) {
        EXPECT_EQ(RestClient::hostOfUrl(url), host) << url;
    }
}

// A server that streams more than anyone should keep: the body in memory stops at its cap, and a
// download keeps only the start of an error text.
TEST_F(RestConnectionTest, AnswerBodiesAreCappedInMemory)
{
    // An answer repeats this 64 KiB piece chunkedRepeats times, so the huge ones come to about six
    // times the default limit. Chunked answers announce no total length, so the cap has to act
    // while the data arrives.
    const std::string piece(64 << 10, 'x');
    LoopbackCloudServices::Answer huge = LoopbackCloudServices::text(200, piece);
    huge.chunkedRepeats = (RestClient::DefaultBodyLimit / piece.size()) * 6;
    LoopbackCloudServices::Answer hugeError = LoopbackCloudServices::text(500, piece);
    hugeError.chunkedRepeats = huge.chunkedRepeats;
    LoopbackCloudServices::Answer small = LoopbackCloudServices::text(200, piece);
    small.chunkedRepeats = 4;
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        cloud.setStanding(Service::Backup, method, "/huge", huge);
    }
    cloud.setStanding(Service::Backup, "GET", "/error", hugeError);
    cloud.setStanding(Service::Backup, "GET", "/small", small);

    Connection connection(base);
    Request request;
    request.path = "/huge";
    const std::string limitText = "limit [" + std::to_string(RestClient::DefaultBodyLimit) + "] bytes";
    const std::function<RestClient::Response()> verbs[] = {
        [&] { return connection.get(request); },
        [&] { return connection.post(request); },
        [&] { return connection.put(request, INT64_MIN); },
        [&] { return connection.del(request); },
    };
    // The cap must hold for each of these verbs, and the message must name the limit in bytes.
    for (const auto& verb : verbs) {
        EXPECT_NE(palisor::testing::messageOf<orvik::exception::DataCorrupt>(verb).find(limitText), std::string::npos);
    }
    request.path = "/error";
    // Without a target file, an oversized error text breaks the cap like any other body: the
    // caller gets DataCorrupt instead of the status 500.
    EXPECT_NE(
        palisor::testing::messageOf<orvik::exception::DataCorrupt>([&] { connection.get(request); }).find(limitText),
        std::string::npos);

    // A limit of the call's own.
    request.path = "/small";
    // The limit is inclusive. The answer is 4 x 65536 = 262144 bytes: a limit of exactly that
    // accepts it, and one byte less refuses it.
    request.bodyLimit = piece.size() * 4;
    EXPECT_EQ(connection.get(request).body.size(), piece.size() * 4);
    request.bodyLimit = piece.size() * 4 - 1;
    EXPECT_NE(palisor::testing::messageOf<orvik::exception::DataCorrupt>([&] {
                  connection.get(request);
              }).find("limit [" + std::to_string(piece.size() * 4 - 1) + "] bytes"),
              std::string::npos);

    palisor::testing::TempDir dir;
    FILE* file = std::fopen((dir / "out").c_str(), "wb");
    request.path = "/error";
    // With a target file, the same endless error is no exception. The status survives, the text is
    // cut to ErrorBodyLimit and the file stays empty. The bodyLimit set above is still in the
    // request and doesn't change that.
    const auto failed = connection.get(request, file, 100);
    std::fclose(file);
    EXPECT_EQ(failed.code, 500);
    EXPECT_EQ(failed.body, piece.substr(0, RestClient::ErrorBodyLimit));
    EXPECT_EQ(palisor::testing::readFile(dir / "out"), "");
}
