/*
 * Drives the static send and recv of IpcClient over a connected socket pair inside one process,
 * without a server. Tests that need an exact wire image push bytes in with writeRaw, including
 * frames that send itself refuses; the others let send and recv meet. Payloads larger than the
 * socket buffers are written from a second thread, because a single thread would block in its
 * write with nobody reading. The abort test shares g_abortFlag with a signal handler.
 */
#include <kst-utils/platform/linux/domain-ipc.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

using KSTUtils::DomainIpc::IpcClient;
using KSTUtils::DomainIpc::kFrameTerminator;
using KSTUtils::DomainIpc::kMaxFramePayload;

namespace {

// Both ends of a connected stream pair, closed at the end of the test.
class SocketPair {
public:
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _fds), 0); }
    ~SocketPair()
    {
        // closeWriter leaves -1 behind, so a test that closed the writer early does not close the
        // same number twice.
        closeWriter();
        ::close(_fds[0]);
    }
    int reader() const { return _fds[0]; }
    int writer() const { return _fds[1]; }
    void closeWriter()
    {
        if (_fds[1] >= 0) {
            ::close(_fds[1]);
            _fds[1] = -1;
        }
    }

private:
    int _fds[2] = {-1, -1};
};

// Writes everything; false once the reader has gone.
bool writeRaw(int fd, const std::string& bytes)
{
    size_t sent = 0;
    // A stream send may take only part of the data, so the loop resumes at the first unsent byte.
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

bool hasPendingBytes(int fd)
{
    char byte;
    // Peeking leaves the byte for a later read. An empty queue gives -1 and a closed peer gives 0,
    // so both count as nothing pending.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
}

KSTUtils::abort_t g_abortFlag = 0;

void setAbortFlag(int)
{
    g_abortFlag = 1;
}

} // namespace

TEST(FramedTransport, ReceiverFindsExactlyThePayloadBeforeTheFirstTerminator)
{
    const std::string terminator = kFrameTerminator;
    // Reads take at most 1023 bytes, so a payload of 1018 bytes leaves 5 of the 13 terminator bytes to the second.
    const std::string splitPayload(1018, 'p');
    // The explicit length of 3 keeps the zero byte that a plain C string would stop at.
    std::string binary("a\0b", 3);
    binary += '\xff';
    const struct {
        const char* name;
        std::string wire;
        std::string payload;
    } cases[] = {
        {"terminator split 5/8 across reads", splitPayload + terminator, splitPayload},
        {"bytes after the terminator dropped", "hello" + terminator + "junk", "hello"},
        {"empty payload", terminator, ""},
        {"any byte values", binary + terminator, binary},
        {"second terminator ends nothing", "a" + terminator + "b" + terminator, "a"},
    };
    for (const auto& row : cases) {
        // A new pair for each row keeps leftovers such as "junk" out of the next one.
        SocketPair pair;
        ASSERT_TRUE(writeRaw(pair.writer(), row.wire));
        // Old content must be replaced, even by an empty payload.
        std::string received = "stale";
        EXPECT_EQ(IpcClient::recv(pair.reader(), received), 0) << row.name;
        EXPECT_EQ(received, row.payload) << row.name;
    }
}

TEST(FramedTransport, LargePayloadsTravelWholeUpToTheLimit)
{
    // The second size is the limit itself, which is still allowed; one byte more is refused in the
    // next test.
    for (const size_t size : {size_t{4} << 20, kMaxFramePayload}) {
        SocketPair pair;
        std::string payload(size, 'x');
        payload[size / 2] = '^';
        int sendResult = -1;
        std::thread sender([&] { sendResult = IpcClient::send(pair.writer(), payload); });
        std::string received;
        EXPECT_EQ(IpcClient::recv(pair.reader(), received), 0) << size;
        // The join comes before sendResult is read, so the two threads never touch it at once.
        sender.join();
        EXPECT_EQ(sendResult, 0);
        // Comparing inside EXPECT_TRUE keeps megabytes of payload out of a failure message.
        EXPECT_TRUE(received == payload) << size;
    }
}

TEST(FramedTransport, OversizedOrAmbiguousFramesAreRefused)
{
    SocketPair pair;
    const std::string tooLarge(kMaxFramePayload + 1, 'x');
    EXPECT_EQ(IpcClient::send(pair.writer(), tooLarge), -1);
    // The receiver ends a frame at the first terminator, so this payload would arrive as just
    // "head".
    EXPECT_EQ(IpcClient::send(pair.writer(), std::string("head") + kFrameTerminator + "tail"), -1);
    EXPECT_FALSE(hasPendingBytes(pair.reader())) << "a refused frame writes nothing";

    // A peer that sends more than the limit is cut off instead of filling memory.
    std::thread flooder([&] { writeRaw(pair.writer(), tooLarge + kFrameTerminator); });
    std::string received;
    EXPECT_EQ(IpcClient::recv(pair.reader(), received), -1);
    EXPECT_TRUE(received.empty());
    ::shutdown(pair.reader(), SHUT_RDWR);
    // The shutdown above makes a send blocked on the full socket fail, so writeRaw returns and the
    // join can finish.
    flooder.join();
}

TEST(FramedTransport, PeerClosingMidFrameFailsTheRead)
{
    SocketPair pair;
    // Only 7 of the 13 terminator bytes are sent, so the stream ends inside the terminator.
    ASSERT_TRUE(writeRaw(pair.writer(), std::string("abc") + std::string(kFrameTerminator, 7)));
    pair.closeWriter();
    std::string received;
    EXPECT_EQ(IpcClient::recv(pair.reader(), received), -1);
    EXPECT_EQ(IpcClient::send(pair.reader(), "reply"), -1) << "no SIGPIPE ends the process";
}

TEST(FramedTransport, AbortFlagStopsTheReadBeforeAndWhileWaiting)
{
    SocketPair pair;
    ASSERT_TRUE(writeRaw(pair.writer(), std::string("x") + kFrameTerminator));
    KSTUtils::abort_t set = 1;
    std::string received;
    EXPECT_EQ(IpcClient::recv(pair.reader(), received, &set), -1);
    EXPECT_TRUE(hasPendingBytes(pair.reader())) << "nothing read once the flag is set";

    // Nothing is ever written to this pair, so only the flag can end the read.
    SocketPair idle;
    // Zeroed flags leave SA_RESTART unset, so the kernel does not quietly resume an interrupted
    // blocking read.
    struct sigaction action {};
    action.sa_handler = setAbortFlag;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    g_abortFlag = 0;
    // Taken outside the lambda, where it names the reading thread; inside, it would name the
    // stopper.
    const pthread_t reader = ::pthread_self();
    std::thread stopper([reader] {
        // If the signal still comes before the wait begins, the flag is already set and the result
        // is the same -1.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::pthread_kill(reader, SIGUSR1);
    });
    EXPECT_EQ(IpcClient::recv(idle.reader(), received, &g_abortFlag), -1);
    // The signal has been sent before the old handler returns; under the default action a late
    // SIGUSR1 would end the process.
    stopper.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(FramedTransport, WaitsWorkOnDescriptorsAboveTheSelectLimit)
{
    SocketPair pair;
    // F_DUPFD_CLOEXEC picks the lowest free number from 2000 up, beyond the 1024 descriptors an
    // fd_set holds. It fails when the open file limit is too low.
    const int high = ::fcntl(pair.reader(), F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high, 2000);
    ASSERT_TRUE(writeRaw(pair.writer(), std::string("high") + kFrameTerminator));
    KSTUtils::abort_t carryOn = 0;
    std::string received;
    EXPECT_TRUE(IpcClient::isReady(high, 1));
    EXPECT_EQ(IpcClient::recv(high, received, &carryOn), 0);
    EXPECT_EQ(received, "high");
    ::close(high);
}
