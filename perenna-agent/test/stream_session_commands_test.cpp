// The commands of a stream session around its data: checkpoints, closing files and the stream,
// statistics and reads, over the session's socket against the stateful loopback backup server.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/random_bytes.h"
#include "stream.pb.h"
#include "support/stream_session_client.h"
#include "zelmdedup-agent/backup/progress.h"
#include "zelmdedup-agent/copy/chunk_address_translation_table.h"

namespace {

using namespace DedupAgent::Worker;
using palisor::testing::Outcome;
namespace Stream = DedupEngine::Grpc::Backup::Stream;

constexpr uint64_t KiB = 1024;

class StreamSessionCommandsTest : public agent_test::StreamSessionFixture {
protected:
    void SetUp() override
    {
        startSession(Mode::Normal, false);
        openStream();
    }
    // `length` bytes of data at `offset` of the open file, from slot 0.
    std::string writeData(int64_t offset, int64_t length)
    {
        const std::string bytes = palisor::testing::randomBytes(static_cast<size_t>(length), 3);
        std::memcpy(slot(0), bytes.data(), bytes.size());
        RequestCmd::WriteShm request;
        RequestCmd::WriteShm::DataRecord record;
        record.offset = offset;
        record.len = length;
        request.records.push_back(record);
        request.bufSlotId = 0;
        ResponseCmd::WriteShm response;
        return call(CMD_WRITE_SHM, request, response);
    }
    std::vector<std::string> checkpoints(size_t count)
    {
        RequestCmd::CheckPoint request;
        request.rootPath = _repo.path();
        for (size_t i = 0; i < count; ++i) {
            _client.sendAsync(CMD_CHECKPOINT, request);
        }
        std::vector<std::string> errors;
        for (size_t i = 0; i < count; ++i) {
            ResponseCmd::CheckPoint response;
            ResponseCmd::Notify notify;
            int64_t budget = 20000;
            _client.recvResponse(CMD_CHECKPOINT, response, notify, budget);
            errors.push_back(response.err);
        }
        return errors;
    }
    size_t serverCheckpoints() const { return _server->callsOf(agent_test::streamMethod("Checkpoint")).size(); }
};

TEST_F(StreamSessionCommandsTest, CheckpointsRunInTurnAndCommit)
{
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(writeData(0, 64 * KiB), "");
    ASSERT_EQ(closeFile(64 * KiB), "");
    EXPECT_EQ(checkpoints(2), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(serverCheckpoints(), 2u);
    EXPECT_EQ(closeStream(), "");
    EXPECT_TRUE(palisor::testing::eventually([&] { return _doneReports.load() == 1; }));
    EXPECT_TRUE(_service->file("a.img")->eofSize.has_value());
}

// Copy streams lock the translation table while a checkpoint commits.
class CopyStreamCommandsTest : public StreamSessionCommandsTest {
protected:
    void SetUp() override
    {
        startSession(Mode::Copy, false);
        openStream();
    }
};

// The second of two queued checkpoints starts inside the end of the first, the chain being drained:
// its lock must outlive the first one's end.
TEST_F(CopyStreamCommandsTest, TheSecondQueuedCheckpointHoldsTheTableLockThroughItsServerCall)
{
    std::mutex mutex;
    int calls = 0;
    std::future<void> reader;
    bool readerWaitedForTheCall = false;
    _server->respond(agent_test::streamMethod("Checkpoint"), [&](const palisor::testing::CapturedCall&) {
        const std::lock_guard lock(mutex);
        if (++calls == 2) {
            reader = std::async(std::launch::async, [&] {
                _es->processCattWithStreamLock([](DedupAgent::Copy::ChunkAddressTranslationTable&) {});
            });
            readerWaitedForTheCall = reader.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
        }
        Stream::Checkpoint::Response response;
        auto* commit = response.add_commit_infos();
        commit->set_stream_id(1);
        commit->set_commit_id(100);
        return Outcome::reply(response);
    });
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(closeFile(0), "");
    EXPECT_EQ(checkpoints(2), (std::vector<std::string>{"", ""}));
    const std::lock_guard lock(mutex);
    ASSERT_EQ(calls, 2);
    reader.get();
    EXPECT_TRUE(readerWaitedForTheCall);
    EXPECT_EQ(closeStream(), "");
}

TEST_F(StreamSessionCommandsTest, AnIgnoredCheckpointCommitsNothingAndStillCleansTheStream)
{
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(closeFile(0), "");
    Stream::Checkpoint::Response ignored;
    ignored.set_is_ignored(true);
    _server->script(agent_test::streamMethod("Checkpoint"), {Outcome::reply(ignored)});
    EXPECT_EQ(checkpoints(1), (std::vector<std::string>{""}));
    EXPECT_EQ(closeStream(), "");
}

TEST_F(StreamSessionCommandsTest, ACheckpointWithoutThisStreamFailsAndTheNextOneIsStillAnswered)
{
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(closeFile(0), "");
    Stream::Checkpoint::Response other;
    auto* commit = other.add_commit_infos();
    commit->set_stream_id(99);
    commit->set_commit_id(5);
    _server->script(agent_test::streamMethod("Checkpoint"), {Outcome::reply(other)});
    const auto errors = checkpoints(2);
    EXPECT_NE(errors[0].find("stream id [1] not found in response["), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("worker process is already failed"), std::string::npos) << errors[1];
    EXPECT_EQ(serverCheckpoints(), 1u);
}

TEST_F(StreamSessionCommandsTest, CloseAcceptsAShortfallBelowOneUnit)
{
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(writeData(0, 8 * KiB), "");
    EXPECT_EQ(closeFile(8 * KiB - 4095), "");
    ASSERT_EQ(openFile("b.img"), "");
    ASSERT_EQ(writeData(0, 8 * KiB), "");
    const std::string refused = closeFile(8 * KiB - 4096);
    EXPECT_NE(refused.find("EOFSize[4096] < writtenSize[8192]"), std::string::npos) << refused;
}

TEST_F(StreamSessionCommandsTest, AStreamWithUncheckedDataIsNotClosed)
{
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(closeFile(0), "");
    const std::string refused = closeStream();
    EXPECT_NE(refused.find("should do checkpoint before stream closed"), std::string::npos) << refused;
    EXPECT_NE(refused.find("NeedCheckpoint"), std::string::npos) << refused;
}

TEST_F(StreamSessionCommandsTest, StatisticsListTheStagesThatProfile)
{
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(writeData(0, 64 * KiB), "");
    ResponseCmd::GetStatistic statistic;
    ASSERT_EQ(call(CMD_GET_STATISTIC, RequestCmd::GetStatistic(), statistic), "");
    std::vector<std::string> names;
    for (const std::string& profiling : statistic.profilings) {
        names.push_back(DedupAgent::Backup::ModuleProfiling(orvik::fmt::to_json(profiling)).moduleName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"CHUNK", "LAST_VER_DEDUP", "DEDUP", "CLONE", "ADDRESS", "COMPRESS",
                                               "BUCKET", "UPLOAD", "VYRE_UPDATE"}));
    const DedupAgent::Backup::StreamProgress progress(orvik::fmt::to_json(statistic.progress));
    ASSERT_EQ(progress.getFilesProgress().size(), 1u);
    EXPECT_EQ(progress.getFilesProgress().front().getFilePath().str(), "a.img");
}

TEST_F(StreamSessionCommandsTest, ReadIsRefused)
{
    RequestCmd::Read request;
    request.len = 4096;
    ResponseCmd::Read response;
    ASSERT_EQ(openFile("a.img"), "");
    EXPECT_NE(call(CMD_READ, request, response).find("not support read file"), std::string::npos);
    EXPECT_EQ(response.result, "");
    EXPECT_NE(call(CMD_READ, request, response).find("not support read file"), std::string::npos);
}

// A call the server refuses; a fatal refusal fails the stream, another one only its command.
Outcome refusal(bool fatal = true)
{
    Json::Value record(Json::objectValue);
    record["name"] = "orvik::exception::InvalidArgument";
    record["error_code"] = 0;
    record["error_params"] = Json::Value(Json::objectValue);
    if (!fatal) {
        record["error_params"]["none_fatal_error"] = true;
    }
    record["error_msg"] = "refused by the server";
    return Outcome::error(grpc::StatusCode::INVALID_ARGUMENT, record);
}

// Calls the server refuses for good: the stage that makes them fails.
std::vector<Outcome> refusedCalls(std::chrono::milliseconds delay = std::chrono::milliseconds(0))
{
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 10; ++i) {
        outcomes.push_back(refusal().after(delay));
    }
    return outcomes;
}

TEST_F(StreamSessionCommandsTest, ANonFatalAnswerLeavesTheNextCommandRunning)
{
    _server->script(agent_test::streamMethod("OpenFile"), {refusal(false)});
    const std::string refused = openFile("a.img");
    EXPECT_NE(refused.find("refused by the server"), std::string::npos) << refused;
    EXPECT_EQ(openFile("a.img"), "");
    EXPECT_EQ(writeData(0, 8 * KiB), "");
    EXPECT_EQ(closeFile(8 * KiB), "");
    EXPECT_EQ(checkpoint(), "");
}

TEST_F(StreamSessionCommandsTest, ARefusedAdmissionIsStoredAndAnsweredAgain)
{
    ASSERT_EQ(openFile("a.img"), "");
    const std::string twice = openFile("b.img");
    EXPECT_NE(twice.find("stream can not open file twice, state[WRITING], is_open_file[1]"), std::string::npos)
        << twice;
    EXPECT_EQ(writeData(0, 8 * KiB), twice);
    EXPECT_EQ(_server->callsOf(agent_test::streamMethod("OpenFile")).size(), 1u);
}

TEST_F(StreamSessionCommandsTest, AStageErrorReachesTheClientAsANotifyWhenItWaitsForNothing)
{
    _server->script(agent_test::streamMethod("DedupQuery"), refusedCalls());
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(writeData(0, 64 * KiB), "");
    ASSERT_EQ(closeFile(64 * KiB), "");
    // Statistics are answered in every state; the notify travels ahead of an answer.
    EXPECT_TRUE(palisor::testing::eventually([&] {
        ResponseCmd::GetStatistic statistic;
        call(CMD_GET_STATISTIC, RequestCmd::GetStatistic(), statistic);
        return !_lastNotify.empty();
    }));
    EXPECT_NE(_lastNotify.find("refused by the server"), std::string::npos) << _lastNotify;
    const std::string refused = checkpoints(1).front();
    EXPECT_NE(refused.find("worker process is already failed"), std::string::npos) << refused;
}

TEST_F(StreamSessionCommandsTest, AStageErrorReachesAWaitingCheckpointInItsAnswer)
{
    _server->script(agent_test::streamMethod("WriteFile"), refusedCalls(std::chrono::milliseconds(500)));
    ASSERT_EQ(openFile("a.img"), "");
    ASSERT_EQ(writeData(0, 64 * KiB), "");
    ASSERT_EQ(closeFile(64 * KiB), "");
    const std::string refused = checkpoints(1).front();
    EXPECT_NE(refused.find("refused by the server"), std::string::npos) << refused;
    EXPECT_EQ(_lastNotify, "");
    EXPECT_EQ(serverCheckpoints(), 0u);
}

TEST_F(StreamSessionCommandsTest, HeldServerCallsPauseTheIntakeUntilTheChainHasRoom)
{
    const std::string dedupQuery = agent_test::streamMethod("DedupQuery");
    _server->hold(dedupQuery);
    ASSERT_EQ(openFile("a.img"), "");
    const std::string bytes = palisor::testing::randomBytes(2 * 1024 * KiB, 11);
    std::memcpy(slot(0), bytes.data(), bytes.size());
    std::memcpy(slot(1), bytes.data(), bytes.size());
    const auto send = [&](uint64_t n) {
        RequestCmd::WriteShm request;
        RequestCmd::WriteShm::DataRecord record;
        record.offset = static_cast<int64_t>(n * bytes.size());
        record.len = static_cast<int64_t>(bytes.size());
        request.records.push_back(record);
        request.seqId = n;
        request.bufSlotId = static_cast<int16_t>(n % 2);
        _client.sendAsync(CMD_WRITE_SHM, request);
    };
    const auto answered = [&](int64_t budget) {
        ResponseCmd::WriteShm response;
        ResponseCmd::Notify notify;
        try {
            _client.recvResponse(CMD_WRITE_SHM, response, notify, budget);
        } catch (const orvik::exception::Exception&) {
            return false;
        }
        EXPECT_EQ(response.err, "");
        return true;
    };
    uint64_t n = 0;
    for (; n < 64; ++n) {
        send(n);
        if (!answered(2000)) {
            break;
        }
    }
    ASSERT_LT(n, 64u) << "the intake never paused";
    EXPECT_GT(n, 1u);
    // Once the stage goes on, the request that waited is taken and so are the next.
    _server->release(dedupQuery);
    EXPECT_TRUE(answered(Client::NoLimit));
    send(n + 1);
    EXPECT_TRUE(answered(Client::NoLimit));
    EXPECT_EQ(closeFile(static_cast<int64_t>((n + 2) * bytes.size())), "");
    EXPECT_EQ(checkpoints(1).front(), "");
}

} // namespace

namespace {

using agent_test::StreamSessionFixture;

struct RefusedOpen {
    const char* name;
    std::string filePath;
    std::string lastFilePath;
};

class RefusedOpenTest : public StreamSessionFixture, public ::testing::WithParamInterface<RefusedOpen> {};

// Paths name files inside the stream: nothing absolute, nothing that climbs out or is empty.
TEST_P(RefusedOpenTest, PathsOutsideTheStreamAreRefused)
{
    startSession(Mode::Normal, false);
    openStream();
    RequestCmd::Open request;
    request.file_path = GetParam().filePath;
    request.last_file_path = GetParam().lastFilePath;
    ResponseCmd::Open response;
    const std::string refused = call(CMD_OPEN, request, response);
    EXPECT_NE(refused.find("invalid path: can not be absolute path"), std::string::npos) << refused;
    EXPECT_TRUE(_server->callsOf(agent_test::streamMethod("OpenFile")).empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedOpenTest,
                         ::testing::Values(RefusedOpen{"Absolute", "/etc/passwd", ""},
                                           RefusedOpen{"AbsoluteReference", "a.img", "/etc/passwd"},
                                           RefusedOpen{"Climbing", "vm/../../a.img", ""},
                                           RefusedOpen{"ClimbingReference", "a.img", "../a.img"},
                                           RefusedOpen{"EmptyComponent", "vm//a.img", ""},
                                           RefusedOpen{"TrailingSlash", "vm/", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

class OpenStreamTest : public StreamSessionFixture {
protected:
    std::string open(const std::string& rootPath, const std::string& key, ResponseCmd::OpenWorkerStream& response)
    {
        RequestCmd::OpenWorkerStream request;
        request.name = "stream";
        request.rootPath = rootPath;
        request.authText = agent_test::krtDestination(_server->port()).serialize();
        request.cryptoKey = key;
        return call(CMD_OPEN_WORKER_STREAM, request, response);
    }
};

TEST_F(OpenStreamTest, TheAnswerNamesTheBufferAndTheStream)
{
    startSession(Mode::Normal, true);
    ResponseCmd::OpenWorkerStream response;
    ASSERT_EQ(open(_repo.path(), agent_test::SessionDataKey, response), "");
    EXPECT_EQ(response.shmSize, 4194304u);
    EXPECT_EQ(response.shmSlotLen, 2097152u);
    EXPECT_EQ(response.readShmName, "");
    EXPECT_EQ(response.readShmSize, 0u);
    EXPECT_EQ(response.vyreReadToken, "");
    EXPECT_EQ(response.streamId, 1);
    EXPECT_EQ(response.shmName.rfind("bkp-dedup-engine_" + orvik::getMD5Hex(_repo.path()) + "_0x", 0), 0u)
        << response.shmName;
    EXPECT_FALSE(response.connectionConfigId);
    EXPECT_EQ(_session->getState(), WRITING);
    EXPECT_EQ(_session->name(), "(id: 1)");
}

TEST_F(OpenStreamTest, AKeyOfAnotherSizeIsRefused)
{
    startSession(Mode::Normal, true);
    ResponseCmd::OpenWorkerStream response;
    const std::string refused = open(_repo.path(), agent_test::SessionDataKey.substr(1), response);
    EXPECT_NE(refused.find("invalid crypto key size[31]"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(agent_test::SessionDataKey.substr(1)), std::string::npos);
    EXPECT_EQ(_session->getState(), NOT_OPENED);
}

TEST_F(OpenStreamTest, StatisticsBeforeTheStreamAreAFatalError)
{
    startSession(Mode::Normal, false);
    ResponseCmd::GetStatistic statistic;
    const std::string refused = call(CMD_GET_STATISTIC, RequestCmd::GetStatistic(), statistic);
    EXPECT_NE(refused.find("bad parameter"), std::string::npos) << refused;
    ResponseCmd::OpenWorkerStream response;
    EXPECT_EQ(open(_repo.path(), "", response), refused);
    EXPECT_EQ(_session->getState(), NOT_OPENED);
    EXPECT_FALSE(_session->hasStreamID());
}

// A refused open leaves a stream state without an attached chain: nothing to detach, the end is at once.
TEST_F(OpenStreamTest, AMultiStreamSessionWhoseChainWasNeverAttachedReportsDone)
{
    startSession(Mode::Normal, false, false);
    ResponseCmd::OpenWorkerStream response;
    ASSERT_NE(open(_repo.path() + "/", "", response), "");
    ASSERT_TRUE(_session->hasStreamID());
    _session->notifyToEnd();
    EXPECT_TRUE(palisor::testing::eventually([&] { return _doneReports.load() == 1; }));
}

TEST_F(OpenStreamTest, AnotherRootIsRefused)
{
    startSession(Mode::Normal, false);
    ResponseCmd::OpenWorkerStream response;
    const std::string refused = open(_repo.path() + "/", "", response);
    EXPECT_NE(refused.find("req share path[" + _repo.path() + "/] should match [" + _repo.path() + "]"),
              std::string::npos)
        << refused;
    EXPECT_EQ(_session->getState(), NOT_OPENED);
}

} // namespace
