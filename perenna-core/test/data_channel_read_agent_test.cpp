// Starts threads: the loopback server's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "orvik/data_channel/data_channel_read_agent.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "support/data_channel_log.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

using core_test::conversation;
using core_test::MiB;
using core_test::patterned;
using orvik::AuthInfo;
using orvik::DataChannelReadAgent;
using Target = DataChannelReadAgent::DataChannelReadTarget;
using ReadResponse = palisor::testing::LoopbackDataChannel::ReadResponse;
using Lines = std::vector<std::string>;
namespace DataChannel = orvik::Grpc::DataChannel;

ReadResponse piece(uint64_t offset, uint64_t length, const std::string& data)
{
    ReadResponse response;
    response.set_response_type(DataChannel::DataChannelReadStream::READ_RESPONSE);
    response.set_offset(offset);
    response.set_length(length);
    response.set_data(data);
    return response;
}

class DataChannelReadAgentTest : public ::testing::Test {
protected:
    palisor::testing::LoopbackBackupServer server;
    palisor::testing::LoopbackDataChannel& channel = server.dataChannel();
    AuthInfo auth = core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port());
    DataChannelReadAgent agent{auth, nullptr, nullptr};
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    palisor::testing::TempDir dir;
};

TEST_F(DataChannelReadAgentTest, ReadsRangesOfTheOpenFileUpToItsEnd)
{
    const std::string bytes = patterned(6);
    channel.putFile("bucket/6", bytes);
    channel.setReadPieceSizes({1, 2, 3});
    EXPECT_EQ(agent.open(Target("bucket/6", DataChannel::Bucket)), 6u);
    EXPECT_EQ(agent.read(0, 6), bytes) << "three answers of 1, 2 and 3 bytes";
    EXPECT_EQ(agent.read(5, 1), bytes.substr(5));

    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { agent.read(5, 2); }),
              "offset [5], length [2] over file tail, file size [6]");
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { agent.read(UINT64_MAX, 2); }),
              "offset [18446744073709551615], length [2] over file tail, file size [6]");
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { agent.read(0, 0); }),
              "read length cannot be 0");
    EXPECT_EQ(conversation(channel),
              (Lines{"s1 META_REQUEST 1 bucket/6", "s1 READ_REQUEST 0+6", "s1 READ_REQUEST 5+1"}));
    EXPECT_TRUE(agent.isOpened());
    EXPECT_EQ(agent.getPath(), orvik::Path("bucket/6"));
}

TEST_F(DataChannelReadAgentTest, EveryWrongAnswerIsRefusedAndDropsTheStream)
{
    const std::string bytes = patterned(6);
    channel.putFile("comp/6", bytes);
    struct Case {
        std::vector<ReadResponse> answer;
        const char* reason;
    };
    const std::vector<Case> cases{
        {{piece(0, 1, bytes.substr(0, 1)), piece(2, 4, bytes.substr(2))},
         "DataChannelRead offset [2] not match the curent offset [1]"},
        {{piece(0, 0, "")}, "DataChannelRead response length 0"},
        {{piece(0, 6, bytes.substr(0, 3))}, "DataChannelRead response data size [3] not match its length [6]"},
        {{piece(0, 4, bytes.substr(0, 4)), piece(4, 4, bytes.substr(2, 4))},
         "DataChannelRead response offset [4] length [4] over the requested end [6]"},
    };
    for (const Case& c : cases) {
        agent.open(Target("comp/6", DataChannel::Composition));
        channel.scriptReadAnswer(c.answer);
        EXPECT_EQ(core_test::reasonOf<orvik::exception::DataCorrupt>([&] { agent.read(0, 6); }), c.reason);
        EXPECT_TRUE(agent.isDisconnect());
        EXPECT_TRUE(agent.isOpened()) << "the target stays until the next open";
        EXPECT_EQ(core_test::reasonOf<orvik::exception::ServiceUnavailable>([&] { agent.read(0, 6); }),
                  "DataChannelReadAgent is already closed");
    }
    // Each open after a drop made a new stream; the last one still reads correctly.
    agent.open(Target("comp/6", DataChannel::Composition));
    EXPECT_EQ(agent.read(0, 6), bytes);
    EXPECT_EQ(channel.streams().size(), cases.size() + 1);
}

TEST_F(DataChannelReadAgentTest, TargetsOpenAndCloseOnOneStream)
{
    channel.putFile("a", "aaa");
    channel.putFile("b", "bbbb");
    agent.open(Target("a", DataChannel::Bucket));
    EXPECT_EQ(agent.open(Target("b", DataChannel::TemporaryDeltaFile)), 4u) << "replaces the first without a close";
    agent.readFinish();
    EXPECT_FALSE(agent.isOpened());
    EXPECT_EQ(conversation(channel), (Lines{"s1 META_REQUEST 1 a", "s1 META_REQUEST 3 b", "s1 CLOSE_FILE_REQUEST"}));

    EXPECT_EQ(
        core_test::reasonOf<orvik::exception::InvalidArgument>([&] { agent.open(Target("a", DataChannel::Default)); }),
        "file type not support");
    EXPECT_EQ(
        core_test::reasonOf<orvik::exception::InvalidArgument>([&] { agent.open(Target("", DataChannel::Bucket)); }),
        "filePath empty");
    EXPECT_THROW(agent.open(Target("missing", DataChannel::Bucket)), orvik::exception::server::GrpcNotFound);
    EXPECT_TRUE(agent.isDisconnect());
}

TEST_F(DataChannelReadAgentTest, AStreamTheServerEndsWithOkHasNoAnswerToUse)
{
    channel.putFile("a", "aaa");
    agent.open(Target("a", DataChannel::Bucket));
    channel.endStreamAtMessage(1, grpc::Status::OK);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::ServiceUnavailable>([&] { agent.read(0, 3); }),
              "DataChannelReadAgent is already closed");
    // A close without a stream keeps the target.
    agent.readFinish();
    EXPECT_TRUE(agent.isOpened());
    EXPECT_TRUE(agent.isDisconnect());

    channel.endStreamAtMessage(1, grpc::Status::OK);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::ServiceUnavailable>(
                  [&] { agent.open(Target("a", DataChannel::Bucket)); }),
              "DataChannelReadAgent is already closed");
    EXPECT_EQ(conversation(channel), (Lines{"s1 META_REQUEST 1 a", "s1 READ_REQUEST 0+3", "s2 META_REQUEST 1 a"}));
}

TEST_F(DataChannelReadAgentTest, DownloadsCopyWholeFilesIntoNewPrivateFiles)
{
    const std::string bytes = patterned(5 * MiB + 3);
    channel.putFile("bucket/big", bytes);
    channel.putFile("bucket/empty", "");
    EXPECT_EQ(agent.download(Target("bucket/big", DataChannel::Bucket), dir / "big"), bytes.size());
    EXPECT_EQ(palisor::testing::readFile(dir / "big"), bytes);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "big").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    EXPECT_EQ(agent.download(Target("bucket/empty", DataChannel::Bucket), dir / "empty"), 0u);
    EXPECT_EQ(palisor::testing::readFile(dir / "empty"), "");
    EXPECT_EQ(conversation(channel),
              (Lines{"s1 META_REQUEST 1 bucket/big", "s1 READ_REQUEST 0+5242883", "s1 CLOSE_FILE_REQUEST",
                     "s1 META_REQUEST 1 bucket/empty", "s1 CLOSE_FILE_REQUEST"}));

    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>(
                  [&] { agent.download(Target("bucket/big", DataChannel::Bucket), dir / "big"); }),
              "local file already exist, use fd to open");
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>(
                  [&] { agent.download(Target("bucket/big", DataChannel::Bucket), ""); }),
              "localPath empty");
    EXPECT_EQ(conversation(channel).size(), 5u) << "refused before any request";
}

TEST_F(DataChannelReadAgentTest, ADownloadRetriedAfterALostStreamStartsItsFileAfresh)
{
    const std::string bytes = patterned(5 * MiB);
    channel.putFile("bucket/big", bytes);
    channel.setReadPieceSizes({MiB});
    // META, its answer, READ and two pieces pass, then the stream fails.
    channel.endStreamAtMessage(6, grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting"));
    EXPECT_EQ(agent.download(Target("bucket/big", DataChannel::Bucket), dir / "big"), bytes.size());
    EXPECT_EQ(palisor::testing::readFile(dir / "big"), bytes);
    EXPECT_EQ(channel.streams().size(), 2u);
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{1000000}));
}

} // namespace
