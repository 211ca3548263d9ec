// Starts threads: the loopback server's.
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_channel/no_progress_timeout.h"
#include "orvik/data_channel/data_channel_agent.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/transfer_agent/rate_limiter.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "service.grpc.pb.h"
#include "support/data_channel_log.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

using core_test::conversation;
using core_test::MiB;
using core_test::patterned;
using orvik::AuthInfo;
using orvik::DataChannelAgent;
using Lines = std::vector<std::string>;
namespace DataChannel = orvik::Grpc::DataChannel;

class DataChannelAgentTest : public ::testing::Test {
protected:
    DataChannelAgent makeAgent(const std::shared_ptr<orvik::RateLimiter>& limiter = nullptr)
    {
        return DataChannelAgent(auth, limiter, nullptr, std::nullopt);
    }

    palisor::testing::LoopbackBackupServer server;
    palisor::testing::LoopbackDataChannel& channel = server.dataChannel();
    AuthInfo auth = core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port());
};

class DataChannelAgentRetryTest : public DataChannelAgentTest {
protected:
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
};

// Benchmark mode: the same uploads succeed, their bytes are counted, and nothing of them is kept.
TEST_F(DataChannelAgentTest, BenchmarkModeCountsAndDropsUploads)
{
    server.enterBenchmarkMode();
    {
        DataChannelAgent agent = makeAgent();
        for (const size_t size : {size_t{0}, 2 * MiB + 1, size_t{4096}}) {
            const std::string path = "bucket/" + std::to_string(size);
            const std::string bytes = patterned(size, static_cast<uint32_t>(size));
            agent.atomicWriteFile(path, DataChannel::Bucket, bytes.data(), bytes.size());
            EXPECT_FALSE(channel.file(path).has_value());
        }
    }
    EXPECT_EQ(channel.discardedBytes(), 2 * MiB + 1 + 4096);
    EXPECT_TRUE(channel.requests().empty());
    EXPECT_TRUE(channel.streams().empty());
    EXPECT_TRUE(server.calls().empty());
}

// The server refuses the same upload requests whether it keeps or drops their data; benchmark mode
// reads a request's fields from its wire bytes, past fields it does not know.
TEST_F(DataChannelAgentTest, BothModesRefuseTheSameUploadRequests)
{
    using Upload = DataChannel::DataChannelStream;
    const auto piece = [](uint64_t offset, uint64_t length, const std::string& data) {
        Upload::Request request;
        request.set_request_type(Upload::WRITE_REQUEST);
        request.set_offset(offset);
        request.set_length(length);
        request.set_data(data);
        return request;
    };
    const auto open = [](const std::string& path) {
        Upload::Request request;
        request.set_request_type(Upload::META_REQUEST);
        request.set_file_path(path);
        return request;
    };
    Upload::Request close;
    close.set_request_type(Upload::CLOSE_FILE_REQUEST);
    Upload::Request withUnknownField = piece(3, 4, "abcd");
    withUnknownField.GetReflection()->MutableUnknownFields(&withUnknownField)->AddLengthDelimited(15, "later");
    struct Case {
        const char* name;
        std::vector<Upload::Request> requests;
        grpc::StatusCode code;
        size_t closeAnswers;
        uint64_t bytes;
    };
    const Upload::Request far = piece(uint64_t{1} << 40, 3, "xyz");
    const std::vector<Case> cases{
        {"a whole file", {open("bucket/raw"), piece(0, 3, "xyz"), withUnknownField, close}, grpc::StatusCode::OK, 1, 7},
        {"a piece without an open file", {piece(0, 3, "xyz")}, grpc::StatusCode::FAILED_PRECONDITION, 0, 0},
        {"a wrong length", {open("bucket/long"), piece(0, 5, "xyz")}, grpc::StatusCode::INVALID_ARGUMENT, 0, 0},
        {"a piece past the size cap", {open("bucket/far"), far}, grpc::StatusCode::INVALID_ARGUMENT, 0, 0},
    };
    for (const bool benchmark : {false, true}) {
        palisor::testing::LoopbackBackupServer own;
        if (benchmark) {
            own.enterBenchmarkMode();
        }
        const auto stub = DataChannel::DataChannel::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(own.port()), grpc::InsecureChannelCredentials()));
        uint64_t expectedBytes = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (benchmark ? " (benchmark)" : ""));
            grpc::ClientContext context;
            const auto stream = stub->UploadData(&context);
            for (const Upload::Request& request : c.requests) {
                stream->Write(request);
            }
            stream->WritesDone();
            size_t closeAnswers = 0;
            for (Upload::Response answer; stream->Read(&answer);) {
                EXPECT_EQ(answer.response_type(), Upload::CLOSE_FILE_RESPONSE);
                ++closeAnswers;
            }
            EXPECT_EQ(stream->Finish().error_code(), c.code);
            EXPECT_EQ(closeAnswers, c.closeAnswers);
            expectedBytes += c.bytes;
        }
        if (benchmark) {
            EXPECT_EQ(own.dataChannel().discardedBytes(), expectedBytes);
            EXPECT_FALSE(own.dataChannel().file("bucket/raw").has_value());
        } else {
            EXPECT_EQ(own.dataChannel().file("bucket/raw"), std::string("xyzabcd"));
        }
    }
}

TEST_F(DataChannelAgentTest, UploadsArriveByteExactInPiecesOfAtMostTwoMebibytes)
{
    struct Case {
        size_t size;
        Lines writes;
    };
    const std::vector<Case> cases{
        {0, {}},
        {2 * MiB, {"s1 WRITE_REQUEST 0+2097152"}},
        {2 * MiB + 1, {"s1 WRITE_REQUEST 0+2097152", "s1 WRITE_REQUEST 2097152+1"}},
    };
    {
        DataChannelAgent agent = makeAgent();
        Lines expected;
        for (const Case& c : cases) {
            const std::string path = "bucket/" + std::to_string(c.size);
            const std::string bytes = patterned(c.size, static_cast<uint32_t>(c.size));
            agent.atomicWriteFile(path, DataChannel::Bucket, bytes.data(), bytes.size());
            EXPECT_EQ(channel.file(path), bytes) << c.size;
            expected.push_back("s1 META_REQUEST 1 " + path);
            expected.insert(expected.end(), c.writes.begin(), c.writes.end());
            expected.push_back("s1 CLOSE_FILE_REQUEST");
        }
        // Three files one after the other on one stream, nothing answered but the closes.
        EXPECT_EQ(conversation(channel), expected);
        EXPECT_EQ(channel.streams().size(), 1u);
    }
    EXPECT_EQ(conversation(channel).back(), "s1 DISCONNECT");
}

TEST_F(DataChannelAgentTest, HandDrivenWritesLandAtTheirOffsets)
{
    const std::string bytes = patterned(5 * MiB);
    DataChannelAgent agent = makeAgent();
    agent.open("comp/5", DataChannel::Composition);
    agent.pwrite(bytes.data(), bytes.size(), 100);
    agent.pwrite(nullptr, 0, 7); // nothing to send
    agent.pwrite(std::string("head"), 0);
    agent.pwrite(std::string(), 3); // an empty piece is still a request
    agent.writeFinish();

    EXPECT_EQ(conversation(channel), (Lines{"s1 META_REQUEST 2 comp/5", "s1 WRITE_REQUEST 100+2097152",
                                            "s1 WRITE_REQUEST 2097252+2097152", "s1 WRITE_REQUEST 4194404+1048576",
                                            "s1 WRITE_REQUEST 0+4", "s1 WRITE_REQUEST 3+0", "s1 CLOSE_FILE_REQUEST"}));
    std::string expected = std::string(100, '\0') + bytes;
    expected.replace(0, 4, "head");
    EXPECT_EQ(channel.file("comp/5"), expected);

    agent.pwrite(std::string(DataChannelAgent::WriteRequestChunkSize, 'x'), 0);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>(
                  [&] { agent.pwrite(std::string(DataChannelAgent::WriteRequestChunkSize + 1, 'x'), 0); }),
              "Data size [2097153] exceeds max chunk size [2097152]");
}

TEST_F(DataChannelAgentTest, ACallWithoutStreamOrWithBadArgumentsIsRefused)
{
    {
        DataChannelAgent idle = makeAgent();
    }
    EXPECT_TRUE(channel.streams().empty()) << "an agent that never opened sends nothing";

    DataChannelAgent agent = makeAgent();
    const std::string closed = "DataChannelAgent is already closed";
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { agent.pwrite(nullptr, 0, 0); }), closed);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { agent.pwrite(std::string("x"), 0); }), closed);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { agent.writeFinish(); }), closed);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>([&] { agent.open("", DataChannel::Bucket); }),
              "filePath empty");

    auto info = auth.getDestinationInfo();
    const AuthInfo anonymous("", "", auth.getAuthCredential(), info);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::InvalidArgument>(
                  [&] { DataChannelAgent(anonymous, nullptr, nullptr, std::nullopt); }),
              "accountId empty");
    info.type = AuthInfo::None;
    DataChannelAgent unserved(AuthInfo("account-7", "", auth.getAuthCredential(), info), nullptr, nullptr,
                              std::nullopt);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { unserved.open("a", DataChannel::Default); }),
              "Unable to create data channel against auth type[0]");
}

TEST_F(DataChannelAgentTest, LocalFilesAreSentUnderTheirNewPath)
{
    palisor::testing::TempDir dir;
    const std::string bytes = patterned(3 * MiB + 5);
    palisor::testing::writeFile(dir / "full", bytes);
    palisor::testing::writeFile(dir / "empty", "");
    DataChannelAgent agent = makeAgent();
    agent.writeFromSourceFile(dir / "full", "remote/full", DataChannel::Collection);
    agent.writeFromSourceFile(dir / "empty", "remote/empty", DataChannel::Default);

    EXPECT_EQ(channel.file("remote/full"), bytes);
    EXPECT_EQ(channel.file("remote/empty"), "");
    EXPECT_EQ(conversation(channel),
              (Lines{"s1 META_REQUEST 5 remote/full", "s1 WRITE_REQUEST 0+2097152", "s1 WRITE_REQUEST 2097152+1048581",
                     "s1 CLOSE_FILE_REQUEST", "s1 META_REQUEST 0 remote/empty", "s1 CLOSE_FILE_REQUEST"}));
}

TEST_F(DataChannelAgentRetryTest, AStreamLostMidFileIsReopenedWithTheOverwriteFlag)
{
    const std::string bytes = patterned(5 * MiB);
    channel.endStreamAtMessage(2, grpc::Status(grpc::StatusCode::UNAVAILABLE, "pod going away"));
    DataChannelAgent agent = makeAgent();
    agent.atomicWriteFile("bucket/9", DataChannel::Bucket, bytes.data(), bytes.size());

    EXPECT_EQ(channel.file("bucket/9"), bytes);
    const auto lines = conversation(channel);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2),
              (Lines{"s1 META_REQUEST 1 bucket/9", "s1 WRITE_REQUEST 0+2097152"}));
    EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
              (Lines{"s2 META_REQUEST 1 bucket/9", "s2 WRITE_REQUEST 0+2097152", "s2 WRITE_REQUEST 2097152+2097152",
                     "s2 WRITE_REQUEST 4194304+1048576", "s2 CLOSE_FILE_REQUEST"}));
    const auto streams = channel.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].metadataValue("data-channel-overwrite"), std::nullopt);
    EXPECT_EQ(streams[1].metadataValue("data-channel-overwrite"), "true");
    EXPECT_EQ(streams[1].metadataValue("account"), "account-7");
    EXPECT_EQ(sleeps.requested(), (std::vector<uint32_t>{20000000}));
}

TEST_F(DataChannelAgentRetryTest, ACallEndedWithOkBeforeTheCloseIsAnsweredSendsTheFileAgain)
{
    // The server ends the first stream, without an error, at the close of the file.
    channel.endStreamAtMessage(2, grpc::Status::OK);
    DataChannelAgent agent = makeAgent();
    agent.atomicWriteFile("bucket/empty", DataChannel::Bucket, nullptr, 0);
    EXPECT_EQ(channel.file("bucket/empty"), "");
    EXPECT_EQ(conversation(channel).back(), "s2 CLOSE_FILE_REQUEST");
    EXPECT_EQ(channel.streams().at(1).metadataValue("data-channel-overwrite"), "true");

    // By hand, the close of a file on a stream the server ended is a failure, not a success.
    channel.endStreamAtMessage(2, grpc::Status::OK);
    DataChannelAgent byHand = makeAgent();
    byHand.open("bucket/hand", DataChannel::Bucket);
    EXPECT_THROW(byHand.writeFinish(), orvik::exception::server::GrpcUnavailable);
    EXPECT_EQ(core_test::reasonOf<orvik::exception::Exception>([&] { byHand.writeFinish(); }),
              "DataChannelAgent is already closed");
}

TEST_F(DataChannelAgentRetryTest, AFailedWriterDropsItsStreamAndTheRetryOverwrites)
{
    const std::string bytes = patterned(1000);
    int calls = 0;
    DataChannelAgent agent = makeAgent();
    agent.atomicWriteFile("saas/extra", DataChannel::SaasExtraFile, [&] {
        if (calls++ == 0) {
            agent.pwrite(std::string(bytes, 0, 10), 0);
            throw orvik::exception::server::GrpcUnavailable("source not ready");
        }
        agent.pwrite(std::string(bytes), 0);
    });
    EXPECT_EQ(channel.file("saas/extra"), bytes);
    // The dropped stream's last requests may die with it; the new stream carries the whole file.
    Lines secondStream;
    for (const std::string& line : conversation(channel)) {
        if (line.starts_with("s2 ")) {
            secondStream.push_back(line);
        }
    }
    EXPECT_EQ(secondStream,
              (Lines{"s2 META_REQUEST 6 saas/extra", "s2 WRITE_REQUEST 0+1000", "s2 CLOSE_FILE_REQUEST"}));

    // The flag stays for every later stream of this agent.
    agent.atomicWriteFile("saas/second", DataChannel::SaasExtraFile, bytes.data(), 1);
    EXPECT_EQ(channel.streams().size(), 2u);
    EXPECT_EQ(channel.file("saas/second"), bytes.substr(0, 1));

    // A failure that is not retryable ends the upload at once.
    EXPECT_THROW(agent.atomicWriteFile("saas/second", DataChannel::SaasExtraFile,
                                       [] { throw orvik::exception::InvalidArgument("bad source"); }),
                 orvik::exception::InvalidArgument);
}

// Virtual time: what the sends took plus what the limiter made the thread sleep.
TEST_F(DataChannelAgentRetryTest, ARateLimitedUploadTakesItsSizeOverTheRate)
{
    const std::string bytes = patterned(8 * MiB);
    const auto limiter = std::make_shared<orvik::RateLimiter>(4 * MiB, 1.0);
    DataChannelAgent agent = makeAgent(limiter);
    const auto start = std::chrono::steady_clock::now();
    agent.atomicWriteFile("bucket/limited", DataChannel::Bucket, bytes.data(), bytes.size());
    const double sent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto slept = sleeps.requested();
    const double seconds = sent + std::accumulate(slept.begin(), slept.end(), 0.0) / 1e6;

    EXPECT_NEAR(seconds, 2.0, 0.4);
    EXPECT_EQ(channel.file("bucket/limited"), bytes);
    EXPECT_EQ(limiter->getMaxAvailableRate(), static_cast<int64_t>(4 * MiB));
}

TEST_F(DataChannelAgentTest, ARateLimitedUploadReallyTakesItsTime)
{
    const std::string bytes = patterned(4 * MiB);
    DataChannelAgent agent = makeAgent(std::make_shared<orvik::RateLimiter>(16 * MiB, 1.0));
    const auto start = std::chrono::steady_clock::now();
    agent.atomicWriteFile("bucket/real", DataChannel::Bucket, bytes.data(), bytes.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Never faster than the budget allows; a loaded machine may only make it slower.
    EXPECT_GE(seconds, 0.2);
    EXPECT_LT(seconds, 5.0);
}

// The limiter's own waits are no stall of the server: an upload whose pieces each wait longer than
// the no-progress time-out still completes.
TEST_F(DataChannelAgentTest, WaitsOfTheRateLimitAreNoStall)
{
    const palisor::testing::ScopedEnv shortTimeout(orvik::data_channel::NoProgressTimeoutMsEnvKey, "100");
    const std::string bytes = patterned(4 * MiB);
    // A lost stream ends the upload at once.
    DataChannelAgent agent(auth, std::make_shared<orvik::RateLimiter>(8 * MiB, 1.0),
                           orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt), std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    agent.atomicWriteFile("bucket/slow", DataChannel::Bucket, bytes.data(), bytes.size());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400)) << "the limiter waited";
    EXPECT_EQ(channel.file("bucket/slow"), bytes);
}

} // namespace
