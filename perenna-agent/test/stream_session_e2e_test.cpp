// Whole backups through a stream session of the worker, driven over its socket by the protocol
// client with the data in the mapped write buffer, checked by rebuilding the file from what the
// stateful loopback backup server recorded and stored.
#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>
#include <future>

#include "jobqueue.pb.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/chunk_info_blocks.h"
#include "support/shm_stream_writer.h"
#include "support/stream_session_client.h"
#include "zelmdedup-agent/copy/chunk_address_translation_table.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-engine/repository/repository.h"

namespace {

using namespace DedupAgent::Worker;
using agent_test::SourceImage;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Block = SourceImage::BlockSize;
constexpr uint64_t SlotLen = 2 * MiB;

using agent_test::Kind;
using agent_test::kindAt;

class StreamSessionE2ETest : public agent_test::StreamSessionFixture {
protected:
    using FillRequest = agent_test::ShmStreamWriter::FillRequest;

    void writeFile(uint64_t size, uint64_t stretch, const FillRequest& fill)
    {
        agent_test::ShmStreamWriter(_client, slot(0)).writeFile(0, size, stretch, fill);
    }
    void writeRaw(const SourceImage& image) { writeRaw(image, 0, image.size()); }
    void writeRaw(const SourceImage& image, uint64_t begin, uint64_t last)
    {
        agent_test::ShmStreamWriter(_client, slot(0)).writeRaw(image, begin, last);
    }

    // Every unit that is no hole becomes one entry: its fingerprint, its stored length and its
    // bytes, LZ4-compressed when that makes them shorter.
    void writeCompressedChunks(const SourceImage& image)
    {
        const uint64_t stretch = 1 * MiB;
        writeFile(image.size(), stretch, [&](uint64_t start, char* bytes) {
            RequestCmd::WriteShm request;
            const uint64_t end = std::min(start + stretch, image.size());
            int32_t used = 0;
            for (uint64_t offset = start; offset < end;) {
                RequestCmd::WriteShm::DataRecord record;
                record.offset = static_cast<int64_t>(offset);
                record.slotOffset = used;
                if (kindAt(image, offset) == Kind::Hole) {
                    uint64_t runEnd = offset + Block;
                    while (runEnd < end && kindAt(image, runEnd) == Kind::Hole) {
                        runEnd += Block;
                    }
                    record.type = DedupEngine::Hole;
                    record.len = static_cast<int64_t>(runEnd - offset);
                    request.records.push_back(record);
                    offset = runEnd;
                    continue;
                }
                record.type = DedupEngine::Data;
                for (; offset < end && kindAt(image, offset) != Kind::Hole; offset += Block) {
                    const char* unit = image.bytes.data() + offset;
                    char* entry = bytes + used;
                    SHA256(reinterpret_cast<const unsigned char*>(unit), Block,
                           reinterpret_cast<unsigned char*>(entry));
                    const std::string compressed = agent_test::ShmStreamWriter::lz4IfShorter(unit);
                    const uint16_t stored = static_cast<uint16_t>(compressed.empty() ? Block : compressed.size());
                    entry[32] = static_cast<char>(stored & 0xff);
                    entry[33] = static_cast<char>(stored >> 8);
                    std::memcpy(entry + 34, compressed.empty() ? unit : compressed.data(), stored);
                    used += 34 + stored;
                }
                record.len = used - record.slotOffset;
                request.records.push_back(record);
            }
            EXPECT_LE(static_cast<uint64_t>(used), SlotLen);
            return request;
        });
    }

    void writeCopyBlocks(const SourceImage& image)
    {
        agent_test::ShmStreamWriter(_client, slot(0)).writeCopyBlocks(image);
    }

    void expectRebuilt(const std::string& path, const SourceImage& image, const std::vector<uint64_t>& sequenceIds)
    {
        agent_test::expectRebuilt(*_service, *_server, _pool.path(), path, image, sequenceIds,
                                  _encrypted ? std::optional(agent_test::SessionDataKey) : std::nullopt);
    }

    void backUp(const SourceImage& image, const std::function<void()>& write)
    {
        const uint64_t sequenceId = _service->lastCommitId();
        const auto opened = openStream();
        EXPECT_EQ(opened.shmSize, 4194304u);
        EXPECT_EQ(opened.shmSlotLen, 2097152u);
        ASSERT_EQ(openFile("vm/disk.img"), "");
        write();
        ASSERT_EQ(closeFile(static_cast<int64_t>(image.size())), "");
        ASSERT_EQ(checkpoint(), "");
        ASSERT_EQ(closeStream(), "");
        EXPECT_TRUE(palisor::testing::eventually([&] { return _doneReports.load() == 1; }));
        EXPECT_EQ(_poolFailures.load(), 0);
        EXPECT_TRUE(_service->streamClosed());
        expectRebuilt("vm/disk.img", image, {sequenceId});
    }
};

TEST_F(StreamSessionE2ETest, NormalStreamWithCompressionAndEncryptionRebuildsByteExact)
{
    startSession(Mode::Normal, true);
    const SourceImage image = agent_test::mixedImage(13 * MiB);
    backUp(image, [&] { writeRaw(image); });
}

TEST_F(StreamSessionE2ETest, AFileOfZerosStoresNoBucketAndCommits)
{
    startSession(Mode::Normal, true);
    SourceImage image;
    image.bytes.assign(6 * MiB, '\0');
    backUp(image, [&] { writeRaw(image); });
    EXPECT_TRUE(_server->dataChannel().streams().empty());
}

TEST_F(StreamSessionE2ETest, CompressedChunkStreamRebuildsByteExact)
{
    startSession(Mode::CompressedChunk, false);
    const SourceImage image = agent_test::mixedImage(9 * MiB);
    backUp(image, [&] { writeCompressedChunks(image); });
}

TEST_F(StreamSessionE2ETest, CopyStreamRebuildsByteExact)
{
    startSession(Mode::Copy, false);
    const SourceImage image = agent_test::mixedImage(9 * MiB);
    backUp(image, [&] { writeCopyBlocks(image); });
    // Each copied chunk now leads from its source address to where it was stored, and the
    // checkpoint committed that into the copy's pool: a fresh table reads the same.
    ASSERT_EQ(kindAt(image, 0), Kind::Data);
    const orvik::Path root(_repo.path());
    DedupAgent::Copy::ChunkAddressTranslationTable committed(root);
    for (uint16_t index = 0; index < image.size() / Block; ++index) {
        const DedupEngine::ChunkAddress source(5, 900, index);
        std::optional<DedupEngine::ChunkAddress> found;
        _es->processCattWithoutLock(
            [&](DedupAgent::Copy::ChunkAddressTranslationTable& table) { found = table.queryMapping(source); });
        EXPECT_EQ(found.has_value(), kindAt(image, index * Block) == Kind::Data) << index;
        EXPECT_EQ(committed.queryMapping(source), found) << index;
    }
    const DedupEngine::Repository repository(root);
    EXPECT_TRUE(orvik::Path(repository.getPoolPath()).join("5/28.trf").exists());
    EXPECT_FALSE(orvik::Path(repository.getPoolWritePath()).join("5/28.trf").exists());
    EXPECT_FALSE(DedupAgent::Copy::ChunkAddressTranslationTable::GetUpdatedSetFilePath(root).exists());
    const std::string state = palisor::testing::readFile(DedupAgent::Copy::getCattFileStatePath(root).str());
    EXPECT_TRUE(state.substr(64).starts_with(R"(["write",)")) << state.substr(64);
}

// The server suspends the stream in the middle of a file: the session drains its chain, closes the
// server stream as suspended, waits for the server's resume request, resumes the task and the file
// and takes the next command; the file still rebuilds.
class StreamSessionSuspendTest : public StreamSessionE2ETest {
protected:
    void SetUp() override
    {
        DedupEngine::Grpc::Backup::JobQueue::WaitJobUntil::Response running;
        running.mutable_progress()->set_status(DedupEngine::Grpc::Backup::JobQueue::Running);
        running.set_token(agent_test::StreamToken);
        startSession(Mode::Normal, true);
        _server->setStanding("/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil",
                             palisor::testing::Outcome::reply(running));
        _sequenceIds.push_back(_service->lastCommitId());
        openStream();
        ASSERT_EQ(openFile("vm/disk.img"), "");
    }
    // Suspends the stream once the first `half` is written and waits for the suspended close.
    void suspendAfter(const SourceImage& image, uint64_t half, uint64_t serverOffset)
    {
        writeRaw(image, 0, half);
        _service->suspendStream(12, palisor::testing::StatefulBackupService::ResumedFile{"vm/disk.img", serverOffset});
        ASSERT_TRUE(palisor::testing::eventually(
            [&] { return !_server->callsOf(agent_test::streamMethod("CloseStream")).empty(); }));
        _sequenceIds.push_back(_service->lastCommitId());
    }

    palisor::testing::ScopedEnv _period{"UNITTEST_KEEPALIVE_INTERVAL_SECONDS", "1"};
    palisor::testing::SleepRecorder<orvik::setSleepHook> _sleeps;
    std::vector<uint64_t> _sequenceIds;
};

TEST_F(StreamSessionSuspendTest, TheStreamResumesAtTheUploadOffsetAndTheFileRebuilds)
{
    const SourceImage image = agent_test::mixedImage(8 * MiB);
    suspendAfter(image, 4 * MiB, 4 * MiB);
    writeRaw(image, 4 * MiB, image.size());
    ASSERT_EQ(closeFile(static_cast<int64_t>(image.size())), "");
    ASSERT_EQ(checkpoint(), "");
    ASSERT_EQ(closeStream(), "");
    EXPECT_TRUE(palisor::testing::eventually([&] { return _doneReports.load() == 1; }));
    EXPECT_EQ(_server->callsOf(agent_test::taskMethod("ResumeTask")).size(), 1u);
    DedupEngine::Grpc::Backup::Stream::CloseStream::Request suspended;
    ASSERT_TRUE(_server->callsOf(agent_test::streamMethod("CloseStream")).front().parseRequest(suspended));
    EXPECT_TRUE(suspended.is_suspended());
    // The server was asked three times whether to resume, with a pause of ten seconds between.
    EXPECT_GE(_sleeps.requested().size(), 2u * 100u);
    expectRebuilt("vm/disk.img", image, _sequenceIds);
}

TEST_F(StreamSessionSuspendTest, AResumeAtAnotherOffsetFailsTheStream)
{
    const SourceImage image = agent_test::mixedImage(4 * MiB);
    suspendAfter(image, 2 * MiB, 1 * MiB);
    RequestCmd::WriteShm request;
    request.records.resize(1);
    request.records[0].offset = static_cast<int64_t>(2 * MiB);
    request.records[0].len = static_cast<int64_t>(Block);
    request.bufSlotId = 0;
    ResponseCmd::WriteShm response;
    const std::string refused = call(CMD_WRITE_SHM, request, response);
    EXPECT_NE(refused.find("resume file offset not matched: server[1048576], agent[2097152]"), std::string::npos)
        << refused;
}

// A suspension queued behind a checkpoint that failed cannot flush: it ends at once with the stored
// error, the intake goes on and the checkpoint queued behind it is answered.
TEST_F(StreamSessionSuspendTest, ASuspensionThatCannotStartEndsAndTheQueueGoesOn)
{
    std::promise<void> arrived;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    _server->respond(agent_test::streamMethod("Checkpoint"), [&](const palisor::testing::CapturedCall&) {
        arrived.set_value();
        answered.wait();
        DedupEngine::Grpc::Backup::Stream::Checkpoint::Response other;
        other.add_commit_infos()->set_stream_id(99);
        return palisor::testing::Outcome::reply(other);
    });
    ASSERT_EQ(closeFile(0), "");
    RequestCmd::CheckPoint request;
    request.rootPath = _repo.path();
    _client.sendAsync(CMD_CHECKPOINT, request);
    arrived.get_future().wait();
    const auto keepAlives = [&] { return _server->callsOf(agent_test::streamMethod("KeepAlive")).size(); };
    const size_t before = keepAlives();
    _service->suspendStream(12, std::nullopt);
    // The first keep-alive after this reports the suspension. The held answer goes in any case.
    EXPECT_TRUE(palisor::testing::eventually([&] { return keepAlives() >= before + 2; }));
    _client.sendAsync(CMD_CHECKPOINT, request);
    answer.set_value();
    std::vector<std::string> errors;
    for (int i = 0; i < 2; ++i) {
        ResponseCmd::CheckPoint response;
        ResponseCmd::Notify notify;
        int64_t budget = 20000;
        _client.recvResponse(CMD_CHECKPOINT, response, notify, budget);
        errors.push_back(response.err);
    }
    EXPECT_NE(errors[0].find("stream id [1] not found in response["), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("worker process is already failed"), std::string::npos) << errors[1];
    _client.sendAsync(CMD_GET_STATISTIC, RequestCmd::GetStatistic());
    ResponseCmd::GetStatistic statistic;
    ResponseCmd::Notify notify;
    int64_t budget = 20000;
    _client.recvResponse(CMD_GET_STATISTIC, statistic, notify, budget);
    EXPECT_EQ(statistic.err, "");
    EXPECT_TRUE(_server->callsOf(agent_test::streamMethod("CloseStream")).empty());
    EXPECT_EQ(_doneReports.load(), 0);
}

// The resume waits for the task's job for as long as the server says it runs; ending the session
// ends that wait.
TEST_F(StreamSessionSuspendTest, EndingTheSessionDuringTheResumesJobWaitReturnsPromptly)
{
    const std::string waitJob = "/DedupEngine.Grpc.BackupService.V1.BackupJobQueue/WaitJobUntil";
    DedupEngine::Grpc::Backup::JobQueue::WaitJobUntil::Response waiting;
    waiting.mutable_progress()->set_status(DedupEngine::Grpc::Backup::JobQueue::Waiting);
    _server->setStanding(waitJob, palisor::testing::Outcome::reply(waiting));
    const SourceImage image = agent_test::mixedImage(2 * MiB);
    suspendAfter(image, 1 * MiB, 1 * MiB);
    ASSERT_TRUE(palisor::testing::eventually([&] { return _server->callsOf(waitJob).size() >= 3; }));
    const auto start = std::chrono::steady_clock::now();
    _session->notifyToEnd();
    EXPECT_TRUE(palisor::testing::eventually([&] { return _doneReports.load() == 1; }));
    _session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
