// A backup whose PalisorProxy is killed mid-stream: the client resumes the task, a new worker's
// stream resumes the old one on the server and writes the file on from where the server's copy
// ends, and the file rebuilds byte-exact from what the server stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/sleep_recorder.h"
#include "support/rebuilt_file.h"
#include "support/source_images.h"
#include "support/worker_repository.h"
#include "zelmdedup-agent/backup/backup_task.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"

namespace {

using agent_test::WorkerRepository;
using DedupAgent::Backup::DedupFile;
using DedupAgent::Backup::StreamAction;
using DedupAgent::Backup::StreamPtr;
using palisor::testing::StatefulBackupService;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Block = agent_test::SourceImage::BlockSize;
constexpr uint64_t PieceLen = 2 * MiB;
// A full bucket closes without a checkpoint.
constexpr uint64_t BucketBytes = DedupEngine::BUCKET_MAX_CHUNK_NUM * Block;
constexpr int64_t NoLimit = DedupAgent::Worker::Client::NoLimit;
constexpr const char* FilePath = "vm/disk.img";

std::string uniqueImage(uint64_t bytes)
{
    std::string image(bytes, '\0');
    for (uint64_t block = 0; block < bytes / Block; ++block) {
        agent_test::fillRandomBlock(image.data() + block * Block, 7000000 + block);
    }
    return image;
}

// [from, to) of the image into the open file in pieces of one slot, each offered again while both
// slots are busy.
void writeRange(DedupFile& file, const std::string& image, uint64_t from, uint64_t to)
{
    for (uint64_t offset = from; offset < to;) {
        const uint64_t len = std::min(PieceLen, to - offset);
        try {
            file.write(offset, image.data() + offset, len, DedupEngine::Data, 20, orvik::ChargeInfo::ByTransferSize);
            offset += len;
        } catch (const orvik::exception::DedupEngine::WriteBufferFull&) {
            // Both slots still busy: the same piece again.
        }
    }
}

std::shared_ptr<DedupEngine::IoHelper> localIo()
{
    return DedupEngine::IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                                          DedupEngine::IoHelper::Mode::Default);
}

void checkpoint(const StreamPtr& stream)
{
    StreamAction::checkpoint(stream);
    ASSERT_TRUE(StreamAction::waitCheckpoint(stream, NoLimit).first);
}

// The files whose upload the data channel saw to its close; a killed worker leaves one torn.
std::set<std::string> closedUploads(const palisor::testing::LoopbackDataChannel& channel)
{
    using Upload = orvik::Grpc::DataChannel::DataChannelStream;
    std::map<size_t, std::string> open;
    std::set<std::string> closed;
    for (const auto& logged : channel.requests()) {
        if (!logged.upload) {
            continue;
        }
        if (logged.upload->request_type() == Upload::META_REQUEST) {
            open[logged.stream] = logged.upload->file_path();
        } else if (logged.upload->request_type() == Upload::CLOSE_FILE_REQUEST) {
            closed.insert(open[logged.stream]);
        }
    }
    return closed;
}

// The stored bytes that each stored version (by sequence id) of the file's buckets holds at every
// chunk address the file uses.
std::map<uint64_t, std::map<uint64_t, std::string>> storedVersions(const StatefulBackupService::StoredFile& file,
                                                                   const palisor::testing::LoopbackDataChannel& channel,
                                                                   const std::vector<uint64_t>& sequenceIds)
{
    const std::set<std::string> closed = closedUploads(channel);
    std::map<uint64_t, std::map<uint64_t, std::string>> versions;
    for (const uint64_t sequenceId : sequenceIds) {
        const palisor::testing::TempDir pool;
        agent_test::copyBucketsFromDataChannel(file, channel, {sequenceId}, pool.path());
        for (const DedupEngine::SegmentInfo& segment : file.segments) {
            if (!segment.hasAddress()) {
                continue;
            }
            DedupEngine::ChunkAddress address = segment.getAddress();
            const std::string name =
                DedupEngine::getBucketRelativePath(address.getStreamID(), address.getBucketID()).str() + "." +
                std::to_string(sequenceId);
            if (closed.count(name) == 0) {
                continue;
            }
            const DedupEngine::BucketFileRead bucket(orvik::Path(pool.path()), address.getStreamID(),
                                                     address.getBucketID());
            for (uint64_t i = 0; i < segment.getNum(); ++i, address.advance(1, true)) {
                auto [data, infos] = bucket.read(address.getChunkIdx(), 1, false);
                versions[address.exportData()][sequenceId] = std::string(data.get(), infos.at(0).size);
            }
        }
    }
    return versions;
}

// When the worker is killed.
enum class Moment {
    // Once the buckets up to the last have filled and reached the server, the rest of what was
    // written still in the worker.
    BucketsReachedServer,
    // While the server holds back the answer to the next checkpoint, once the worker has flushed
    // everything for it.
    InCheckpoint,
    // Once the server has applied the next checkpoint, while its answer is held back: the worker
    // never commits it locally.
    AfterCheckpointAnswer,
    // Once a checkpoint closed the first bucket and its upload has closed, while the server holds
    // back the answer to the first write update.
    BeforeAnyWriteUpdate,
};

struct Crash {
    const char* name;
    // Where the server starts the stream's buckets.
    uint64_t firstBucketId;
    // Written and checkpointed before the rest.
    uint64_t checkpointedBytes;
    // Written before the worker is killed, and the whole file.
    uint64_t writtenBytes;
    uint64_t size;
    // The range the server holds and the agent did not commit when the worker is killed:
    // [first, last].
    uint64_t uncommittedFirst;
    uint64_t uncommittedLast;
    // Where the file's stored segments end then.
    uint64_t serverEnd;
    Moment moment = Moment::BucketsReachedServer;
};

// What the client knows once its worker was killed and it resumed the task.
struct Killed {
    uint64_t sequenceId;
    uint8_t streamId;
    pid_t pid;
    DedupAgent::Backup::ResumeTask::InterruptedFile interrupted;
};

// Writes the image into a stream of a new worker and kills the worker with SIGKILL as the crash
// says; then resumes the task as the client of a lost stream does.
void killMidStream(WorkerRepository& repo, const Crash& c, const std::string& image, Killed& killed)
{
    const DedupAgent::StreamOperationMode mode{true, DedupAgent::BackupFileMode::Normal};
    killed.sequenceId = repo.service.lastCommitId();
    StreamPtr stream =
        DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), nullptr, mode);
    killed.pid = StreamAction::getProcessId(stream);
    killed.streamId = StreamAction::getStreamId(stream);
    {
        DedupFile file(stream, DedupFile::BeginParams(orvik::Path(FilePath), "Linux", orvik::Path(),
                                                      DedupEngine::FileExtraFlag(), orvik::TargetInfo{"vm", "disk"}, {},
                                                      "chain-1"));
        writeRange(file, image, 0, c.checkpointedBytes);
        if (c.checkpointedBytes != 0) {
            checkpoint(stream);
            ASSERT_EQ(repo.service.lastCommitId(), c.uncommittedFirst);
        }
        using Held = StatefulBackupService::Held;
        if (c.moment == Moment::BeforeAnyWriteUpdate) {
            repo.service.holdNext(Held::WriteUpdate);
        }
        writeRange(file, image, c.checkpointedBytes, c.writtenBytes);
        if (c.moment == Moment::InCheckpoint || c.moment == Moment::AfterCheckpointAnswer) {
            repo.service.holdNext(c.moment == Moment::InCheckpoint ? Held::Checkpoint : Held::CheckpointAnswer);
        }
        if (c.moment != Moment::BucketsReachedServer) {
            StreamAction::checkpoint(stream);
        }
        const std::string firstBucket = DedupEngine::getBucketRelativePath(killed.streamId, c.firstBucketId).str() +
                                        "." + std::to_string(killed.sequenceId);
        ASSERT_TRUE(palisor::testing::eventually(
            [&] {
                switch (c.moment) {
                case Moment::InCheckpoint:
                    return repo.service.held(Held::Checkpoint);
                case Moment::AfterCheckpointAnswer:
                    return repo.service.held(Held::CheckpointAnswer);
                case Moment::BeforeAnyWriteUpdate:
                    return repo.service.held(Held::WriteUpdate) &&
                           closedUploads(repo.server.dataChannel()).count(firstBucket) != 0;
                case Moment::BucketsReachedServer:
                    break;
                }
                return repo.service.lastCommitId() > c.uncommittedLast;
            },
            std::chrono::seconds(60)));
        ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
        ASSERT_TRUE(agent_test::workerEnded(killed.pid));
        for (const Held call : {Held::Checkpoint, Held::CheckpointAnswer, Held::WriteUpdate}) {
            repo.service.release(call);
        }
    }
    stream.reset();
    // Without an answered write update nothing was committed.
    ASSERT_EQ(repo.service.lastCommitId(),
              c.moment == Moment::BeforeAnyWriteUpdate ? killed.sequenceId : c.uncommittedLast + 1);

    std::unique_ptr<DedupAgent::Backup::ResumeTask> task;
    {
        // The waits for the server's resume request return at once.
        const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
        task = DedupAgent::Backup::resumeTask(repo.destination());
    }
    ASSERT_TRUE(task->getInterruptedFile().has_value());
    killed.interrupted = *task->getInterruptedFile();
    EXPECT_EQ(killed.interrupted.path.str(), FilePath);
    EXPECT_FALSE(killed.interrupted.closed);
    // Everything the killed worker's write updates placed, no more.
    ASSERT_EQ(killed.interrupted.offset, c.serverEnd);
}

// A new worker's stream resumes the killed one and writes the file on from the server's end; the
// file rebuilds byte-exact from the buckets both workers stored, and where both stored a bucket to
// its end, they stored the same bytes at every address.
void resumeAndRebuild(WorkerRepository& repo, const Crash& c, const std::string& image, const Killed& killed)
{
    const uint64_t resumedSequence = repo.service.lastCommitId();
    StreamPtr stream = DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), nullptr,
                                                               {true, DedupAgent::BackupFileMode::Normal});
    const pid_t resumed = StreamAction::getProcessId(stream);
    EXPECT_NE(resumed, killed.pid);
    EXPECT_EQ(StreamAction::getStreamId(stream), killed.streamId);
    {
        DedupFile file(stream, DedupFile::ResumeParams{
                                   killed.interrupted.path, orvik::Path(), DedupEngine::FileExtraFlag(), {}, {}});
        writeRange(file, image, killed.interrupted.offset, c.size);
        file.close(DedupFile::EndParams{c.size, ""});
        EXPECT_TRUE(file.waitClose(NoLimit));
    }
    checkpoint(stream);
    stream.reset();
    EXPECT_TRUE(agent_test::workerEnded(resumed));

    const auto stored = repo.service.file(FilePath);
    ASSERT_TRUE(stored.has_value());
    const std::vector<uint64_t> sequenceIds{killed.sequenceId, resumedSequence};
    const palisor::testing::TempDir pool;
    agent_test::copyBucketsFromDataChannel(*stored, repo.server.dataChannel(), sequenceIds, pool.path());
    const std::string rebuilt = agent_test::rebuildFile(*stored, pool.path(), std::nullopt);
    ASSERT_EQ(rebuilt.size(), image.size());
    EXPECT_TRUE(rebuilt == image);
    for (const auto& [address, byVersion] : storedVersions(*stored, repo.server.dataChannel(), sequenceIds)) {
        for (const auto& [sequenceId, bytes] : byVersion) {
            EXPECT_EQ(bytes, byVersion.begin()->second)
                << DedupEngine::ChunkAddress(address).str() << " of sequence " << sequenceId;
        }
    }
}

StatefulBackupService::Settings settingsOf(const Crash& c)
{
    StatefulBackupService::Settings settings;
    settings.firstBucketId = c.firstBucketId;
    settings.targetInfo.emplace("host", "h-1");
    return settings;
}

// In a repository of the given deduplication source, the image's worker killed as the crash says
// and the task resumed; then `body`.
void afterAKill(const Crash& c, DedupEngine::DedupSource source,
                const std::function<void(WorkerRepository&, const std::string& image, const Killed&)>& body)
{
    agent_test::inWorkerRepository(
        false,
        [&](WorkerRepository& repo) {
            const std::string image = uniqueImage(c.size);
            Killed killed;
            ASSERT_NO_FATAL_FAILURE(killMidStream(repo, c, image, killed));
            body(repo, image, killed);
        },
        settingsOf(c), source);
}

// One full bucket is committed, the rest of the file never reached the server.
const Crash BeforeTheFirstCheckpoint{"BeforeTheFirstCheckpoint", 100, 0,   BucketBytes + 16 * MiB,
                                     BucketBytes + 16 * MiB,     100, 100, BucketBytes};
// Checkpointed at 1023; two full buckets later the server holds 1023 and 1024 uncommitted.
const Crash BetweenCheckpoints{
    "BetweenCheckpointsAcrossAGroupBoundary", 1022, 8 * MiB, 8 * MiB + 2 * BucketBytes + 16 * MiB,
    8 * MiB + 2 * BucketBytes + 16 * MiB,     1023, 1024,    8 * MiB + 2 * BucketBytes};
// Checkpointed at 1023, then a checkpoint flushed 1023 to 1025: the worker is killed at `moment` of that one.
Crash inTheSecondCheckpoint(const char* name, Moment moment)
{
    return {name,
            1022,
            8 * MiB,
            8 * MiB + 2 * BucketBytes + 16 * MiB,
            8 * MiB + 2 * BucketBytes + 24 * MiB,
            1023,
            1025,
            8 * MiB + 2 * BucketBytes + 16 * MiB,
            moment};
}
// The server never answered that checkpoint.
const Crash InAnUnansweredCheckpoint =
    inTheSecondCheckpoint("InAnUnansweredCheckpointAcrossAGroupBoundary", Moment::InCheckpoint);
// The server applied that checkpoint; the worker never committed it.
const Crash AfterACheckpointAnswer =
    inTheSecondCheckpoint("AfterAnAnsweredCheckpointBeforeTheLocalCommit", Moment::AfterCheckpointAnswer);
// The first bucket reached the server and no write update was answered: the server holds the
// bucket, referenced by nothing, and the resumed stream, given the same sequence id and the same
// first bucket, stores it again over that copy.
const Crash BeforeAnyWriteUpdate{
    "AfterABucketUploadBeforeAnyWriteUpdate", 100, 0, 2 * MiB, 16 * MiB, 100, 99, 0, Moment::BeforeAnyWriteUpdate};

class CrashResumeE2E : public ::testing::TestWithParam<Crash> {};

TEST_P(CrashResumeE2E, AKilledWorkersStreamResumesInANewWorkerAndTheFileRebuildsByteExact)
{
    const Crash& c = GetParam();
    afterAKill(c, DedupEngine::DedupSource::Server,
               [&](WorkerRepository& repo, const std::string& image, const Killed& killed) {
                   resumeAndRebuild(repo, c, image, killed);
               });
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashResumeE2E,
                         ::testing::Values(BeforeTheFirstCheckpoint, BetweenCheckpoints, InAnUnansweredCheckpoint,
                                           BeforeAnyWriteUpdate),
                         [](const ::testing::TestParamInfo<Crash>& info) { return info.param.name; });

// An agent that keeps its own bucket metadata (agent-side deduplication) and was killed in a
// checkpoint had flushed every group: the resume reads the uncommitted buckets from its own files
// (over the data channel a group read from the server's copy would fail the resume), or completes
// the commit the server already applied, and afterwards the committed metadata holds every bucket
// of the file with its chunks' fingerprints; the next backup of the repository starts.
class CrashResumeAgentSourceE2E : public ::testing::TestWithParam<Crash> {};

TEST_P(CrashResumeAgentSourceE2E, AWorkerKilledInACheckpointLeftWholeGroupsThatTheResumeCommits)
{
    const Crash& c = GetParam();
    afterAKill(c, DedupEngine::DedupSource::Agent,
               [&](WorkerRepository& repo, const std::string& image, const Killed& killed) {
                   resumeAndRebuild(repo, c, image, killed);

                   const DedupEngine::RepositoryAgent repository{orvik::Path(repo.root)};
                   // The resumed stream's own bucket follows the range.
                   EXPECT_EQ(DedupEngine::CommitBucketIdFile(repository.getDataPath()).load()[killed.streamId],
                             c.uncommittedLast + 2);
                   DedupEngine::BucketMetaRead committed(localIo());
                   uint64_t offset = 0;
                   for (uint64_t bucket = c.firstBucketId; offset < c.size; ++bucket) {
                       SCOPED_TRACE(bucket);
                       const auto [fingerprints, chunkNum] =
                           committed.loadFingerprint(repository.getPoolPath(), killed.streamId, bucket);
                       for (uint16_t i = 0; i < chunkNum; ++i, offset += Block) {
                           DedupEngine::ChunkInfo chunk(offset, image.data() + offset, Block);
                           chunk.computeFingerprintInplace();
                           ASSERT_EQ(std::memcmp(fingerprints.get() + size_t{i} * DedupEngine::CHUNK_HASH_LENGTH,
                                                 chunk.getFingerprint().data(), DedupEngine::CHUNK_HASH_LENGTH),
                                     0)
                               << "chunk " << i;
                       }
                   }
                   EXPECT_EQ(offset, c.size);
                   StreamPtr next = DedupAgent::Backup::createAndInitStream(
                       orvik::Path(repo.root), repo.destination(), nullptr, {true, DedupAgent::BackupFileMode::Normal});
                   const pid_t nextWorker = StreamAction::getProcessId(next);
                   next.reset();
                   EXPECT_TRUE(agent_test::workerEnded(nextWorker));
               });
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashResumeAgentSourceE2E,
                         ::testing::Values(InAnUnansweredCheckpoint, AfterACheckpointAnswer),
                         [](const ::testing::TestParamInfo<Crash>& info) { return info.param.name; });

// Killed while appending, the worker never finished the group it was appending to: that group fails
// its check and the resume reads it from the server's copy, for which the data channel hands out
// no file readers. The new stream is refused, and the committed metadata still holds the checkpoint.
TEST(CrashResumeAgentSourceKill, TheGroupAKilledAppendLeftIsReadFromTheServersCopyWhichTheDataChannelCannotHandOut)
{
    const Crash& c = BetweenCheckpoints;
    afterAKill(c, DedupEngine::DedupSource::Agent,
               [&](WorkerRepository& repo, const std::string&, const Killed& killed) {
                   palisor::testing::expectError<orvik::exception::Exception>(
                       [&] {
                           DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), nullptr,
                                                                   {true, DedupAgent::BackupFileMode::Normal});
                       },
                       "not implemented");
                   const DedupEngine::RepositoryAgent repository{orvik::Path(repo.root)};
                   const uint64_t lastCommitted = c.uncommittedFirst - 1;
                   DedupEngine::BucketMeta::CheckBucketMetaCrc(DedupEngine::getBucketInfoPath(
                       repository.getPoolPath(), DedupEngine::GroupID(killed.streamId, lastCommitted)));
                   const auto [fingerprints, chunkNum] = DedupEngine::BucketMetaRead(localIo()).loadFingerprint(
                       repository.getPoolPath(), killed.streamId, lastCommitted);
                   EXPECT_EQ(chunkNum, c.checkpointedBytes / Block);
               });
}

} // namespace
