// The HTTP sender against the management service's REST stand-in (HTTPS on loopback with a test CA).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "orvik/transfer_agent/restclient/restclient.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_management_rest.h"
#include "palisor/testing/private_network.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/sender.h"

namespace {

using palisor::testing::LoopbackManagementRest;
using Vyre::Http::Request;
using Vyre::Http::Response;
using Vyre::Http::SendOptions;

// Each test gets its own server, sender and in-memory cache. The cache is installed in a
// process-wide service, so tests that share the process must not run side by side.
class CurlSenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store is installed before any transfer, because the sender looks for a stored pin
        // there. The fixture keeps the pointer only so that a test can set that pin.
        Cache::KVService::getInstance().init(cache = new Cache::MemoryStore);
        sender.setCaFile(rest.caFile());
        rest.setStanding("GET", "/ok", LoopbackManagementRest::json(Json::Value(Json::objectValue)));
    }
    // The service outlives the test, so the store is taken out again; otherwise the next test
    // could meet a pin left by this one.
    void TearDown() override { Cache::KVService::getInstance().init(nullptr); }

    Request request(int32_t method, const std::string& path) const
    {
        Request r;
        r.baseUrl = rest.baseUrl();
        r.path = path;
        r.method = method;
        return r;
    }

    // Clears response and error first, so that nothing from an earlier transfer can satisfy a
    // check. Tests about what a send leaves untouched call the sender directly.
    int send(const Request& r, SendOptions options = SendOptions())
    {
        response = Response();
        error.clear();
        return sender.send(r, response, &error, options);
    }

    LoopbackManagementRest rest;
    // The first argument is the sender's own retry count, used when the options give none. The
    // second lists the status codes that end the retry loop: the retry test shows 404, 500 and 503
    // being tried again and 200 not.
    Vyre::Http::CurlSender sender{0, {200}};
    Cache::MemoryStore* cache = nullptr;
    Response response;
    std::string error;
};

TEST_F(CurlSenderTest, UrlFromBaseUrlPortAndQueries)
{
    const std::string port = std::to_string(rest.port());
    struct Case {
        const char* name;
        std::string baseUrl;
        bool appendPort;
        std::string portOption;
    };
    // All four forms have to end at the same server: https is assumed when the scheme is missing,
    // and a separate port is joined to a base URL that has none.
    const Case reachable[] = {
        {"base with scheme and port", rest.baseUrl(), true, ""},
        {"appendPort off", rest.baseUrl(), false, ""},
        {"explicit port", "https://127.0.0.1", true, port},
        {"host and port without scheme", "127.0.0.1:" + port, true, ""},
    };
    for (const Case& c : reachable) {
        Request r = request(Vyre::Http::GET, "/ok");
        r.baseUrl = c.baseUrl;
        SendOptions options;
        options.appendPort = c.appendPort;
        options.port = c.portOption;
        EXPECT_EQ(send(r, options), 0) << c.name << ": " << error;
        EXPECT_EQ(response.code, 200) << c.name;
    }

    // Unreachable forms show their URL in the error text.
    const std::pair<std::string, std::string> unreachable[] = {
        {"127.0.0.1", "with url https://127.0.0.1:8443/ok"},
        {"https://127.0.0.1", "with url https://127.0.0.1/ok"}, // the scheme's colon counts
    };
    for (const auto& [baseUrl, expected] : unreachable) {
        Request r = request(Vyre::Http::GET, "/ok");
        r.baseUrl = baseUrl;
        SendOptions options;
        options.timeout = 5;
        EXPECT_NE(send(r, options), 0) << baseUrl;
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    }

    Request r = request(Vyre::Http::GET, "/ok");
    // The order and the repeated name are kept. Values are percent-encoded, so the space becomes
    // %20 and the ampersand %26, while the brackets in the name go out as they are.
    r.queries = {{"q", "a b&c"}, {"q", "2"}, {"ids[]", "x"}};
    ASSERT_EQ(send(r), 0) << error;
    const auto seen = rest.requestsTo("GET", "/ok");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().query, "?q=a%20b%26c&q=2&ids[]=x");
}

TEST_F(CurlSenderTest, BodyChoiceAndMethods)
{
    palisor::testing::TempDir dir;
    // The explicit length of 9 keeps the zero byte and what follows it, so an upload that treated
    // the file as a C string would be noticed.
    std::ofstream(dir / "upload.bin", std::ios::binary) << std::string("file\0body", 9);
    for (const char* method : {"GET", "POST", "PATCH", "PUT", "DELETE"}) {
        rest.setStanding(method, "/echo", LoopbackManagementRest::json(Json::Value(Json::objectValue)));
    }

    // The payload is set in nearly every case below, so the table shows the precedence: an upload
    // file goes before a body, a body before the payload, and GET sends none of them.
    Json::Value payload;
    payload["a"] = 1;
    payload["b"] = "two";
    struct Case {
        const char* name;
        int32_t method;
        std::string body;
        bool withPayload;
        bool withUpload;
        std::string sent;
        const char* seenMethod;
    };
    const Case cases[] = {
        {"body wins over payload", Vyre::Http::POST, "raw text", true, false, "raw text", "POST"},
        {"payload in one line", Vyre::Http::PATCH, "", true, false, R"({"a":1,"b":"two"})", "PATCH"},
        {"upload file wins", Vyre::Http::PUT, "raw text", true, true, std::string("file\0body", 9), "PUT"},
        {"delete with a payload", Vyre::Http::DELETE, "", true, false, R"({"a":1,"b":"two"})", "DELETE"},
        {"GET sends none", Vyre::Http::GET, "raw text", true, false, "", "GET"},
        {"default request is a bodiless GET", Vyre::Http::GET, "", false, false, "", "GET"},
    };
    for (const Case& c : cases) {
        Request r = request(c.method, "/echo");
        r.body = c.body;
        if (c.withPayload) {
            r.payload = payload;
        }
        if (c.withUpload) {
            r.uploadPath = dir / "upload.bin";
        }
        ASSERT_EQ(send(r), 0) << c.name << ": " << error;
        // Takes the last recorded request of any method, so a wrong verb shows up as a mismatch
        // and not as a missing entry.
        const auto seen = rest.requests().back();
        EXPECT_EQ(seen.method, c.seenMethod) << c.name;
        EXPECT_EQ(seen.body, c.sent) << c.name;
    }

    // A missing upload file is found before anything goes out, so the result is -1 and the
    // server's request count stays the same.
    Request missing = request(Vyre::Http::PUT, "/echo");
    missing.uploadPath = dir / "missing";
    const size_t before = rest.requests().size();
    EXPECT_EQ(send(missing), -1);
    EXPECT_EQ(error, "failed to stat " + missing.uploadPath);
    EXPECT_EQ(rest.requests().size(), before); // nothing sent
}

TEST_F(CurlSenderTest, DownloadHeadersAndCookies)
{
    palisor::testing::TempDir dir;
    // The answer is plain text, which would fail as JSON. With a download path the body goes to
    // the file unparsed, so the send succeeds and the response data stays null.
    LoopbackManagementRest::Answer answer = LoopbackManagementRest::text(200, std::string(100000, 'd'));
    answer.headers["X-Trace"] = "first";
    answer.headers["Set-Cookie"] = "session=abc; Path=/";
    rest.setStanding("GET", "/file", answer);

    Request r = request(Vyre::Http::GET, "/file");
    r.downloadPath = dir / "out.bin";
    r.headers = {{"X-Custom", "one"}, {"Accept", "text/plain"}};
    r.cookies = {{"b", "2"}, {"a", "1"}};
    ASSERT_EQ(send(r), 0) << error;
    std::ifstream in(r.downloadPath, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(100000, 'd'));
    EXPECT_TRUE(response.data.isNull());
    EXPECT_EQ(response.headers["content-type"], "text/plain");
    // Answer header names are stored in lower case whatever the server sent, so callers must look
    // them up in that form.
    EXPECT_EQ(response.headers["x-trace"], "first");
    EXPECT_EQ(response.headers.count("X-Trace"), 0u);
    ASSERT_EQ(response.cookies.size(), 1u);
    // A received cookie is one tab-separated line in the style of a cookie file, with name and
    // value as neighbouring fields, and not the Set-Cookie text.
    EXPECT_NE(response.cookies[0].find("session\tabc"), std::string::npos);
    EXPECT_GT(response.totalTime, 0);

    const auto seen = rest.requests().back();
    // Cookies go out sorted by name, each closed by a semicolon, although the request listed "b"
    // first.
    EXPECT_EQ(seen.headers.at("cookie"), "a=1;b=2;");
    EXPECT_EQ(seen.headers.at("x-custom"), "one");
    // The request did not set this header; the sender adds it by itself.
    EXPECT_EQ(seen.headers.at("charsets"), "utf-8");

    r.downloadPath = dir / "no-such-dir/out.bin";
    EXPECT_EQ(send(r), -1);
    EXPECT_EQ(error, "Failed to open file, path: " + r.downloadPath);

    // The status line and the line without a colon yield no entry. Names are lowered before they
    // are stored, so "A: 1" and "a: 3" share one key and the later value wins.
    EXPECT_EQ(Vyre::Http::parseHeaderText("HTTP/1.1 200 OK\r\nA: 1\r\nb: 2\r\na: 3\r\nnocolon\r\n\r\n"),
              (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
}

TEST_F(CurlSenderTest, DownloadsAreWrittenPrivateAndNeverThroughALink)
{
    palisor::testing::TempDir dir;
    rest.setStanding("GET", "/file", LoopbackManagementRest::text(200, "installer bytes"));
    Request r = request(Vyre::Http::GET, "/file");

    // A new file gets the private mode; an existing one of ours (the updater makes its own) is overwritten.
    r.downloadPath = dir / "new.bin";
    ASSERT_EQ(send(r), 0) << error;
    EXPECT_EQ(std::filesystem::status(r.downloadPath).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The old content is longer than the new, so the comparison also proves that the file is cut
    // to length and keeps no old tail.
    palisor::testing::writeFile(dir / "own.bin", "an older and longer content");
    r.downloadPath = dir / "own.bin";
    ASSERT_EQ(send(r), 0) << error;
    EXPECT_EQ(palisor::testing::readFile(r.downloadPath), "installer bytes");

    // A link planted at the path, to a file or to where a file would be made, and a second name of a file.
    palisor::testing::writeFile(dir / "victim", "kept");
    std::filesystem::create_symlink(dir / "victim", dir / "to-victim");
    std::filesystem::create_symlink(dir / "absent", dir / "to-absent");
    // A hard link is a regular file, so refusing symbolic links would not be enough to stop a
    // write through this name.
    std::filesystem::create_hard_link(dir / "victim", dir / "second-name");
    for (const char* name : {"to-victim", "to-absent", "second-name"}) {
        SCOPED_TRACE(name);
        r.downloadPath = dir / name;
        EXPECT_EQ(send(r), -1);
        EXPECT_EQ(error, "Failed to open file, path: " + r.downloadPath);
    }
    EXPECT_EQ(palisor::testing::readFile(dir / "victim"), "kept");
    // The dangling link is a case of its own: opening it for creation would make a new file
    // wherever it points.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST_F(CurlSenderTest, AnswersAndResultCodes)
{
    rest.setStanding("GET", "/missing", LoopbackManagementRest::json(Json::Value("gone"), 404));
    // Result 0 means that an answer arrived and was read, not that the server agreed. Callers have
    // to check the status code as well.
    ASSERT_EQ(send(request(Vyre::Http::GET, "/missing")), 0);
    EXPECT_EQ(response.code, 404);
    EXPECT_EQ(response.data, "gone");

    rest.setStanding("GET", "/empty", LoopbackManagementRest::text(200, ""));
    // This calls the sender directly, because the fixture's send would reset the response. An
    // empty body leaves the caller's data as it was, so a reused response can carry an old value.
    response.data = "kept";
    ASSERT_EQ(sender.send(request(Vyre::Http::GET, "/empty"), response, &error), 0);
    EXPECT_EQ(response.data, "kept");

    rest.setStanding("GET", "/text", LoopbackManagementRest::text(200, "agent_token=secret-value"));
    // A body that is not JSON gives -4 with the status code still filled in. The error must not
    // quote the body, since it may hold a token.
    EXPECT_EQ(send(request(Vyre::Http::GET, "/text")), -4);
    EXPECT_EQ(error.find("secret-value"), std::string::npos) << error;
    EXPECT_EQ(response.code, 200);

    LoopbackManagementRest::Answer held = LoopbackManagementRest::json(Json::Value(Json::objectValue));
    held.delay = std::chrono::seconds(30);
    rest.setStanding("GET", "/held", held);
    // The limit of 1 s is far below the 30 s the answer is held, so the transfer ends with -3, and
    // the code stays 0 because no status line came.
    SendOptions limited;
    limited.timeout = 1;
    EXPECT_EQ(send(request(Vyre::Http::GET, "/held"), limited), -3);
    EXPECT_EQ(response.code, 0);

    // Without a limit in the options the sender's own one ends the transfer.
    sender.setDefaultTimeout(std::chrono::milliseconds(200));
    // The fixture's default options carry no limit, so the 200 ms set on the sender apply. The
    // bound of 10 s leaves room for a slow machine and still lies well under both the 30 s delay
    // and the 60 s fallback.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(request(Vyre::Http::GET, "/held")), -3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "not the 60 s of an unset limit";
}

// Hostile answers of a manager: deep nesting, more values than an answer holds, and JSON larger than any answer of
// the protocol. Each ends in a result code; only a download into a file may be that large.
TEST_F(CurlSenderTest, HostileAnswersEndInAResultCode)
{
    // The brackets balance, so the text is valid JSON and only its depth can be the reason for
    // refusal. A parser that recursed this far could exhaust the stack.
    const size_t depth = 200000;
    rest.setStanding("GET", "/deep",
                     LoopbackManagementRest::text(200, std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_EQ(send(request(Vyre::Http::GET, "/deep")), -4);
    // A short error shows that the 400000-character answer is not copied into it.
    EXPECT_LT(error.size(), 200u) << error;
    EXPECT_NE(error.find("Failed to parse server response"), std::string::npos) << error;

    // What one parse may build is bounded: nesting and values, counted outside strings.
    struct Bounded {
        const char* name;
        std::string text;
        int result;
    };
    // The list starts with one zero and the loop adds values - 2 more. With the array itself
    // counted, that is exactly the bound: for 5 it would be "[0,0,0,0]", four zeros and one array.
    // One more ",0" goes past it.
    const size_t values = Vyre::Http::CurlSender::kMaxAnswerValues;
    std::string listOf = "[0";
    for (size_t i = 2; i < values; ++i) {
        listOf += ",0";
    }
    const int depthCap = Vyre::Http::CurlSender::kMaxAnswerDepth;
    // The string case holds as many commas as the value bound, so it passes only if string content
    // is not counted. Its escaped quote must not be taken for the end of the string. The last case
    // is refused for its size, with -1, before the parser's -4 could arise.
    const Bounded bounded[] = {
        {"nested to the bound", std::string(depthCap, '[') + std::string(depthCap, ']'), 0},
        {"nested past it", std::string(depthCap + 1, '[') + std::string(depthCap + 1, ']'), -4},
        {"values to the bound", listOf + "]", 0},
        {"values past it", listOf + ",0]", -4},
        {"commas and brackets inside a string", "[\"" + std::string(values, ',') + std::string(100, '[') + "\\\"\"]",
         0},
        {"just over the answer cap", "[\"" + std::string(Vyre::Http::CurlSender::kMaxAnswerBytes, 'a') + "\"]", -1},
    };
    for (const Bounded& b : bounded) {
        SCOPED_TRACE(b.name);
        rest.setStanding("GET", "/bounded", LoopbackManagementRest::text(200, b.text));
        EXPECT_EQ(send(request(Vyre::Http::GET, "/bounded")), b.result) << error;
        // Data is filled exactly when the send succeeds, so a refused answer leaves no half-built
        // value behind.
        EXPECT_EQ(response.data.isNull(), b.result != 0);
    }

    // Just over the in-memory cap of the core's REST client, as a valid JSON array.
    std::string large = "[" + std::string(RestClient::DefaultBodyLimit, ' ') + "]";
    // Spaces are legal inside a JSON array, so the text would parse; at two bytes over the limit,
    // its size alone gets it refused.
    rest.setStanding("GET", "/large", LoopbackManagementRest::text(200, large));
    EXPECT_EQ(send(request(Vyre::Http::GET, "/large")), -1);
    EXPECT_NE(error.find("answer larger than the client accepts"), std::string::npos) << error;
    EXPECT_TRUE(response.data.isNull());

    palisor::testing::TempDir dir;
    // The same body that was refused in memory passes when it goes to a file, because a download
    // has a larger cap of its own.
    Request download = request(Vyre::Http::GET, "/large");
    download.downloadPath = dir / "large.json";
    ASSERT_EQ(send(download), 0) << error;
    EXPECT_EQ(std::filesystem::file_size(download.downloadPath), large.size());
    large.clear();

    rest.setStanding(
        "GET", "/huge",
        LoopbackManagementRest::text(200, std::string(Vyre::Http::CurlSender::kMaxDownloadBytes + 1, 'h')));
    // The download path is still set from the step above, so this checks the cap for files: one
    // byte more than kMaxDownloadBytes ends the transfer with -1.
    download.path = "/huge";
    EXPECT_EQ(send(download), -1);
    EXPECT_NE(error.find("answer larger than the client accepts"), std::string::npos) << error;
}

TEST_F(CurlSenderTest, AbortFlagEndsATransfer)
{
    LoopbackManagementRest::Answer held = LoopbackManagementRest::json(Json::Value(Json::objectValue));
    held.delay = std::chrono::seconds(30);
    rest.setStanding("GET", "/held", held);
    std::atomic<bool> abort{false};
    // The sender keeps only the address of the flag, so the flag has to outlive every transfer
    // that may read it.
    sender.setAbortFlag(&abort);
    // The flag rises only after the server has seen the request, so the test covers the end of a
    // running transfer and not a refusal to start one.
    std::thread stopper([&] {
        rest.waitForRequests(1);
        abort = true;
    });
    EXPECT_EQ(send(request(Vyre::Http::GET, "/held")), -5);
    stopper.join();
    EXPECT_TRUE(sender.isAborted());

    // ignoreAbort leaves the flag unread.
    SendOptions options;
    // The abort flag is still raised here, so the success comes from the option alone.
    options.ignoreAbort = true;
    EXPECT_EQ(send(request(Vyre::Http::GET, "/ok"), options), 0);
}

// The call's own cancel flag and the process's end flag both end a transfer under way whatever ignoreAbort says, the
// end as an outcome of its own; once the process is ending, no other transfer starts.
TEST_F(CurlSenderTest, ACancelOrTheProcessEndEndsATransferWhateverIgnoreAbortSays)
{
    LoopbackManagementRest::Answer held = LoopbackManagementRest::json(Json::Value(Json::objectValue));
    held.delay = std::chrono::seconds(30);
    rest.setStanding("GET", "/held", held);
    // ignoreAbort is on in both rounds. The first raises the flag passed with the call, the second
    // the one registered on the sender.
    for (const bool byEnd : {false, true}) {
        SCOPED_TRACE(byEnd ? "end flag" : "cancel flag");
        std::atomic<bool> flag{false};
        SendOptions options;
        options.ignoreAbort = true;
        if (byEnd) {
            sender.setEndFlag(&flag);
        } else {
            options.cancel = &flag;
        }
        const size_t before = rest.requestsTo("GET", "/held").size();
        std::thread raiser([&] {
            rest.waitForRequests(rest.requests().size() + 1);
            flag = true;
        });
        // The two ends have different codes, so a caller can tell a cancelled call from a process
        // that is shutting down.
        EXPECT_EQ(send(request(Vyre::Http::GET, "/held"), options), byEnd ? Vyre::Http::kResultEnded : -5);
        raiser.join();
        EXPECT_EQ(rest.requestsTo("GET", "/held").size(), before + 1);

        // Only the end flag reaches beyond its own call: a transfer with default options is
        // refused as well. The cancel flag belongs to the options of one call and has no such
        // effect.
        if (byEnd) {
            const size_t oks = rest.requestsTo("GET", "/ok").size();
            EXPECT_EQ(send(request(Vyre::Http::GET, "/ok")), Vyre::Http::kResultEnded);
            EXPECT_EQ(rest.requestsTo("GET", "/ok").size(), oks) << "nothing is sent once the process is ending";
            EXPECT_NE(error.find("the process is ending"), std::string::npos) << error;
        }

        // Lowered, it leaves the transfers alone.
        flag = false;
        EXPECT_EQ(send(request(Vyre::Http::GET, "/ok"), options), 0);
        // The flag is local to this round while the sender lives on, so its address has to be
        // taken back before the scope ends.
        sender.setEndFlag(nullptr);
    }
}

// A transfer still looking up its host name, in a network and an /etc of the test's own whose one name server never
// answers (the lookup would wait 30 s for it): the end flag ends it at once all the same.
TEST_F(CurlSenderTest, TheProcessEndEndsATransferStillLookingUpItsHostName)
{
    palisor::testing::runInPrivateOverlays({"/etc"}, [this] {
        // Replaced rather than written through, should it be a link out of /etc.
        std::filesystem::remove("/etc/resolv.conf");
        palisor::testing::writeFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        const palisor::testing::PrivateNetwork network;
        network.run([this] {
            // The socket is bound but never read. Without it the system would report the port as
            // closed and the lookup could fail at once; with it the query is accepted and the
            // resolver keeps waiting.
            const int nameServer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(nameServer, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Bound before the transfer starts, so the first query cannot arrive at a closed port.
            ASSERT_EQ(::bind(nameServer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

            std::atomic<bool> end{false};
            sender.setEndFlag(&end);
            std::chrono::steady_clock::time_point raisedAt;
            std::thread raiser([&] {
                // Waits up to 10 s for the query to arrive, which proves that the transfer is
                // inside the lookup when the flag is raised.
                pollfd query{nameServer, POLLIN, 0};
                EXPECT_EQ(::poll(&query, 1, 10000), 1) << "the transfer asks the name server";
                // The time is stored before the flag is raised. A send that ended because of the
                // flag therefore sees the stored time, though the thread is joined only later.
                raisedAt = std::chrono::steady_clock::now();
                end = true;
            });
            Request lookup = request(Vyre::Http::GET, "/ok");
            // A name instead of an address forces a lookup. No connection to the port is ever
            // tried, as the name is not resolved.
            lookup.baseUrl = "https://appliance.test:8443";
            EXPECT_EQ(send(lookup), Vyre::Http::kResultEnded) << error;
            const auto took = std::chrono::steady_clock::now() - raisedAt;
            raiser.join();
            // Three seconds lie far from the 30 s of the resolver's timeout, so a transfer that
            // waited for its lookup could not pass.
            EXPECT_LT(took, std::chrono::seconds(3)) << "the lookup is not waited for";
            sender.setEndFlag(nullptr);
            ::close(nameServer);
        });
    });
}

TEST_F(CurlSenderTest, PeerIsAcceptedByCaOrPinNeverByNothing)
{
    // A SHA-256 digest has 32 bytes, which is 44 base64 characters with the closing "=". The pin
    // is thus well formed and fails because it does not match, not because it cannot be read.
    const std::string wrongPin = "sha256//" + std::string(43, 'A') + "=";
    // This sender is never given the test CA, so the server's certificate is unknown to it unless
    // a pin or an option says otherwise.
    Vyre::Http::CurlSender noCa(0, {200});
    Response answer;
    std::string text;
    const auto sendWith = [&](Vyre::Http::CurlSender& s, const SendOptions& options) {
        answer = Response();
        return s.send(request(Vyre::Http::GET, "/ok"), answer, &text, options);
    };

    SendOptions defaults;
    // -2 is the result for a peer that was not accepted, apart from the general -1, so these
    // checks cannot be met by some other failure.
    EXPECT_EQ(sendWith(noCa, defaults), -2) << "unknown CA and no pin";
    EXPECT_EQ(sendWith(sender, defaults), 0) << text;

    SendOptions untrusted;
    untrusted.untrustedAllowed = true;
    EXPECT_EQ(sendWith(noCa, untrusted), 0) << "the user allowed untrusted servers: " << text;

    SendOptions pinned;
    pinned.pinnedPublicKey = rest.publicKeyPin();
    EXPECT_EQ(sendWith(noCa, pinned), 0) << "pin alone: " << text;
    // With a pin in the options the CA check is left out by default, as the line above shows.
    // Setting insecure to false demands both, so the sender without the CA fails although the pin
    // matches.
    pinned.insecure = false;
    EXPECT_EQ(sendWith(noCa, pinned), -2) << "pin and CA check";
    EXPECT_EQ(sendWith(sender, pinned), 0) << text;

    SendOptions wrong;
    wrong.pinnedPublicKey = wrongPin;
    // A wrong pin is refused even though the CA would vouch for the server.
    EXPECT_EQ(sendWith(sender, wrong), -2);

    // The pin stored in the key-value cache, unless pinning is skipped.
    cache->set("dp_pub_key", wrongPin);
    // These options carry no pin, so the stored one is used, and a mismatch refuses a server that
    // passed by its CA a moment ago.
    EXPECT_EQ(sendWith(sender, defaults), -2);
    SendOptions skip;
    skip.skipPinning = true;
    EXPECT_EQ(sendWith(sender, skip), 0) << text;
    EXPECT_EQ(sendWith(noCa, skip), -2) << "skipped pin: the CA check stays";
    cache->set("dp_pub_key", rest.publicKeyPin());
    // The stored pin can stand in for the CA just as one in the options does.
    EXPECT_EQ(sendWith(noCa, defaults), 0) << text;
}

TEST_F(CurlSenderTest, RedirectsStayWithTheirCredentials)
{
    const std::string sameHost = rest.baseUrl() + "/ok";
    // The same server under another name. The sender compares host names, so this counts as
    // another host although it is the same machine and port.
    const std::string otherHost = rest.baseUrl("localhost") + "/ok";
    rest.setStanding("GET", "/same", LoopbackManagementRest::redirect(302, sameHost));
    rest.setStanding("GET", "/other", LoopbackManagementRest::redirect(302, otherHost));
    rest.setStanding("GET", "/plain", LoopbackManagementRest::redirect(302, "http://127.0.0.1:1/ok"));
    rest.setStanding("GET", "/loop", LoopbackManagementRest::redirect(302, rest.baseUrl() + "/loop"));

    // Each of these names marks the request as carrying a credential. A header missing from the
    // sender's own list would be caught below, when the request is followed to the other host.
    for (const char* header :
         {"XAgentToken", "x-vyre-authorization", "Authorization", "pwd", "X-Auth-Token", "X-Vyre-Signature"}) {
        Request r = request(Vyre::Http::GET, "/same");
        r.headers[header] = "token";
        EXPECT_EQ(send(r), 0) << header << ": " << error;
        EXPECT_EQ(response.code, 200) << header;

        r.path = "/other";
        // Counted just before the send, because the redirect on the same host above has already
        // added a request for this path.
        const size_t before = rest.requestsTo("GET", "/ok").size();
        EXPECT_EQ(send(r), -1) << header;
        EXPECT_NE(error.find("redirect to another host not followed"), std::string::npos) << error;
        EXPECT_EQ(rest.requestsTo("GET", "/ok").size(), before) << header << " reached the other host";
    }
    Request withCookie = request(Vyre::Http::GET, "/other");
    withCookie.cookies["session"] = "s";
    // A cookie counts as a credential too, even without any of the headers above.
    EXPECT_EQ(send(withCookie), -1);

    // Without a credential the redirect to the other host is followed, so the refusals above are
    // due to the credentials and not to the host alone.
    EXPECT_EQ(send(request(Vyre::Http::GET, "/other")), 0) << error;
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(rest.requestsTo("GET", "/ok").back().headers.at("host"), "localhost:" + std::to_string(rest.port()));

    EXPECT_EQ(send(request(Vyre::Http::GET, "/plain")), -1) << "redirects are https only";
    EXPECT_EQ(send(request(Vyre::Http::GET, "/loop")), -1);
    // The first request plus kMaxRedirects followed ones; the next redirect ends the send with -1.
    EXPECT_EQ(rest.requestsTo("GET", "/loop").size(), 1u + Vyre::Http::CurlSender::kMaxRedirects);
}

TEST_F(CurlSenderTest, PlaintextCredentialsOnlyToLoopback)
{
    palisor::testing::LoopbackHttpServer plain(
        [](const httplib::Request&, httplib::Response& answer) { answer.set_content("{}", "application/json"); });
    SendOptions keep;
    // Keeps the http of the base URL, so that the request really goes out unencrypted.
    keep.keepScheme = true;
    Request r;
    r.baseUrl = plain.url();
    r.path = "/p";
    r.headers["X-Vyre-Token"] = "token";
    EXPECT_EQ(send(r, keep), 0) << error;

    r.baseUrl = "http://192.0.2.1:9";
    EXPECT_EQ(send(r, keep), -1);
    EXPECT_EQ(error, "credentials refused over plaintext to 192.0.2.1:9");

    palisor::testing::ScopedEnv allow("IS_GRPC_PLAINTEXT_CREDENTIALS_ALLOWED", "true");
    keep.timeout = 1;
    // With the variable set the request is attempted and fails for want of a server. The error
    // text is what shows that the refusal is gone, and the 1 s limit keeps the wait short.
    EXPECT_NE(send(r, keep), 0);
    EXPECT_EQ(error.find("credentials refused"), std::string::npos) << error;
}

TEST_F(CurlSenderTest, RetryLoopWaitsThroughTheSleepHook)
{
    rest.setStanding("GET", "/missing", LoopbackManagementRest::json(Json::Value("gone"), 404));
    // Records the requested waits, so the test can compare them as numbers instead of measuring
    // time.
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    SendOptions options;
    options.retryCount = 3;
    // When the attempts run out, the last answer is handed back with result 0, so a caller learns
    // of the failure only from the code.
    EXPECT_EQ(sender.sendWithRetry(request(Vyre::Http::GET, "/missing"), response, &error, options), 0);
    EXPECT_EQ(response.code, 404);
    EXPECT_EQ(rest.requestsTo("GET", "/missing").size(), 3u);
    // Three attempts have two waits between them; there is none after the last.
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000, 1000000}));

    // The answers are given in this order, so the third attempt gets the 200 and the loop stops
    // with two of its five attempts unused.
    rest.script("GET", "/flaky",
                {LoopbackManagementRest::text(500, ""), LoopbackManagementRest::text(503, ""),
                 LoopbackManagementRest::json(Json::Value(Json::objectValue))});
    options.retryCount = 5;
    options.retryInterval = 0;
    EXPECT_EQ(sender.sendWithRetry(request(Vyre::Http::GET, "/flaky"), response, &error, options), 0);
    EXPECT_EQ(response.code, 200);
    EXPECT_EQ(rest.requestsTo("GET", "/flaky").size(), 3u);
    // Still the two waits from before: an interval of 0 does not call the sleep hook at all.
    EXPECT_EQ(sleeps.requested().size(), 2u);

    // The sender's own count when the options leave it at -1; 0 means one attempt.
    EXPECT_EQ(sender.sendWithRetry(request(Vyre::Http::GET, "/missing"), response, &error), 0);
    // Three requests from the first loop and a single one now.
    EXPECT_EQ(rest.requestsTo("GET", "/missing").size(), 4u);

    // The flag is raised from the start, so with ignoreAbort it has to be passed over in all three
    // attempts and in the waits between them. Once the option is off again, the loop returns -5.
    std::atomic<bool> abort{true};
    sender.setAbortFlag(&abort);
    options.retryCount = 3;
    options.ignoreAbort = true;
    options.retryInterval = 2;
    const size_t before = rest.requestsTo("GET", "/missing").size();
    EXPECT_EQ(sender.sendWithRetry(request(Vyre::Http::GET, "/missing"), response, &error, options), 0);
    EXPECT_EQ(rest.requestsTo("GET", "/missing").size(), before + 3);
    options.ignoreAbort = false;
    EXPECT_EQ(sender.sendWithRetry(request(Vyre::Http::GET, "/missing"), response, &error, options), -5);
}

TEST_F(CurlSenderTest, VerbHelpers)
{
    rest.setStanding("POST", "/p", LoopbackManagementRest::json(Json::Value("posted")));
    const size_t before = rest.requests().size();
    // An empty body and one that is not JSON both give a null pointer, and the unchanged request
    // count shows that nothing was sent. Callers must check the pointer before they use it.
    EXPECT_EQ(sender.post(rest.baseUrl(), "/p", "", {}, {}), nullptr);
    EXPECT_EQ(sender.post(rest.baseUrl(), "/p", "{not json", {}, {}), nullptr);
    EXPECT_EQ(rest.requests().size(), before);

    const auto posted = sender.post(rest.baseUrl(), "/p", R"({"k": [1, 2]})", {{"X-H", "v"}}, {}, &error);
    ASSERT_NE(posted, nullptr);
    EXPECT_EQ(posted->code, 200);
    EXPECT_EQ(posted->data, "posted");
    // The body is parsed and written out again, so the server gets compact JSON and not the
    // caller's own spacing.
    EXPECT_EQ(rest.requests().back().body, R"({"k":[1,2]})");

    const auto got = sender.get(rest.baseUrl(), "/ok", {{"a", "1"}}, {}, {}, &error);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->code, 200);
    EXPECT_EQ(rest.requests().back().query, "?a=1");
}

} // namespace
