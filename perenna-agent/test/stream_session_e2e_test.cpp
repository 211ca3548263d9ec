// Whole backups through a stream session of the worker, driven over its socket by the protocol
// client with the data in the mapped write buffer, checked by rebuilding the file from what the
// stateful loopback backup server recorded and stored.
#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/sha.h>

#include <deque>
#include <functional>

#include "jobqueue.pb.h"
#include "orvik/utility"
#include "palisor/testing/environment.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/rebuilt_file.h"
#include "support/source_images.h"
#include "support/stream_session_client.h"

namespace {

using namespace DedupAgent::Worker;
using agent_test::SourceImage;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Block = SourceImage::BlockSize;
constexpr uint64_t SlotLen = 2 * MiB;

enum class Kind { Data, Zero, Hole };

Kind kindAt(const SourceImage& image, uint64_t offset)
{
    if (image.holeUnits.count(offset / SourceImage::HoleUnit) != 0) {
        return Kind::Hole;
    }
    const char* block = image.bytes.data() + offset;
    return std::all_of(block, block + Block, [](char c) { return c == 0; }) ? Kind::Zero : Kind::Data;
}

class StreamSessionE2ETest : public agent_test::StreamSessionFixture {
protected:
    // One request: the records of one stretch of the file and the bytes they put into the slot.
    using FillRequest = std::function<RequestCmd::WriteShm(uint64_t start, char* slotBytes)>;

    // Requests of `stretch` bytes of the file each, alternating between the two slots with both
    // in flight: a slot is written again only once its previous request was answered.
    void writeFile(uint64_t size, uint64_t stretch, const FillRequest& fill) { writeFile(0, size, stretch, fill); }
    void writeFile(uint64_t begin, uint64_t end, uint64_t stretch, const FillRequest& fill)
    {
        std::deque<uint64_t> pending;
        const auto answer = [&] {
            ResponseCmd::WriteShm response;
            ResponseCmd::Notify notify;
            int64_t budget = Client::NoLimit;
            _client.recvResponse(CMD_WRITE_SHM, response, notify, budget);
            EXPECT_EQ(response.err, "");
            EXPECT_EQ(notify.err, "");
            EXPECT_EQ(response.seqId, pending.front());
            pending.pop_front();
        };
        uint64_t seq = 0;
        for (uint64_t start = begin; start < end; start += stretch, ++seq) {
            if (pending.size() == 2) {
                answer();
            }
            const int slotId = static_cast<int>(seq % 2);
            RequestCmd::WriteShm request = fill(start, slot(slotId));
            request.seqId = seq;
            request.bufSlotId = static_cast<int16_t>(slotId);
            _client.sendAsync(CMD_WRITE_SHM, request);
            pending.push_back(seq);
        }
        while (!pending.empty()) {
            answer();
        }
    }

    // Data records carry the raw bytes; zeros and holes travel as descriptions only.
    void writeRaw(const SourceImage& image) { writeRaw(image, 0, image.size()); }
    void writeRaw(const SourceImage& image, uint64_t begin, uint64_t last)
    {
        writeFile(begin, last, SlotLen, [&](uint64_t start, char* bytes) {
            RequestCmd::WriteShm request;
            const uint64_t end = std::min(start + SlotLen, last);
            for (uint64_t offset = start; offset < end;) {
                const Kind kind = kindAt(image, offset);
                uint64_t runEnd = offset + Block;
                while (runEnd < end && kindAt(image, runEnd) == kind) {
                    runEnd += Block;
                }
                RequestCmd::WriteShm::DataRecord record;
                record.offset = static_cast<int64_t>(offset);
                record.len = static_cast<int64_t>(runEnd - offset);
                record.type = kind == Kind::Data ? DedupEngine::Data
                                                 : (kind == Kind::Zero ? DedupEngine::Zero : DedupEngine::Hole);
                record.slotOffset = static_cast<int32_t>(offset - start);
                if (kind == Kind::Data) {
                    std::memcpy(bytes + record.slotOffset, image.bytes.data() + offset, runEnd - offset);
                }
                request.records.push_back(record);
                offset = runEnd;
            }
            return request;
        });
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
                    char compressed[LZ4_COMPRESSBOUND(4096)];
                    const int size =
                        LZ4_compress_default(unit, compressed, static_cast<int>(Block), sizeof(compressed));
                    const bool shorter = size > 0 && static_cast<uint64_t>(size) < Block;
                    const uint16_t stored = shorter ? static_cast<uint16_t>(size) : static_cast<uint16_t>(Block);
                    entry[32] = static_cast<char>(stored & 0xff);
                    entry[33] = static_cast<char>(stored >> 8);
                    std::memcpy(entry + 34, shorter ? compressed : unit, stored);
                    used += 34 + stored;
                }
                record.len = used - record.slotOffset;
                request.records.push_back(record);
            }
            EXPECT_LE(static_cast<uint64_t>(used), SlotLen);
            return request;
        });
    }

    void expectRebuilt(const std::string& path, const SourceImage& image, std::vector<uint64_t> sequenceIds)
    {
        const auto file = _service->file(path);
        ASSERT_TRUE(file.has_value());
        agent_test::copyBucketsFromDataChannel(*file, _server->dataChannel(), sequenceIds, _pool.path());
        const std::string rebuilt = agent_test::rebuildFile(
            *file, _pool.path(), _encrypted ? std::optional(agent_test::SessionDataKey) : std::nullopt);
        ASSERT_EQ(rebuilt.size(), image.size());
        const auto [at, _] = std::mismatch(rebuilt.begin(), rebuilt.end(), image.bytes.begin());
        EXPECT_TRUE(at == rebuilt.end()) << "the rebuilt file differs first at byte " << (at - rebuilt.begin());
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

TEST_F(StreamSessionE2ETest, CompressedChunkStreamRebuildsByteExact)
{
    startSession(Mode::CompressedChunk, false);
    const SourceImage image = agent_test::mixedImage(9 * MiB);
    backUp(image, [&] { writeCompressedChunks(image); });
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

} // namespace
