// Starts threads: the scripted server's and gRPC's.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data_channel/no_progress_timeout.h"
#include "orvik/data_channel/data_channel_agent.h"
#include "orvik/data_channel/data_channel_read_agent.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/scripted_data_channel_server.h"
#include "support/captured_core_log.h"
#include "support/grpc_destination.h"
#include "support/thrown.h"

namespace {

using orvik::AuthInfo;
using Server = palisor::testing::ScriptedDataChannelServer;
using Step = Server::Step;
using Steps = std::map<size_t, std::vector<Step>>;
using Target = orvik::DataChannelReadAgent::DataChannelReadTarget;
namespace DataChannel = orvik::Grpc::DataChannel;
using Download = DataChannel::DataChannelReadStream;
using Upload = DataChannel::DataChannelStream;

// The fixture puts this value into the environment, so a stalled stream ends well within Promptly;
// the stall rows look for it in the message as [300] ms.
constexpr auto NoProgressTimeout = std::chrono::milliseconds(300);
// Far below the stream's deadline of eight hours and the keep-alive's minutes.
constexpr auto Promptly = std::chrono::seconds(3);
const std::string Bytes = "abcdef";

Download::Response downloadAnswer(Download::RequestResponseType type, uint64_t size = 0, uint64_t offset = 0,
                                  const std::string& data = "")
{
    Download::Response response;
    response.set_response_type(type);
    response.set_file_size(size);
    response.set_offset(offset);
    response.set_length(data.size());
    response.set_data(data);
    return response;
}

Step meta(uint64_t size)
{
    return Step::message(downloadAnswer(Download::META_RESPONSE, size));
}

Step piece(uint64_t offset, const std::string& data)
{
    return Step::message(downloadAnswer(Download::READ_RESPONSE, 0, offset, data));
}

Step downloadClose()
{
    return Step::message(downloadAnswer(Download::CLOSE_FILE_RESPONSE));
}

Step uploadClose()
{
    Upload::Response response;
    response.set_response_type(Upload::CLOSE_FILE_RESPONSE);
    return Step::message(response);
}

// The first half of a framed META answer: the client waits for the rest.
std::string cutMeta()
{
    const std::string whole = Step::framed(downloadAnswer(Download::META_RESPONSE, 1u << 20).SerializeAsString());
    return whole.substr(0, whole.size() / 2);
}

// A frame is a five-byte prefix and then the message, here two bytes, so the whole has seven bytes
// and the first six stop one byte short of the end.
std::string cutClose()
{
    return Step::framed("\x08\x05").substr(0, 6);
}

// The frame is complete, but the bytes inside do not parse as an answer. The rows expect a lost
// stream for it and not corrupt data, because no typed answer reaches the agent.
const std::string Malformed = Step::framed("\x0a\xff\xff\xff\xff");
// A length prefix of 1 GiB followed by a few bytes.
const std::string GiBPrefix = std::string("\x00\x40\x00\x00\x00", 5) + std::string(5u << 20, 'x');

// One row: what the server answers, what the agent does, and the error that must end it.
struct Case {
    const char* name;
    // Keyed by the number of the request, counted from 1, that sets off the steps; other requests
    // get no scripted answer.
    Steps script;
    // Only one of download and upload is set in a row. run() looks at download first and otherwise
    // takes upload, so a row with neither would call an empty function.
    std::function<void(orvik::DataChannelReadAgent&)> download;
    std::function<void(orvik::DataChannelAgent&)> upload;
    // The class name and a part of the message; empty when the call succeeds and only the
    // destructor finds the unread answer (and cancels the call).
    std::string errorName;
    std::string errorPart;
};

// Rows share no connection: each gets its own server and agent. The captured log is where an error
// shows up that a destructor met and could not throw. The members set the environment before a
// test body builds its first agent.
class DataChannelUntrustedAnswersTest : public core_test::CoreLogTest {
protected:
    // Every case ends in its error (or, for an unread answer, with a cancelled call) promptly, the
    // agent's destructor included, against a server that never ends a stream by itself.
    void run(const Case& c, std::chrono::milliseconds within = Promptly)
    {
        SCOPED_TRACE(c.name);
        Server server;
        // No steps follow the client's half-close, so the server leaves the stream open; a
        // destructor that waited for the final status would run past the limit.
        server.answerHalfClose({});
        for (const auto& [number, steps] : c.script) {
            server.answer(number, steps);
        }
        const AuthInfo auth = core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port());
        // The clock starts before the agent is built and is read after its block has ended, so
        // connecting and the destructor both count. The caught error is kept outside the block to
        // outlive the agent.
        const auto started = std::chrono::steady_clock::now();
        std::optional<core_test::Thrown> thrown;
        if (c.download) {
            orvik::DataChannelReadAgent agent(auth, nullptr, noRetry);
            thrown = core_test::thrownBy([&] { c.download(agent); });
        } else {
            orvik::DataChannelAgent agent(auth, nullptr, noRetry, std::nullopt);
            thrown = core_test::thrownBy([&] { c.upload(agent); });
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, within);
        if (c.errorName.empty()) {
            // The message is evaluated only if the expectation fails, which means that thrown
            // holds a value, so an empty optional is not dereferenced.
            EXPECT_FALSE(thrown) << thrown->message;
            EXPECT_GE(server.resets(), 1u) << "the destructor cancels the call";
            EXPECT_TRUE(_log.contains("exception: ") && _log.contains("data channel answer [")) << _log.text();
            return;
        }
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->name, c.errorName) << thrown->message;
        EXPECT_NE(thrown->message.find(c.errorPart), std::string::npos) << thrown->message;
    }

    std::shared_ptr<orvik::RetryPolicy> noRetry = orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt);
    palisor::testing::ScopedEnv shortTimeout{orvik::data_channel::NoProgressTimeoutMsEnvKey,
                                             std::to_string(NoProgressTimeout.count())};
};

// For streams that break below the level of answers: bytes that do not parse, an oversized length
// prefix, a stall, a closed connection.
const char* Lost = "orvik::exception::server::GrpcUnavailable";
// For answers that parse but have a type the agent does not expect at that point; the message
// names both types.
const char* Corrupt = "orvik::exception::DataCorrupt";

void openTarget(orvik::DataChannelReadAgent& agent)
{
    agent.open(Target("bucket/1", DataChannel::Bucket));
}

// Leaves the file open, so no CLOSE request is asked for here; rows that need one call
// readFinish() themselves.
void readWhole(orvik::DataChannelReadAgent& agent)
{
    openTarget(agent);
    EXPECT_EQ(agent.read(0, Bytes.size()), Bytes);
}

// Sends META, WRITE and CLOSE. An upload expects an answer to CLOSE alone, so writeFinish() is the
// first call that has to wait for one.
void uploadFile(orvik::DataChannelAgent& agent)
{
    agent.open("bucket/1", DataChannel::Bucket);
    agent.pwrite(std::string(Bytes), 0);
    agent.writeFinish();
}

// Long enough in writes for an answer the server sends early to arrive before the close.
void uploadLargeFile(orvik::DataChannelAgent& agent)
{
    const std::string bytes(8u << 20, 'b');
    agent.open("bucket/2", DataChannel::Bucket);
    agent.pwrite(bytes.data(), bytes.size(), 0);
    agent.writeFinish();
}

// An answer is judged when the agent next reads one, not when it arrives. A surplus answer
// therefore goes unnoticed by the call that got the right one and turns up in the next call that
// reads, or in the destructor if there is none.
TEST_F(DataChannelUntrustedAnswersTest, AnswersTheClientCannotUseEndTheDownloadPromptly)
{
    // Requests: 1 META, 2 READ, 3 CLOSE, 4 the next META.
    const Case cases[] = {
        {"malformed META answer", {{1, {Step::bytes(Malformed)}}}, openTarget, {}, Lost, "data channel stream lost"},
        {"1 GiB length prefix", {{1, {Step::bytes(GiBPrefix)}}}, openTarget, {}, Lost, ""},
        {"extra READ piece, then a close",
         {{1, {meta(6)}}, {2, {piece(0, Bytes), piece(6, "x")}}},
         [](auto& agent) {
             // The read is complete with the six bytes of the first piece. The piece at offset 6
             // is still in the stream, and readFinish() takes it where the CLOSE answer should be.
             readWhole(agent);
             agent.readFinish();
         },
         {},
         Corrupt,
         "data channel answer [READ_RESPONSE] where [CLOSE_FILE_RESPONSE] was expected"},
        {"extra READ piece left unread",
         {{1, {meta(6)}}, {2, {piece(0, Bytes), piece(6, "x")}}},
         readWhole,
         {},
         "",
         ""},
        {"duplicate CLOSE, then the next file",
         {{1, {meta(6)}}, {2, {piece(0, Bytes)}}, {3, {downloadClose(), downloadClose()}}},
         [](auto& agent) {
             // The first CLOSE answer satisfies readFinish(); the second is what openTarget() then
             // reads in place of a META answer.
             readWhole(agent);
             agent.readFinish();
             openTarget(agent);
         },
         {},
         Corrupt,
         "data channel answer [CLOSE_FILE_RESPONSE] where [META_RESPONSE] was expected"},
        {"duplicate CLOSE left unread",
         {{1, {meta(6)}}, {2, {piece(0, Bytes)}}, {3, {downloadClose(), downloadClose()}}},
         [](auto& agent) {
             readWhole(agent);
             agent.readFinish();
         },
         {},
         "",
         ""},
        {"empty META",
         {{1, {Step::message(Download::Response())}}},
         openTarget,
         {},
         Corrupt,
         "data channel answer [UNSPECIFIED] where [META_RESPONSE] was expected"},
        {"READ piece in place of META",
         {{1, {piece(0, Bytes)}}},
         openTarget,
         {},
         Corrupt,
         "data channel answer [READ_RESPONSE] where [META_RESPONSE] was expected"},
        {"early CLOSE",
         {{1, {downloadClose()}}},
         openTarget,
         {},
         Corrupt,
         "data channel answer [CLOSE_FILE_RESPONSE] where [META_RESPONSE] was expected"},
        {"META in place of a READ piece",
         {{1, {meta(6)}}, {2, {meta(6)}}},
         readWhole,
         {},
         Corrupt,
         "data channel answer [META_RESPONSE] where [READ_RESPONSE] was expected"},
        {"stall answering pings",
         {{1, {Step::bytes(cutMeta()), Step::stall(true)}}},
         openTarget,
         {},
         Lost,
         "data channel stream lost: no progress for [300] ms"},
        {"stall without ping answers",
         {{1, {Step::bytes(cutMeta()), Step::stall(false)}}},
         openTarget,
         {},
         Lost,
         "data channel stream lost: no progress for [300] ms"},
        {"TCP close mid-message", {{1, {Step::bytes(cutMeta()), Step::closeConnection()}}}, openTarget, {}, Lost, ""},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// The text [no answer] stands for the expected type while requests are being written, since the
// agent looks for answers then as well. The rows that depend on this upload the large file; the
// others get their bad answer at request 3, where writeFinish() waits.
TEST_F(DataChannelUntrustedAnswersTest, AnswersTheClientCannotUseEndTheUploadPromptly)
{
    // Requests: 1 META, 2 WRITE, 3 CLOSE, 4 the next META.
    const Case cases[] = {
        {"malformed CLOSE answer", {{3, {Step::bytes(Malformed)}}}, {}, uploadFile, Lost, "data channel stream lost"},
        {"1 GiB length prefix", {{3, {Step::bytes(GiBPrefix)}}}, {}, uploadFile, Lost, ""},
        {"empty CLOSE answer",
         {{3, {Step::message(Upload::Response())}}},
         {},
         uploadFile,
         Corrupt,
         "data channel answer [UNSPECIFIED] where [CLOSE_FILE_RESPONSE] was expected"},
        {"duplicate CLOSE left unread", {{3, {uploadClose(), uploadClose()}}}, {}, uploadFile, "", ""},
        {"duplicate CLOSE, then the next file",
         {{3, {uploadClose(), uploadClose()}}},
         {},
         [](auto& agent) {
             // The small file takes the first CLOSE answer and leaves the second. It has to be
             // noticed during the writes of the large file: at that file's own writeFinish() it
             // would pass for the answer expected there.
             uploadFile(agent);
             uploadLargeFile(agent);
         },
         Corrupt,
         "data channel answer [CLOSE_FILE_RESPONSE] where [no answer] was expected"},
        {"early CLOSE",
         {{1, {uploadClose()}}},
         {},
         uploadLargeFile,
         Corrupt,
         "data channel answer [CLOSE_FILE_RESPONSE] where [no answer] was expected"},
        {"an answer to a write",
         {{2, {uploadClose()}}},
         {},
         uploadLargeFile,
         Corrupt,
         "data channel answer [CLOSE_FILE_RESPONSE] where [no answer] was expected"},
        {"stall answering pings",
         {{3, {Step::bytes(cutClose()), Step::stall(true)}}},
         {},
         uploadFile,
         Lost,
         "data channel stream lost: no progress for [300] ms"},
        {"stall without ping answers",
         {{3, {Step::bytes(cutClose()), Step::stall(false)}}},
         {},
         uploadFile,
         Lost,
         "data channel stream lost: no progress for [300] ms"},
        {"TCP close mid-message", {{3, {Step::bytes(cutClose()), Step::closeConnection()}}}, {}, uploadFile, Lost, ""},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// With the five-minute no-progress time-out: an answer beyond the largest one of the protocol ends
// the call at once, and a destructor never waits for a server that keeps the call open.
class DataChannelHostileFramesTest : public DataChannelUntrustedAnswersTest {
protected:
    static constexpr std::chrono::milliseconds WithinASecond{1000};

    // Built after the base class's shortTimeout, so it overrides the 300 ms, and destroyed before
    // it, so each puts back the setting it found.
    palisor::testing::ScopedEnv defaultTimeout{orvik::data_channel::NoProgressTimeoutMsEnvKey, std::nullopt};
};

TEST_F(DataChannelHostileFramesTest, AnAnswerBeyondTheLargestPieceEndsTheCallAtOnce)
{
    // The data of the largest piece alone; the message is longer by its other fields, so the limit
    // has to lie above 4194304 bytes. The refused answer carries 4194304 + 131072 = 4325376 bytes
    // of data.
    constexpr uint64_t Piece = 4u << 20;
    const std::string fourMiB(Piece, 'p');
    // Beyond the cap by 64 KiB; its bytes take their time to arrive, far below the time-out.
    const uint64_t over = Piece + (128u << 10);
    run({"a READ answer beyond the largest piece",
         {{1, {meta(over)}}, {2, {piece(0, std::string(over, 'o'))}}},
         [over](orvik::DataChannelReadAgent& agent) {
             openTarget(agent);
             agent.read(0, over);
         },
         {},
         "orvik::exception::server::GrpcResourceExhausted",
         "Received message larger than max"});

    // The largest piece with its fields still fits.
    Server server;
    server.answer(1, {meta(Piece)});
    server.answer(2, {piece(0, fourMiB)});
    server.answer(3, {downloadClose()});
    orvik::DataChannelReadAgent agent(core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port()), nullptr,
                                      noRetry);
    openTarget(agent);
    // Guards the other side of the limit: with a limit of exactly 4 MiB this answer would be
    // refused, because its fields come on top of the data.
    EXPECT_EQ(agent.read(0, Piece), fourMiB);
    agent.readFinish();
}

// A server that keeps the call open after the agent's last request: the destructor cancels the call
// and returns, for an upload agent whose last file's close never came and for a download agent.
TEST_F(DataChannelHostileFramesTest, DestructorsCancelACallTheServerKeepsOpen)
{
    const Case cases[] = {
        {"upload, the second file left open",
         {{3, {uploadClose()}}},
         {},
         [](orvik::DataChannelAgent& agent) {
             // The first file uses requests 1 to 3 and gets its CLOSE answer. The second sends
             // META and WRITE only, so no answer is due when the destructor runs.
             uploadFile(agent);
             agent.open("bucket/2", DataChannel::Bucket);
             agent.pwrite(std::string(Bytes), 0);
         },
         "",
         ""},
        {"download, the file read", {{1, {meta(6)}}, {2, {piece(0, Bytes)}}}, readWhole, {}, "", ""},
    };
    // Repeats the steps of run() instead of calling it: for a row without an error name run() also
    // demands a logged answer, and here the script leaves none unread.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.answerHalfClose({});
        for (const auto& [number, steps] : c.script) {
            server.answer(number, steps);
        }
        const AuthInfo auth = core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port());
        const auto started = std::chrono::steady_clock::now();
        if (c.download) {
            orvik::DataChannelReadAgent agent(auth, nullptr, noRetry);
            c.download(agent);
        } else {
            orvik::DataChannelAgent agent(auth, nullptr, noRetry, std::nullopt);
            c.upload(agent);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, WithinASecond);
        EXPECT_GE(server.resets(), 1u) << "the destructor cancels the call";
    }
}

TEST_F(DataChannelUntrustedAnswersTest, AStatusTheServerSentIsKept)
{
    Server server;
    // Requests are counted over all calls to the server, not per call: the refused open is request
    // 1, and the second attempt starts at 2.
    server.answer(1, {Step::finish(grpc::StatusCode::NOT_FOUND, "no such file")});
    server.answer(2, {meta(6)});
    server.answer(3, {piece(0, Bytes)});
    server.answer(4, {downloadClose()});
    const AuthInfo auth = core_test::destination(AuthInfo::Krt, "127.0.0.1", server.port());
    {
        // The same agent is used again after the refused open. Its block ends before the requests
        // are looked at, so that the closing DISCONNECT is among them.
        orvik::DataChannelReadAgent agent(auth, nullptr, noRetry);
        const auto thrown = core_test::thrownBy([&] { openTarget(agent); });
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->status, grpc::StatusCode::NOT_FOUND) << thrown->message;

        // A peer that answers correctly sees the conversation it always saw, ended by the half-close.
        readWhole(agent);
        agent.readFinish();
    }
    const auto requests = server.requests();
    // The refused META, then META, READ, CLOSE and DISCONNECT. Stopping here on a mismatch also
    // keeps back() from being called on an empty list.
    ASSERT_EQ(requests.size(), 5u);
    Download::Request last;
    ASSERT_TRUE(last.ParseFromString(requests.back()));
    EXPECT_EQ(last.request_type(), Download::DISCONNECT);
    EXPECT_FALSE(_log.contains("exception")) << _log.text();
}

} // namespace
