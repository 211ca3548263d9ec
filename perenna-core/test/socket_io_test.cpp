#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/socket/socket_io.h"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"

namespace {

using orvik::ConvertEndian;
using orvik::SocketIO;
using palisor::testing::expectError;

// Both ends of a connected Unix stream pair, closed on destruction.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end)
    {
        if (fds[end] >= 0) {
            ::close(fds[end]);
            fds[end] = -1;
        }
    }
    void write(const std::string& bytes) const
    {
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string readAvailable() const
    {
        std::string out(256, '\0');
        const ssize_t got = ::recv(fds[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    int fds[2] = {-1, -1};
};

std::string le32(uint32_t value)
{
    return std::string(reinterpret_cast<const char*>(&value), 4);
}
std::string be32(uint32_t value)
{
    return le32(htonl(value));
}

TEST(SocketIO, FrameLayout)
{
    const uint32_t crcAbc = orvik::crc32(0, "abc", 3);
    EXPECT_EQ(crcAbc, 0x352441C2u); // the standard CRC-32 of "abc"
    struct Case {
        const char* name;
        std::string magic;
        bool crc;
        ConvertEndian endian;
        std::string payload;
        std::string wire;
    } cases[] = {
        {"host order", "", false, ConvertEndian::None, "abc", std::string("\x03\0\0\0abc", 7)},
        {"network order", "", false, ConvertEndian::ToNetwork, "abc",
         std::string("\0\0\0\x03"
                     "abc",
                     7)},
        {"crc tail in host order", "", true, ConvertEndian::ToNetwork, "abc", be32(3) + "abc" + le32(crcAbc)},
        {"magic", "MG", true, ConvertEndian::None, "abc", "MG" + le32(3) + "abc" + le32(crcAbc)},
        {"empty payload", "MG", true, ConvertEndian::None, "", "MG" + le32(0) + le32(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const SocketIO io(pair.fds[0], c.magic, c.crc, c.endian);
        io.push(c.payload);
        EXPECT_EQ(pair.readAvailable(), c.wire);

        pair.write(c.wire);
        const orvik::SocketResponseStatus status = io.pullWithStatus(5);
        EXPECT_FALSE(status.isDisconnect);
        EXPECT_EQ(status.payload, c.payload);
    }
}

TEST(SocketIO, LengthCapIsCheckedBeforeReading)
{
    SocketPair pair;
    const SocketIO io(pair.fds[0], "", false, ConvertEndian::None);
    pair.write(le32(orvik::MaxFramePayloadSize + 1));
    expectError<orvik::exception::InvalidArgument>([&] { io.pull(5); }, "bad payload length: [67108865]");

    SocketPair full;
    const SocketIO fullIo(full.fds[0], "", false, ConvertEndian::None);
    const std::string payload(orvik::MaxFramePayloadSize, 'x');
    std::thread writer([&] { full.write(le32(orvik::MaxFramePayloadSize) + payload); });
    EXPECT_EQ(fullIo.pull(30).size(), payload.size());
    writer.join();
    expectError<orvik::exception::InvalidArgument>([&] { fullIo.push(payload + "x"); },
                                                   "bad payload length: [67108865]");
}

TEST(SocketIO, PeerClosing)
{
    {
        SocketPair pair;
        const SocketIO io(pair.fds[0], "MG", false, ConvertEndian::None);
        pair.closeEnd(1);
        EXPECT_TRUE(io.pullWithStatus(5).isDisconnect);
        expectError<orvik::exception::Disconnect>([&] { io.pull(5); }, "no data");
    }
    struct Case {
        const char* name;
        std::string sent;
        std::string messageEnd;
    } cases[] = {
        {"half a length", std::string("\x03\0", 2), "invalid data format[2]"},
        {"short payload", le32(5) + "ab", "recv_to_string failed, len[5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const SocketIO io(pair.fds[0], "", false, ConvertEndian::None);
        pair.write(c.sent);
        pair.closeEnd(1);
        expectError<orvik::exception::Disconnect>([&] { io.pull(5); }, c.messageEnd);
    }
}

// Small, so that the kernel's share of a frame is a few pieces of the same size.
constexpr int SmallSendBuffer = 4096;

// A non-blocking sender with a small buffer whose peer does not read.
void makeSenderSmall(int fd)
{
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SmallSendBuffer, sizeof SmallSendBuffer), 0);
    EXPECT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// The bytes such a sender takes before it has to wait for its peer.
size_t sendRoom()
{
    SocketPair probe;
    makeSenderSmall(probe.fds[0]);
    const std::string bytes(1 << 20, 'r');
    const ssize_t taken = ::send(probe.fds[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    EXPECT_GT(taken, 0);
    return taken > 0 ? static_cast<size_t>(taken) : 0;
}

// The peer a sender waiting for room loses: the first wait closes it.
int peerClosedOnWait = -1;

// A failed send names the part of the frame it left unsent.
TEST(SocketIO, SendFailureNamesThePartLeftUnsent)
{
    enum class Peer { ClosedBefore, ClosesAfterReading, ClosesWhileTheSenderWaits };
    struct Case {
        const char* name;
        std::string magic;
        size_t payloadSize;
        Peer peer;
        // Bytes the peer reads before it closes.
        size_t peerReads;
        const char* message;
    };
    const std::string magic = "MG";
    // A frame of which the sender takes all but the crc before it waits.
    const size_t allButCrc = sendRoom() - magic.size() - sizeof(uint32_t);
    const Case cases[] = {
        {"magic", magic, 3, Peer::ClosedBefore, 0, "failed to send buffer magic"},
        {"length without magic", "", 3, Peer::ClosedBefore, 0, "failed to send buffer length"},
        {"payload", magic, 4 << 20, Peer::ClosesAfterReading, 100, "failed to send buffer payload"},
        {"crc", magic, allButCrc, Peer::ClosesWhileTheSenderWaits, 0, "failed to send buffer crc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        const SocketIO io(pair.fds[0], c.magic, true, ConvertEndian::None);
        std::thread peer;
        orvik::SleepHook previous = nullptr;
        switch (c.peer) {
        case Peer::ClosedBefore:
            pair.closeEnd(1);
            break;
        case Peer::ClosesAfterReading:
            peer = std::thread([&] {
                std::string head(c.peerReads, '\0');
                EXPECT_EQ(::recv(pair.fds[1], head.data(), head.size(), MSG_WAITALL),
                          static_cast<ssize_t>(head.size()));
                pair.closeEnd(1);
            });
            break;
        case Peer::ClosesWhileTheSenderWaits:
            makeSenderSmall(pair.fds[0]);
            peerClosedOnWait = pair.fds[1];
            pair.fds[1] = -1;
            previous = orvik::setSleepHook([](uint32_t) {
                ::close(peerClosedOnWait);
                peerClosedOnWait = -1;
            });
            break;
        }
        const std::string message = palisor::testing::messageOf<orvik::exception::Disconnect>(
            [&] { io.push(std::string(c.payloadSize, 'p')); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        if (peer.joinable()) {
            peer.join();
        }
        if (c.peer == Peer::ClosesWhileTheSenderWaits) {
            orvik::setSleepHook(previous);
            if (peerClosedOnWait >= 0) {
                ADD_FAILURE() << "the sender never waited";
                ::close(peerClosedOnWait);
                peerClosedOnWait = -1;
            }
        }
    }
}

TEST(SocketIO, ForeignOrDamagedFrames)
{
    SocketPair pair;
    const SocketIO io(pair.fds[0], "MG", true, ConvertEndian::None);
    pair.write("XY" + le32(1) + "a" + le32(orvik::crc32(0, "a", 1)));
    expectError<orvik::exception::WrongHeadMagicError>([&] { io.pull(5); }, "invalid magic [MG] != [XY]");

    SocketPair damaged;
    const SocketIO damagedIo(damaged.fds[0], "", true, ConvertEndian::None);
    damaged.write(le32(3) + "abd" + le32(orvik::crc32(0, "abc", 3)));
    EXPECT_THROW(damagedIo.pull(5), orvik::exception::WrongTailCrcError);
}

TEST(SocketIO, TimeoutCoversTheWholeFrame)
{
    SocketPair pair;
    const SocketIO io(pair.fds[0], "", false, ConvertEndian::None);
    pair.write(le32(10) + "half");
    const auto start = std::chrono::steady_clock::now();
    expectError<orvik::exception::Timeout>([&] { io.pull(1); }, "socket client reach timeout [1] seconds.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(SocketIO, RefusesNegativeDescriptor)
{
    expectError<orvik::exception::InvalidArgument>([] { SocketIO(-1, "", false, ConvertEndian::None); },
                                                   "Invalid socket fd[-1]");
}

} // namespace
