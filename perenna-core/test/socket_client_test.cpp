#include "orvik/socket/socket_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::ConvertEndian;
using orvik::SocketClient;
using palisor::testing::expectError;
using Sleeps = palisor::testing::SleepRecorder<&orvik::setSleepHook>;

// A bare listening Unix socket that answers each connection's first frame with `answer`.
class OneShotServer {
public:
    OneShotServer(const std::string& path, std::string answer) : _answer(std::move(answer))
    {
        _sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(_sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(_sock, 4), 0);
        _thread = std::thread([this] {
            const int connection = ::accept(_sock, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            const orvik::SocketIO io(connection, "", false, ConvertEndian::None);
            try {
                io.pull(5);
                if (!_answer.empty()) {
                    io.push(_answer);
                }
                io.pullWithStatus(5);
            } catch (...) {
            }
            ::close(connection);
        });
    }
    ~OneShotServer()
    {
        ::shutdown(_sock, SHUT_RDWR);
        _thread.join();
        ::close(_sock);
    }

private:
    int _sock = -1;
    std::string _answer;
    std::thread _thread;
};

TEST(SocketClient, ConnectFailures)
{
    palisor::testing::TempDir dir;
    const std::string longPath = "/tmp/" + std::string(103, 'p');
    ASSERT_EQ(longPath.size(), 108u);
    SocketClient tooLong(longPath, "");
    expectError<orvik::exception::InvalidArgument>([&] { tooLong.connect(ConvertEndian::None); },
                                                   "socket_path [108][" + longPath + "][108]");

    SocketClient missing(dir / "missing.sock", "");
    expectError<orvik::exception::Disconnect>([&] { missing.connect(ConvertEndian::None); },
                                              "Socket file not found[" + dir / "missing.sock" + "]");
    EXPECT_FALSE(missing.isConnected());

    // A socket file nobody listens on is refused, through the errno mapping.
    const std::string stale = dir / "stale.sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SocketClient refused(stale, "");
    EXPECT_THROW(refused.connect(ConvertEndian::None), orvik::exception::Disconnect);
    EXPECT_FALSE(refused.isConnected());
    ::close(sock);

    SocketClient named("localhost", 1, "");
    EXPECT_THROW(named.connect(ConvertEndian::None), orvik::exception::Exception);
    expectError<orvik::exception::Exception>([&] { named.ready(0); }, "bad parameter [0]");
    expectError<orvik::exception::Exception>([&] { named.pull(1); }, "Socket not connected[]");
}

TEST(SocketClient, ErrorAnswersAndKeys)
{
    palisor::testing::TempDir dir;
    Json::Value record;
    record["name"] = "orvik::exception::NotFound";
    record["error_code"] = 2;
    record["error_msg"] = "gone away";
    Json::Value errorAnswer;
    errorAnswer["error"] = record;
    {
        OneShotServer server(dir / "a.sock", orvik::fmt::to_string(errorAnswer));
        SocketClient client(dir / "a.sock", "");
        client.connect(ConvertEndian::None);
        expectError<orvik::exception::NotFound>([&] { client.request(Json::Value("hi"), 5); }, "gone away");
    }
    {
        OneShotServer server(dir / "b.sock", orvik::fmt::to_string(errorAnswer));
        orvik::SocketClientBinary client(dir / "b.sock", "");
        client.connect(ConvertEndian::None);
        EXPECT_EQ(client.request("hi", 5), orvik::fmt::to_string(errorAnswer));
    }
    {
        OneShotServer server(dir / "c.sock", R"({"b":1})");
        SocketClient client(dir / "c.sock", "");
        client.connect(ConvertEndian::None);
        expectError<orvik::exception::Exception>(
            [&] {
                client.requestAndValidateResponse(Json::Value("hi"), {"a", "b"}, 5);
            },
            "missing key[a]");
    }
}

TEST(SocketClient, WaitForResponseChecksEverySecond)
{
    palisor::testing::TempDir dir;
    OneShotServer server(dir / "silent.sock", "");
    SocketClient client(dir / "silent.sock", "");
    client.connect(ConvertEndian::None);
    client.push(Json::Value("hi"));
    std::vector<int> checks;
    // A check that gives up on its third call ends the wait early.
    expectError<orvik::exception::Cancel>(
        [&] {
            client.waitForResponse(0, [&](int elapsed) {
                checks.push_back(elapsed);
                if (elapsed == 1) {
                    ORVIK_THROW(orvik::exception::Cancel, "enough");
                }
            });
        },
        "enough");
    EXPECT_EQ(checks, (std::vector<int>{0, 1}));
}

TEST(SocketClient, WaitSocketGivesUpAfterHundredTries)
{
    Sleeps sleeps;
    palisor::testing::TempDir dir;
    expectError<orvik::exception::Exception>([&] { SocketClient::waitSocket(dir / "never.sock"); },
                                             "failed to connect socket[" + dir / "never.sock" + "]");
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(100, 100000));
}

} // namespace
