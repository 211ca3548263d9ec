#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <string>
#include <vector>

#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/message_wrapper.h"
#include "zelmdedup-engine/worker/records.h"

using namespace DedupAgent::Worker;
namespace ex = orvik::exception;

namespace {

struct Pair {
    Pair() { boost::asio::local::connect_pair(near, far); }

    boost::asio::io_context io;
    ASIO_SOCKET near{io};
    ASIO_SOCKET far{io};
};

TEST(WorkerFraming, HeaderTextRoundTripsBehindALittleEndianLength)
{
    Pair pair;
    MessageWrapper sender(pair.near);
    Header header;
    header.cmd = CMD_OPEN_WORKER_STREAM;
    sender.serialize(header, ResponseCmd::CheckConnectionAccept());

    std::array<unsigned char, 4> length{};
    MessageWrapper::sync_read(pair.far, boost::asio::buffer(length));
    const std::string text = "22 serialization::archive 19 0 0 2 0 0";
    EXPECT_EQ(length, (std::array<unsigned char, 4>{static_cast<unsigned char>(text.size()), 0, 0, 0}));
    std::vector<char> bytes(text.size());
    MessageWrapper::sync_read(pair.far, boost::asio::buffer(bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);

    Header back;
    back.cmd = -1;
    back.isReq = true;
    back.lenRawPayLoad = 9;
    ASSERT_TRUE(MessageWrapper::deserialize_data(bytes, back));
    EXPECT_EQ(back.cmd, 2);
    EXPECT_FALSE(back.isReq);
    EXPECT_EQ(back.lenRawPayLoad, 0);

    // A record without fields still travels as a non-empty text.
    MessageWrapper::sync_read(pair.far, boost::asio::buffer(length));
    EXPECT_GT(length[0], 0);
}

TEST(WorkerFraming, EmptyGatherListWritesNothing)
{
    Pair pair;
    std::vector<boost::asio::const_buffer> none;
    EXPECT_NO_THROW(MessageWrapper::sync_write(pair.near, none));
    EXPECT_EQ(pair.far.available(), 0u);
}

TEST(WorkerFraming, PeerClosingInsideAFrameIsADisconnect)
{
    Pair pair;
    const std::string part("\x10\x00", 2);
    boost::asio::write(pair.far, boost::asio::buffer(part));
    ::shutdown(pair.far.native_handle(), SHUT_WR);
    std::array<char, 4> length{};
    EXPECT_THROW(MessageWrapper::sync_read(pair.near, boost::asio::buffer(length)), ex::Disconnect);
}

} // namespace
