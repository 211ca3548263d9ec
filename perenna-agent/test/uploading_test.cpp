// The loopback backup server and the cloud fakes serve on gRPC and httplib threads: kept out of
// the thread-sanitizer run.
#include "module/uploading.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvik/data_channel/data_channel_agent.h"
#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/object_store_account.h"
#include "palisor/testing/own_thread.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "support/addressed_jobs.h"
#include "support/stage_stream.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using agent_test::CapturedEmit;
using DedupEngine::BucketFileWrite;
using DedupEngine::BucketWriter;
using orvik::AuthInfo;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;
using palisor::testing::LoopbackDataChannel;

constexpr uint32_t CompressCrc = DedupEngine::BUCKET_MODE_COMPRESS | DedupEngine::BUCKET_MODE_CHUNK_CRC;
// More than one data-channel block of 2 MiB.
constexpr uint32_t LargeBucketChunks = 600;

std::unique_ptr<BucketFileWrite> finishedBucket(uint8_t streamId, uint64_t bucketId, uint32_t chunks,
                                                std::unique_ptr<BucketWriter> writer)
{
    auto bucket = std::make_unique<BucketFileWrite>(streamId, bucketId, CompressCrc, std::nullopt, std::move(writer));
    for (uint32_t i = 0; i < chunks; ++i) {
        const std::string bytes = agent_test::randomBlock(i + static_cast<uint32_t>(bucketId));
        bucket->writeBuf(DedupEngine::CompressType::None, DedupEngine::Chunk(bytes.data(), bytes.size()));
    }
    bucket->flush();
    return bucket;
}

std::unique_ptr<BucketFileWrite> collectedBucket(uint8_t streamId, uint64_t bucketId, uint32_t chunks)
{
    return finishedBucket(streamId, bucketId, chunks, std::make_unique<DedupEngine::ChunkCollectorBucketWriter>());
}

// The same bucket built as one image in memory: what must arrive.
std::string imageOf(uint8_t streamId, uint64_t bucketId, uint32_t chunks)
{
    auto bucket = finishedBucket(streamId, bucketId, chunks, std::make_unique<DedupEngine::InMemoryBucketWriter>());
    const std::unique_ptr<BucketWriter> writer = bucket->releaseBucketWriter();
    const auto& memory = dynamic_cast<const DedupEngine::InMemoryBucketWriter&>(*writer);
    return {memory.cdata(), memory.size()};
}

std::string versioned(const orvik::Path& relative, uint64_t sequenceId)
{
    return relative.str() + "." + std::to_string(sequenceId);
}

// A thread keeps its data-channel agents until it ends: a test that uploads does so on a thread of its own, so that no
// agent, nor the gRPC channel it holds, outlives the test.
class UploadingTest : public agent_test::StageStreamTest {
protected:
    void SetUp() override
    {
        openStream();
        _stage = std::make_unique<UploadingModule>(*_stream);
    }

    // An uploading job with two file compositions and, with a bucket id, that bucket.
    std::unique_ptr<UploadingJob> uploadingJob(uint64_t seq, std::optional<uint64_t> bucketId,
                                               uint32_t chunks = LargeBucketChunks, StreamState* stream = nullptr)
    {
        ComposingJobs composed;
        composed.push_back(std::make_unique<ComposingJob>(_file, -1, SegmentList{}));
        composed.push_back(std::make_unique<ComposingJob>(agent_test::openedFile("dir/b.img", 8), 0, SegmentList{}));
        _lastComposed = {composed[0].get(), composed[1].get()};
        const uint8_t streamId = (stream ? stream : _stream.get())->getStreamID();
        std::unique_ptr<BucketFileWrite> bucket = bucketId ? collectedBucket(streamId, *bucketId, chunks) : nullptr;
        return std::make_unique<UploadingJob>(seq, bucketId, std::move(composed), std::move(bucket));
    }
    uint64_t feed(std::unique_ptr<Job> job, UploadingModule* stage = nullptr)
    {
        Module::Report report;
        return (stage ? stage : _stage.get())->run(std::move(job), _out.emit(), report);
    }
    // Where a bucket of the stream lands on the server.
    std::string remotePathOf(uint64_t bucketId, const StreamState& stream) const
    {
        return versioned(DedupEngine::getBucketRelativePath(stream.getStreamID(), bucketId), stream.getSequenceID());
    }
    LoopbackDataChannel& channel() { return _server.dataChannel(); }
    // The token of the data-channel stream that opened `path`.
    std::optional<std::string> tokenThatStored(const std::string& path)
    {
        for (const LoopbackDataChannel::LoggedRequest& request : channel().requests()) {
            if (request.upload && request.upload->file_path() == path) {
                return channel().streams().at(request.stream).metadataValue("token");
            }
        }
        return std::nullopt;
    }
    // Offsets of the data writes, per data-channel stream.
    std::vector<std::vector<uint64_t>> writeOffsets()
    {
        std::vector<std::vector<uint64_t>> offsets(channel().streams().size());
        for (const LoopbackDataChannel::LoggedRequest& request : channel().requests()) {
            if (request.upload && request.dataSize > 0) {
                offsets.at(request.stream).push_back(request.upload->offset());
            }
        }
        return offsets;
    }

    OpenedFilePtr _file = agent_test::openedFile(agent_test::FilePath);
    std::unique_ptr<UploadingModule> _stage;
    CapturedEmit _out;
    // The compositions of the last job made, as they must be handed on.
    std::vector<const ComposingJob*> _lastComposed;
    palisor::testing::SleepRecorder<orvik::setSleepHook> _sleeps;
};

TEST_F(UploadingTest, ABucketArrivesWholeAndItsCompositionsGoOnWithTheStoredSize)
{
    palisor::testing::onAThreadOfItsOwn([&] {
        const uint8_t streamId = _stream->getStreamID();
        auto job = uploadingJob(3, 100);
        const std::vector<const ComposingJob*> composed = _lastComposed;
        const std::string image = imageOf(streamId, 100, LargeBucketChunks);

        EXPECT_EQ(feed(std::move(job)), image.size());
        EXPECT_EQ(channel().file(remotePathOf(100, *_stream)), image);
        EXPECT_EQ(writeOffsets(),
                  (std::vector<std::vector<uint64_t>>{{0, orvik::DataChannelAgent::WriteRequestChunkSize}}));

        ASSERT_EQ(_out.jobs.size(), 1u);
        EXPECT_EQ(_out.nextStages, std::vector<int>{-1});
        const auto& updating = _out.at<UpdatingJob>(0);
        EXPECT_EQ(updating.seqID, 3u);
        EXPECT_EQ(updating.getCompressedSize(), image.size());
        std::vector<const ComposingJob*> handedOn;
        for (const auto& file : updating.refUploadingFiles()) {
            handedOn.push_back(file.get());
        }
        EXPECT_EQ(handedOn, composed);

        feed(uploadingJob(4, 101, 3));
        EXPECT_EQ(channel().file(remotePathOf(101, *_stream)), imageOf(streamId, 101, 3));
        ASSERT_EQ(channel().streams().size(), 1u) << "the thread's agent of the stream is reused";
        EXPECT_EQ(channel().streams()[0].metadataValue("token"), agent_test::StreamToken);
    });
}

TEST_F(UploadingTest, AJobWithoutBucketStoresNothingAndHandsItsCompositionsOn)
{
    EXPECT_EQ(feed(uploadingJob(5, std::nullopt)), 0u);
    ASSERT_EQ(_out.jobs.size(), 1u);
    const auto& updating = _out.at<UpdatingJob>(0);
    EXPECT_EQ(updating.seqID, 5u);
    EXPECT_EQ(updating.getCompressedSize(), 0u);
    ASSERT_EQ(updating.refUploadingFiles().size(), 2u);
    EXPECT_EQ(updating.refUploadingFiles()[0]->opFile, _file);
    EXPECT_TRUE(channel().streams().empty());
}

TEST_F(UploadingTest, ARetriedUploadSendsTheWholeBucketAgainFromOffsetZero)
{
    palisor::testing::onAThreadOfItsOwn([&] {
        palisor::testing::CapturedLog<Logger> log("DEFAULT");
        ASSERT_TRUE(log.ready());
        // The stream ends at the second data block: open, first block, then the failure.
        channel().endStreamAtMessage(3, grpc::Status(grpc::StatusCode::UNAVAILABLE, "pod going away"));
        feed(uploadingJob(0, 100));

        EXPECT_EQ(channel().file(remotePathOf(100, *_stream)), imageOf(_stream->getStreamID(), 100, LargeBucketChunks));
        const size_t block = orvik::DataChannelAgent::WriteRequestChunkSize;
        EXPECT_EQ(writeOffsets(), (std::vector<std::vector<uint64_t>>{{0, block}, {0, block}}));
        EXPECT_EQ(channel().streams()[1].metadataValue("data-channel-overwrite"), "true");
        EXPECT_EQ(_sleeps.requested(), std::vector<unsigned>{orvik::exponential_retry_seconds(0) * 1000000});
        EXPECT_EQ(_out.jobs.size(), 1u);
        EXPECT_TRUE(log.contains("write file by data channel, remote path[" + remotePathOf(100, *_stream) + "]"));
        EXPECT_FALSE(log.contains(agent_test::StreamToken));
        EXPECT_FALSE(log.contains(agent_test::AgentCredential));
    });
}

TEST_F(UploadingTest, AFailedUploadEmitsNothingAndTheNextBucketStillGoesThrough)
{
    palisor::testing::onAThreadOfItsOwn([&] {
        channel().endStreamAtMessage(2, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "refused"));
        EXPECT_THROW(feed(uploadingJob(0, 100, 3)), orvik::exception::Exception);
        EXPECT_TRUE(_out.jobs.empty());

        feed(uploadingJob(1, 101, 3));
        EXPECT_EQ(channel().file(remotePathOf(101, *_stream)), imageOf(_stream->getStreamID(), 101, 3));
        EXPECT_EQ(channel().streams().size(), 2u);
        EXPECT_EQ(channel().streams()[1].metadataValue("data-channel-overwrite"), std::nullopt);
    });
}

TEST_F(UploadingTest, TwoStreamsOnOneThreadEachUploadWithTheirOwnCredential)
{
    palisor::testing::onAThreadOfItsOwn([&] {
        const std::string otherToken = "stream-token-other";
        StreamState other(*_es, agent_test::krtDestination(_server.port(), otherToken), nullptr);
        ASSERT_NE(other.getStreamID(), _stream->getStreamID());
        UploadingModule otherStage(other);

        feed(uploadingJob(0, 100, 3));
        feed(uploadingJob(0, 100, 3, &other), &otherStage);
        feed(uploadingJob(1, 101, 3));

        EXPECT_EQ(tokenThatStored(remotePathOf(100, *_stream)), agent_test::StreamToken);
        EXPECT_EQ(tokenThatStored(remotePathOf(100, other)), otherToken);
        EXPECT_EQ(tokenThatStored(remotePathOf(101, *_stream)), agent_test::StreamToken);
        EXPECT_EQ(channel().file(remotePathOf(100, other)), imageOf(other.getStreamID(), 100, 3));
        EXPECT_EQ(channel().streams().size(), 2u) << "each stream keeps its own agent on the thread";
    });
}

TEST_F(UploadingTest, AThreadKeepsOnlyAHandfulOfAgents)
{
    palisor::testing::onAThreadOfItsOwn([&] {
        const auto targetOf = [&](uint8_t streamId) {
            return BucketUploadTarget{agent_test::krtDestination(_server.port(), "token-" + std::to_string(streamId)),
                                      streamId, 1, nullptr, std::nullopt};
        };
        const auto upload = [&](uint8_t streamId, uint64_t bucketId) {
            upload_bucket(targetOf(streamId), *collectedBucket(streamId, bucketId, 1));
        };
        constexpr uint8_t Streams = 8;
        for (uint8_t streamId = 1; streamId <= Streams; ++streamId) {
            upload(streamId, 100);
        }
        EXPECT_EQ(channel().streams().size(), Streams);
        upload(Streams, 101);
        EXPECT_EQ(channel().streams().size(), Streams) << "the latest stream's agent is kept";
        upload(1, 101);
        EXPECT_EQ(channel().streams().size(), Streams + 1u) << "the oldest agent was closed";
        EXPECT_EQ(tokenThatStored(versioned(DedupEngine::getBucketRelativePath(1, 101), 1)), "token-1");
    });
}

// A bucket name a killed predecessor of a resumed stream left on the server: refused to an ordinary
// upload, replaced by an overwriting one.
TEST_F(UploadingTest, AnOverwritingTargetReplacesABucketStoredUnderItsName)
{
    palisor::testing::onAThreadOfItsOwn([&] {
        BucketUploadTarget target{agent_test::krtDestination(_server.port(), "token-9"), 9, 1, nullptr, std::nullopt};
        const std::string path = versioned(DedupEngine::getBucketRelativePath(9, 100), 1);
        upload_bucket(target, *collectedBucket(9, 100, 1));
        EXPECT_NE(palisor::testing::messageOf([&] {
                      upload_bucket(target, *collectedBucket(9, 100, 2));
                  }).find("file exists"),
                  std::string::npos);
        EXPECT_EQ(channel().file(path), imageOf(9, 100, 1));

        target.overwrite = true;
        upload_bucket(target, *collectedBucket(9, 100, 2));
        EXPECT_EQ(channel().file(path), imageOf(9, 100, 2));
        EXPECT_EQ(channel().streams().back().metadataValue("data-channel-overwrite"), "true");
    });
}

TEST_F(UploadingTest, RefusesWhatItCannotUpload)
{
    expectError<InvalidArgument>([&] { feed(std::make_unique<FileJob>(_file, JobType::Zero, 0, 4096)); },
                                 "Error: wrong input job type");
    expectError<DedupException>([&] { feed(std::make_unique<UploadingJob>(0, 100, ComposingJobs{}, nullptr)); },
                                "bucket file missing for bucket[100]");

    palisor::testing::TempDir pool;
    auto onDisk = finishedBucket(
        _stream->getStreamID(), 100, 1,
        std::make_unique<DedupEngine::FileBucketWriter>(orvik::Path(pool.path()), _stream->getStreamID(), 100, 1));
    expectError<DedupException>(
        [&] { feed(std::make_unique<UploadingJob>(0, 100, ComposingJobs{}, std::move(onDisk))); }, "invalid cast");

    const orvik::AuthCredential credential("", "", "", "", "", "", std::nullopt, {}, "",
                                           orvik::AuthCredential::CRED_TOKEN);
    const AuthInfo none("a", "", credential, AuthInfo::DestinationInfo{});
    expectError<InvalidArgument>(
        [&] {
            upload_bucket({none, 1, 1, nullptr, std::nullopt}, *collectedBucket(1, 100, 1));
        },
        "Error: wrong destination type");
    EXPECT_TRUE(_out.jobs.empty());
    EXPECT_TRUE(channel().streams().empty());
}

TEST(BucketRemotePathTest, BackupServerKindsUseThePathAsItIsCloudKindsPutItInThePool)
{
    const orvik::Path relative("B");
    for (AuthInfo::AuthType kind : {AuthInfo::Local, AuthInfo::Vault, AuthInfo::Krt, AuthInfo::PeerKrt}) {
        EXPECT_EQ(bucket_remote_path(kind, relative, 7), orvik::Path("B.7")) << kind;
    }
    for (AuthInfo::AuthType kind : {AuthInfo::VyreBackup, AuthInfo::S3, AuthInfo::Azure}) {
        EXPECT_EQ(bucket_remote_path(kind, relative, 7), orvik::Path("@data/Pool/B.7")) << kind;
    }
    for (AuthInfo::AuthType kind : {AuthInfo::None, static_cast<AuthInfo::AuthType>(42)}) {
        expectError<InvalidArgument>([&] { bucket_remote_path(kind, relative, 7); }, "Error: wrong destination type");
    }
}

TEST(LocalUploadTest, TheBucketFileIsOnlyCheckedAndMustExist)
{
    palisor::testing::TempDir pool;
    const BucketUploadTarget local{AuthInfo::createLocalAuthInfo("acct"), 2, 9, nullptr, std::nullopt};
    const auto onDisk = [&](uint64_t bucketId) {
        return finishedBucket(
            2, bucketId, 3, std::make_unique<DedupEngine::FileBucketWriter>(orvik::Path(pool.path()), 2, bucketId, 9));
    };

    auto bucket = onDisk(100);
    const std::filesystem::path written = std::filesystem::path(pool.path()) / versioned(bucket->getRelativePath(), 9);
    ASSERT_TRUE(std::filesystem::exists(written));
    EXPECT_EQ(upload_bucket(local, *bucket), std::filesystem::file_size(written));
    EXPECT_TRUE(std::filesystem::exists(written)) << "the stored bucket stays";

    bucket = onDisk(101);
    const std::string missing = orvik::Path(pool.path()).join(versioned(bucket->getRelativePath(), 9)).str();
    std::filesystem::remove(missing);
    expectError<DedupException>([&] { upload_bucket(local, *bucket); }, "[" + missing + "] not exist");

    expectError<DedupException>([&] { upload_bucket(local, *collectedBucket(2, 102, 1)); }, "invalid cast");
}

// On a thread of its own that has ended on return: the thread's transfer and its kept-alive
// connection are gone before the fake store stops.
uint64_t uploadOnOwnThread(const BucketUploadTarget& target, BucketFileWrite& bucket)
{
    uint64_t stored = 0;
    palisor::testing::onAThreadOfItsOwn([&] { stored = upload_bucket(target, bucket); });
    return stored;
}

class CloudUploadTest : public ::testing::Test, protected palisor::testing::ObjectStoreAccount {
protected:
    BucketUploadTarget target(uint8_t streamId) const { return {auth, streamId, 7, nullptr, context}; }

    orvik::DedupResourceContext context{"acct-1", 4};
};

TEST_F(CloudUploadTest, TheBucketIsOneObjectInThePool)
{
    auto bucket = collectedBucket(3, 100, 5);
    const orvik::Path remote = bucket_remote_path(AuthInfo::VyreBackup, bucket->getRelativePath(), 7);
    const std::string image = imageOf(3, 100, 5);

    EXPECT_EQ(uploadOnOwnThread(target(3), *bucket), image.size());
    const DedupEngine::Remote::CloudTransfer transfer(auth, context);
    EXPECT_EQ(store.object(Container, transfer.getCloudPath(remote).str()), image);

    expectError<DedupException>(
        [&] {
            upload_bucket({auth, 3, 7, nullptr, std::nullopt}, *collectedBucket(3, 101, 1));
        },
        "DedupResourceContext is not initialized");
}

TEST_F(CloudUploadTest, EachStreamHasItsOwnTransferOnTheThread)
{
    const auto first = UploadingModule::GetCloudTransfer(auth, context, 3);
    EXPECT_EQ(UploadingModule::GetCloudTransfer(auth, context, 3), first);
    EXPECT_NE(UploadingModule::GetCloudTransfer(auth, context, 4), first);
    const AuthInfo otherAccount =
        palisor::testing::cloudAccount(orvik::AuthCredential::NORMAL_SSOID, keys().first, "acct-1", "sso-1", "tok-2");
    EXPECT_NE(UploadingModule::GetCloudTransfer(otherAccount, context, 3), first);
}

} // namespace
