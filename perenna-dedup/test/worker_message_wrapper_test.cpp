#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "palisor/testing/expect_error.h"
#include "palisor/testing/own_memory.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/message_wrapper.h"
#include "zelmdedup-engine/worker/records.h"

using namespace DedupAgent::Worker;
namespace Req = DedupAgent::Worker::RequestCmd;
namespace ex = orvik::exception;

namespace {

// Two connected ends; `near` is framed by a wrapper, `far` is read and written byte by byte.
struct SocketPair {
    SocketPair() { boost::asio::local::connect_pair(near, far); }

    std::string readFar(size_t size)
    {
        std::string bytes(size, '\0');
        boost::asio::read(far, boost::asio::buffer(bytes));
        return bytes;
    }
    void writeFar(const std::string& bytes) { boost::asio::write(far, boost::asio::buffer(bytes)); }
    // Whether the far end sees the connection closed.
    bool farSeesEnd()
    {
        char byte = 0;
        boost::system::error_code error;
        far.read_some(boost::asio::buffer(&byte, 1), error);
        return error == boost::asio::error::eof;
    }

    boost::asio::io_context io;
    ASIO_SOCKET near{io};
    ASIO_SOCKET far{io};
};

std::string prefix(uint32_t length)
{
    return std::string(reinterpret_cast<const char*>(&length), 4);
}

std::string framed(const std::string& text)
{
    return prefix(static_cast<uint32_t>(text.size())) + text;
}

const std::string kPreamble = "22 serialization::archive 19 ";

int signalsSeen = 0;
void countSignal(int)
{
    ++signalsSeen;
}

} // namespace

TEST(WorkerMessageWrapperTest, MessageIsHeaderThenRecordEachBehindItsLength)
{
    SocketPair pair;
    MessageWrapper wrapper(pair.near);
    Header header;
    header.cmd = CMD_CHECKPOINT;
    Req::CheckPoint checkpoint;
    checkpoint.rootPath = "/r p";
    wrapper.serialize(header, checkpoint);
    wrapper.serialize(header, Req::GetStatistic());

    const std::string headerText = kPreamble + "0 0 9 0 0";
    const std::string first = framed(headerText) + framed(kPreamble + "0 0 4 /r p");
    const std::string second = framed(headerText) + framed(kPreamble + "0 0");
    EXPECT_EQ(pair.readFar(first.size() + second.size()), first + second);

    char slot[4];
    MessageWrapper::serialize_size_hdr(MessageWrapper::HeaderLen, 300, slot);
    EXPECT_EQ(std::string(slot, 4), std::string("\x2c\x01\x00\x00", 4));
    EXPECT_EQ(MessageWrapper::deserializeLen(slot, MessageWrapper::HeaderLen), 300u);
}

TEST(WorkerMessageWrapperTest, ReceivesObjectsAndIgnoresTrailingBytesInsideALength)
{
    SocketPair pair;
    MessageWrapper wrapper(pair.near);
    pair.writeFar(framed(kPreamble + "0 0 5 0 0 trailing words") + framed(kPreamble + "0 0 3 abc"));

    Header header;
    wrapper.deserialize(header, 0);
    EXPECT_EQ(header.cmd, CMD_WRITE_SHM);
    Req::CheckPoint checkpoint;
    wrapper.deserialize(checkpoint, 0);
    EXPECT_EQ(checkpoint.rootPath, "abc");

    // A prefix already taken by the caller.
    pair.writeFar(kPreamble + "0 0 1");
    Req::CloseWorkerStream close;
    wrapper.deserialize(close, static_cast<uint32_t>(kPreamble.size() + 5));
    EXPECT_TRUE(close.is_suspended);
}

TEST(WorkerMessageWrapperTest, ReceiveFailures)
{
    {
        SocketPair pair;
        MessageWrapper wrapper(pair.near);
        pair.writeFar(prefix(0) + framed("not an archive") + framed(kPreamble + "0 0 7 0 0"));
        Header header;
        palisor::testing::expectError<ex::InvalidArgument>([&] { wrapper.deserialize(header, 0); },
                                                           "failed to deserialize data [0]");
        palisor::testing::expectError<ex::InvalidArgument>([&] { wrapper.deserialize(header, 0); },
                                                           "failed to deserialize data [14]");
        // Both failed objects were consumed: the socket is at the next one.
        wrapper.deserialize(header, 0);
        EXPECT_EQ(header.cmd, CMD_CLOSE);
    }
    {
        // The peer goes away inside an object.
        SocketPair pair;
        MessageWrapper wrapper(pair.near);
        pair.writeFar(prefix(40) + "22 serial");
        pair.far.close();
        Header header;
        EXPECT_THROW(wrapper.deserialize(header, 0), ex::Disconnect);
    }
    {
        // A length above the cap drops the connection before anything is sized for it.
        SocketPair pair;
        MessageWrapper wrapper(pair.near);
        pair.writeFar(prefix(MessageWrapper::MaxLen + 1));
        Header header;
        palisor::testing::expectError<ex::DedupEngine::DedupException>(
            [&] { wrapper.deserialize(header, 0); }, "message length [67108865] above the limit [67108864]");
        EXPECT_FALSE(pair.near.is_open());
        EXPECT_TRUE(pair.farSeesEnd());
    }
}

TEST(WorkerMessageWrapperTest, SendFailuresLeaveTheNextMessageWhole)
{
    SocketPair pair;
    MessageWrapper wrapper(pair.near);
    ::shutdown(pair.near.native_handle(), SHUT_WR);
    Header header;
    header.cmd = CMD_OPEN;
    EXPECT_THROW(wrapper.serialize(header, Req::GetStatistic()), ex::Disconnect);

    // A fresh connection on the same wrapper's buffers carries only the next message.
    SocketPair other;
    MessageWrapper second(other.near);
    second.serialize(header, Req::GetStatistic());
    const std::string expected = framed(kPreamble + "0 0 4 0 0") + framed(kPreamble + "0 0");
    EXPECT_EQ(other.readFar(expected.size()), expected);
}

// A record that carries a key goes out as any other; sent with serializeSecret it leaves no byte of
// the key in the sender's memory, while the plain form keeps its text (which the search finds).
TEST(WorkerMessageWrapperTest, SecretRecordLeavesNoCopyOnceSent)
{
    std::random_device random;
    for (const bool secret : {false, true}) {
        SCOPED_TRACE(secret ? "secret" : "plain");
        SocketPair pair;
        MessageWrapper wrapper(pair.near);
        Header header;
        header.cmd = CMD_OPEN_WORKER_STREAM;
        Req::OpenWorkerStream request;
        request.rootPath = "/repo";
        request.cryptoKey.resize(32);
        for (char& byte : request.cryptoKey) {
            byte = static_cast<char>(random());
        }
        const palisor::testing::MaskedNeedle needle(request.cryptoKey);
        if (secret) {
            wrapper.serializeSecret(header, request);
        } else {
            wrapper.serialize(header, request);
        }
        ::explicit_bzero(request.cryptoKey.data(), request.cryptoKey.size());

        std::string sent = pair.readFar(pair.far.available());
        EXPECT_TRUE(needle.in(sent));
        ::explicit_bzero(sent.data(), sent.size());
        EXPECT_EQ(needle.inOwnMemory(), !secret);
    }
}

// Signals without restart land inside a large blocking send: no byte is lost or doubled.
TEST(WorkerMessageWrapperTest, InterruptedSendResumes)
{
    struct sigaction action {};
    action.sa_handler = countSignal;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    signalsSeen = 0;

    SocketPair pair;
    MessageWrapper sender(pair.near);
    Req::CheckPoint big;
    big.rootPath.assign(8 << 20, 'x');
    for (size_t i = 0; i < big.rootPath.size(); i += 4093) {
        big.rootPath[i] = static_cast<char>('a' + i % 26);
    }

    const pthread_t senderThread = ::pthread_self();
    std::atomic<bool> received{false};
    Req::CheckPoint got;
    std::thread reader([&] {
        MessageWrapper receiver(pair.far);
        Header header;
        for (int i = 0; i < 20; ++i) {
            ::pthread_kill(senderThread, SIGUSR1);
            ::usleep(2000);
        }
        receiver.deserialize(header, 0);
        receiver.deserialize(got, 0);
        received = true;
    });
    Header header;
    header.cmd = CMD_CHECKPOINT;
    sender.serialize(header, big);
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(received);
    EXPECT_GT(signalsSeen, 0);
    EXPECT_TRUE(got.rootPath == big.rootPath);
}

// The worker's non-blocking reads, driven on this thread.
class WorkerAsyncReadTest : public ::testing::Test {
protected:
    WorkerAsyncReadTest() : wrapper(pair.near) {}

    void runReady()
    {
        pair.io.restart();
        pair.io.poll();
    }

    // Starts a raw-payload read into `pieces`; the outcome lands in `result`.
    void readPayload(int32_t splitSize)
    {
        wrapper.asyncSplitListRead(pieces, splitSize, [this](const boost::system::error_code& e) {
            ++calls;
            result = e;
        });
    }

    SocketPair pair;
    MessageWrapper wrapper;
    rawdata_ptr_list pieces;
    int calls = 0;
    std::optional<boost::system::error_code> result;
};

TEST_F(WorkerAsyncReadTest, ObjectArrivesInPieces)
{
    Header header;
    wrapper.asyncDeserialize(header, [this](const boost::system::error_code& e) {
        ++calls;
        result = e;
    });
    const std::string message = framed(kPreamble + "0 0 6 0 0");
    pair.writeFar(message.substr(0, 1));
    runReady();
    pair.writeFar(message.substr(1, 3));
    runReady();
    EXPECT_EQ(calls, 0);
    pair.writeFar(message.substr(4));
    runReady();
    ASSERT_EQ(calls, 1);
    EXPECT_FALSE(*result);
    EXPECT_EQ(header.cmd, CMD_WRITE_CLONE);
}

TEST_F(WorkerAsyncReadTest, ObjectFailures)
{
    Header header;
    const auto readHeader = [&] {
        result.reset();
        wrapper.asyncDeserialize(header, [this](const boost::system::error_code& e) { result = e; });
    };
    // A length of 0 reads nothing more and fails to decode.
    readHeader();
    pair.writeFar(prefix(0));
    runReady();
    EXPECT_EQ(result, boost::asio::error::invalid_argument);

    // A length above the cap is refused and the connection dropped at once.
    readHeader();
    pair.writeFar(prefix(MessageWrapper::MaxLen + 1));
    runReady();
    EXPECT_EQ(result, boost::asio::error::invalid_argument);
    EXPECT_FALSE(pair.near.is_open());
    EXPECT_TRUE(pair.farSeesEnd());
}

TEST_F(WorkerAsyncReadTest, RawPayloadInPieces)
{
    pieces.push_back(std::make_unique<char[]>(4));
    readPayload(4);
    pair.writeFar(prefix(12) + "aaaabbbbcccc");
    runReady();
    ASSERT_EQ(calls, 1);
    EXPECT_FALSE(*result);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(std::string(pieces[1].get(), 4), "aaaa");
    EXPECT_EQ(std::string(pieces[3].get(), 4), "cccc");

    // A total of 0 delivers nothing at once and leaves the next message unread.
    pieces.clear();
    calls = 0;
    readPayload(4);
    pair.writeFar(prefix(0) + framed(kPreamble + "0 0 7 0 0"));
    runReady();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(*result);
    EXPECT_TRUE(pieces.empty());
    Header header;
    wrapper.asyncDeserialize(header, [](const boost::system::error_code&) {});
    runReady();
    EXPECT_EQ(header.cmd, CMD_CLOSE);
}

TEST_F(WorkerAsyncReadTest, RawPayloadRefusals)
{
    struct Case {
        int32_t splitSize;
        uint32_t total;
    };
    for (const Case& c : {Case{4096, 5000}, Case{0, 4096}, Case{-1, 4096}}) {
        SocketPair fresh;
        MessageWrapper reader(fresh.near);
        std::optional<boost::system::error_code> outcome;
        reader.asyncSplitListRead(pieces, c.splitSize, [&](const boost::system::error_code& e) { outcome = e; });
        fresh.writeFar(prefix(c.total));
        fresh.io.poll();
        EXPECT_EQ(outcome, boost::asio::error::invalid_argument) << c.splitSize << " " << c.total;
        EXPECT_TRUE(pieces.empty());
    }

    // The peer goes away inside the second piece: the first stays delivered.
    readPayload(4);
    pair.writeFar(prefix(12) + "aaaabb");
    pair.far.close();
    runReady();
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(*result, boost::asio::error::eof);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(std::string(pieces[0].get(), 4), "aaaa");
}
