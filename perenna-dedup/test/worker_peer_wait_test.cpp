// The service's waits on its worker: a client over a Unix socket pair, the worker's end played on a thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/full_listener.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"
#include "zelmdedup-engine/worker/message_wrapper.h"
#include "zelmdedup-engine/worker/records.h"

using namespace DedupAgent::Worker;
using palisor::testing::FullListener;
namespace Req = DedupAgent::Worker::RequestCmd;
namespace Resp = DedupAgent::Worker::ResponseCmd;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr milliseconds kLimit{300};
// How long a silent worker stays silent when the client does not end its wait itself.
constexpr std::chrono::seconds kSilenceGuard{5};

// A client connected to a listener in a scratch directory, and the listener's end of the connection.
struct Connected {
    Connected() : acceptor(io, {dir / "w.sock"})
    {
        client.connect(dir / "w.sock");
        acceptor.accept(worker);
    }

    palisor::testing::TempDir dir;
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::acceptor acceptor;
    Client client;
    ASIO_SOCKET worker{io};
};

// A limit that runs out `span` after it is made.
WaitLimit runsOutIn(milliseconds span)
{
    const auto deadline = steady_clock::now() + span;
    return [deadline] {
        return std::max<int64_t>(std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count(), 0);
    };
}

// The limit of a service that runs: none, asked again every second.
int64_t noLimit()
{
    return WaitLimitNone;
}

Req::CheckPoint bigCheckpoint()
{
    Req::CheckPoint big;
    big.rootPath.assign(4 << 20, 'x');
    for (size_t i = 0; i < big.rootPath.size(); i += 4093) {
        big.rootPath[i] = static_cast<char>('a' + i % 26);
    }
    return big;
}

// The bytes of one message, header and record, as either end sends it.
template <class Record> std::string messageBytes(int cmd, const Record& record)
{
    Header header;
    header.cmd = cmd;
    std::vector<boost::asio::const_buffer> buffers;
    std::array<std::array<char, MessageWrapper::HeaderLen>, 2> lengths{};
    std::array<std::string, 2> texts;
    MessageWrapper::serialize_into_buffer(header, MessageWrapper::HeaderLen, lengths[0].data(), texts[0], buffers);
    MessageWrapper::serialize_into_buffer(record, MessageWrapper::HeaderLen, lengths[1].data(), texts[1], buffers);
    std::string bytes;
    for (const boost::asio::const_buffer& buffer : buffers) {
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    return bytes;
}

std::string notifyMessage()
{
    Resp::Notify notify;
    notify.err = "a stage failed";
    return messageBytes(CMD_NOTIFY, notify);
}

std::string answerHeaderAndHalfItsRecord()
{
    const std::string bytes = messageBytes(CMD_CHECKPOINT, Resp::CheckPoint());
    const size_t recordAt = MessageWrapper::HeaderLen + MessageWrapper::deserializeLen(bytes.data(), 4);
    return bytes.substr(0, recordAt + (bytes.size() - recordAt) / 2);
}

// What arrives within kSilenceGuard, `size` bytes at most.
std::string readUpTo(ASIO_SOCKET& worker, size_t size)
{
    std::string got;
    std::vector<char> piece(1 << 16);
    const auto deadline = steady_clock::now() + kSilenceGuard;
    while (got.size() < size) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
        pollfd readable{worker.native_handle(), POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        const ssize_t count =
            ::recv(worker.native_handle(), piece.data(), std::min(piece.size(), size - got.size()), 0);
        if (count <= 0) {
            break;
        }
        got.append(piece.data(), static_cast<size_t>(count));
    }
    return got;
}

void awaitCheckpointAnswer(Client& client)
{
    Resp::CheckPoint answer;
    Resp::Notify notify;
    int64_t budget = Client::NoLimit;
    client.recvResponse(CMD_CHECKPOINT, answer, notify, budget);
}

} // namespace

// Each wait on the worker, a write's for room and a read's for every byte of an answer, goes on while the worker is
// slow and ends at the limit when it does nothing more.
TEST(WorkerPeerWait, WaitsLastUntilThePeerGoesOnOrTheLimitRunsOut)
{
    const Req::CheckPoint big = bigCheckpoint();
    struct Case {
        const char* name;
        bool limited;
        // What the worker does; `callEnded` is ready once the client's call returned.
        std::function<void(ASIO_SOCKET& worker, const std::shared_future<void>& callEnded)> worker;
        std::function<void(Client& client)> call;
        // The end of the Timeout's message; empty when the call completes.
        std::string timeout;
    };
    const auto silentAfter = [](const std::string& bytes) {
        return [bytes](ASIO_SOCKET& worker, const std::shared_future<void>& callEnded) {
            boost::asio::write(worker, boost::asio::buffer(bytes));
            callEnded.wait_for(kSilenceGuard);
        };
    };
    const auto sendBig = [&big](Client& client) { client.sendAsync(CMD_CHECKPOINT, big); };
    const Case cases[] = {
        {"a worker that lags and then reads", false,
         [&big](ASIO_SOCKET& worker, const std::shared_future<void>&) {
             const std::string expected = messageBytes(CMD_CHECKPOINT, big);
             std::this_thread::sleep_for(kLimit);
             const std::string got = readUpTo(worker, expected.size());
             EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
         },
         sendBig, ""},
        {"a worker that never reads", true,
         [](ASIO_SOCKET&, const std::shared_future<void>& callEnded) { callEnded.wait_for(kSilenceGuard); }, sendBig,
         "took no more within the limit"},
        {"a notify, then silence", true, silentAfter(notifyMessage()), awaitCheckpointAnswer,
         "sent no more within the limit"},
        {"half an answer, then silence", true, silentAfter(answerHeaderAndHalfItsRecord()), awaitCheckpointAnswer,
         "sent no more within the limit"},
        {"half a length, then silence", true, silentAfter(std::string("\x10\x00", 2)), awaitCheckpointAnswer,
         "sent no more within the limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connected connected;
        std::promise<void> ended;
        const std::shared_future<void> callEnded = ended.get_future().share();
        std::thread worker([&] {
            c.worker(connected.worker, callEnded);
            // A client still waiting sees the connection end.
            ::shutdown(connected.worker.native_handle(), SHUT_RDWR);
        });
        connected.client.limitWaits(c.limited ? runsOutIn(kLimit) : WaitLimit(&noLimit));
        const auto began = steady_clock::now();
        if (c.timeout.empty()) {
            EXPECT_NO_THROW(c.call(connected.client));
        } else {
            const std::string message =
                palisor::testing::messageOf<orvik::exception::Timeout>([&] { c.call(connected.client); });
            EXPECT_TRUE(message.ends_with(c.timeout)) << message;
            const auto took = steady_clock::now() - began;
            EXPECT_GE(took, kLimit - milliseconds(20));
            EXPECT_LT(took, kLimit + std::chrono::seconds(2));
        }
        ended.set_value();
        worker.join();
    }
}

// A connect waits for room in the listener's queue while the limit allows: a listener that takes a connection lets it
// go on, one that takes none ends it at the limit; without a listener it fails at once, with the class the start-up
// tells a worker on its way out by.
TEST(WorkerPeerWait, AConnectWaitsForRoomInTheListenersQueueWithinTheLimit)
{
    struct Case {
        const char* name;
        // Sets up the socket file and its listener, if any; what it returns runs on a thread of its own meanwhile, and
        // holds the listener until the row ends.
        std::function<std::function<void()>(const std::string& path)> listener;
        // The class of the connect's failure; none when it connects.
        std::function<void(const std::function<void()>& connect)> expect;
    };
    const auto connects = [](const std::function<void()>& connect) { EXPECT_NO_THROW(connect()); };
    const Case cases[] = {
        {"a full queue whose listener takes one late",
         [](const std::string& path) {
             auto listener = std::make_shared<FullListener>(path);
             return [listener] {
                 std::this_thread::sleep_for(kLimit / 2);
                 listener->accept();
             };
         },
         connects},
        {"a full queue",
         [](const std::string& path) {
             auto listener = std::make_shared<FullListener>(path);
             return [listener] {};
         },
         [](const std::function<void()>& connect) {
             const auto began = steady_clock::now();
             const std::string message = palisor::testing::messageOf<orvik::exception::Timeout>(connect);
             EXPECT_TRUE(message.ends_with("took no connection within the limit")) << message;
             const auto took = steady_clock::now() - began;
             EXPECT_GE(took, kLimit - milliseconds(20));
             EXPECT_LT(took, kLimit + std::chrono::seconds(2));
         }},
        {"a socket file nothing listens at",
         [](const std::string& path) {
             auto io = std::make_shared<boost::asio::io_context>();
             auto bound = std::make_shared<ASIO_SOCKET>(*io);
             bound->open();
             bound->bind({path});
             return [io, bound] {};
         },
         [](const std::function<void()>& connect) {
             EXPECT_THROW(connect(), orvik::exception::DedupEngine::FailedConnect);
         }},
        {"no socket file", [](const std::string&) { return [] {}; },
         [](const std::function<void()>& connect) { EXPECT_THROW(connect(), orvik::exception::Disconnect); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const palisor::testing::TempDir dir;
        const std::string path = dir / "w.sock";
        const std::function<void()> meanwhile = c.listener(path);
        std::thread listener(meanwhile);
        Client client;
        client.limitWaits(runsOutIn(kLimit));
        c.expect([&] { client.connect(path); });
        listener.join();
    }
}
