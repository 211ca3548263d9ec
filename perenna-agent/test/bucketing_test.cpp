/*
 * Feeds jobs whose new chunks already have addresses to the bucketing stage and checks the
 * uploading jobs that come out. The stage writes chunks into the open bucket and holds a file's
 * composition back until the buckets it needs are closed: by a chunk of a later bucket, by a job
 * that names a later available id, or by a flush. In the fixture, newJob() and dupJob() build the
 * input, feed() runs it, and _out collects the output. The last tests use a stream without
 * compression and a local destination, where the bucket is a file in the pool.
 */
#include "module/bucketing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "orvik/env_settings.h"
#include "orvik/exception/exception"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "repo.pb.h"
#include "support/addressed_jobs.h"
#include "support/agent_repository.h"
#include "support/stage_stream.h"
#include "support/stored_algorithm.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using agent_test::CapturedEmit;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::CompressType;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;

// (type, first block, blocks, EOF size) of each composing job of an uploading job.
using Composition = std::tuple<ChunkType, uint64_t, uint64_t, int64_t>;

class BucketingTest : public agent_test::StageStreamTest {
protected:
    // The stage is built on the open stream, so openStream() has to come first. As a member of
    // this class, the stage is destroyed before the members of the base class.
    void SetUp() override
    {
        openStream();
        _stage = std::make_unique<BucketingModule>(*_stream);
    }
    ChunkAddress at(uint64_t bucket, uint16_t index) const { return {_stream->getStreamID(), bucket, index}; }
    // A job of new chunks at blocks from `block` on, stored at the given addresses.
    std::unique_ptr<AddressedJob> newJob(uint64_t block, std::vector<ChunkAddress> addrs, int64_t eofSize = -1,
                                         OpenedFilePtr file = nullptr)
    {
        // Sequence numbers rise by one with each job, whichever helper builds it. Without a file
        // of its own the job belongs to the fixture's file, and an EOF size of -1 leaves the file
        // unfinished, to go on in a later job.
        auto job = agent_test::addressedJob(file ? file : _file, _seq++, eofSize);
        FileJob::ChunkList chunks;
        for (const ChunkAddress& addr : addrs) {
            // The content follows from the block number, so a test can make the same bytes again
            // to compare. They have to be made before block++ below moves on to the next block.
            const std::string bytes = agent_test::randomBlock(static_cast<uint32_t>(block));
            ChunkInfo& chunk = chunks.emplace_back(block++ * Block, bytes.data(), bytes.size());
            chunk.setNewType();
            chunk.setNewChunkAddress(addr);
            // The first 1000 bytes of the block are passed on as if they were its Lz4 form. They
            // are no real Lz4 data, so reading them back unchanged shows that the stage stores
            // what it is given.
            agent_test::addNewChunk(*job, addr, bytes.substr(0, 1000), CompressType::Lz4);
        }
        job->addSegment(std::move(chunks));
        return job;
    }
    std::unique_ptr<AddressedJob> dupJob(uint64_t block, uint64_t count, int64_t eofSize, OpenedFilePtr file = nullptr)
    {
        auto job = agent_test::addressedJob(file ? file : _file, _seq++, eofSize);
        FileJob::ChunkList chunks;
        for (uint64_t i = 0; i < count; ++i) {
            DedupEngine::Chunk noData;
            // A duplicate only refers to an address, here in another bucket, and the job gets no
            // chunk to store, so no bucket has to close for it.
            chunks.emplace_back((block + i) * Block, noData).setDupType(ChunkAddress(2, 40, static_cast<uint16_t>(i)));
        }
        job->addSegment(std::move(chunks));
        return job;
    }
    uint64_t feed(std::unique_ptr<Job> job)
    {
        Module::Report report;
        // The result is the number of bytes put into buckets: 2000 for two chunks of 1000, 0 for a
        // job of duplicates.
        return _stage->run(std::move(job), _out.emit(), report);
    }
    std::vector<Composition> compositionsOf(UploadingJob& job)
    {
        std::vector<Composition> found;
        for (const auto& composing : job.popUploadingFiles()) {
            for (const auto& segment : *composing) {
                found.emplace_back(segment.getType(), segment.getOffset() / Block, segment.getNum(),
                                   composing->getEOFSize());
            }
            // A composing job without segments would leave no trace in the list, so it gets an
            // entry of its own and cannot slip through a comparison.
            if (composing->empty()) {
                found.emplace_back(ChunkType::Raw, 0, 0, composing->getEOFSize());
            }
        }
        return found;
    }

    OpenedFilePtr _file = agent_test::openedFile(agent_test::FilePath);
    std::unique_ptr<BucketingModule> _stage;
    CapturedEmit _out;
    uint64_t _seq = 0;
};

TEST_F(BucketingTest, AFileWithoutNewChunksIsComposedAtOnce)
{
    EXPECT_EQ(feed(dupJob(0, 4, 4 * Block)), 0u);
    ASSERT_EQ(_out.jobs.size(), 1u);
    auto& upload = _out.at<UploadingJob>(0);
    EXPECT_EQ(upload.seqID, 0u);
    EXPECT_FALSE(upload.getUploadBucketId().has_value());
    EXPECT_EQ(upload.popBucketFile(), nullptr);
    EXPECT_EQ(compositionsOf(upload), (std::vector<Composition>{{ChunkType::Dup, 0, 4, 4 * Block}}));
}

TEST_F(BucketingTest, AFileAcrossTwoBucketsIsComposedAsEachCloses)
{
    EXPECT_EQ(feed(newJob(0, {at(100, 0), at(100, 1)})), 2000u);
    EXPECT_TRUE(_out.jobs.empty()) << "the open bucket holds the composition back";
    // A chunk for bucket 101 closes bucket 100, which releases blocks 0 and 1. These are not the
    // end of the file, hence the -1 expected below; the size of 3 blocks goes out with the last
    // segment.
    feed(newJob(2, {at(101, 0)}, 3 * Block));

    ASSERT_EQ(_out.jobs.size(), 1u);
    auto& first = _out.at<UploadingJob>(0);
    EXPECT_EQ(first.getUploadBucketId(), 100u);
    EXPECT_EQ(compositionsOf(first), (std::vector<Composition>{{ChunkType::New, 0, 2, -1}}));
    auto bucket = first.popBucketFile();
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->getBukID(), 100u);
    EXPECT_EQ(bucket->getChunkNum(), 2u);

    _stage->flush(_out.emit());
    ASSERT_EQ(_out.jobs.size(), 2u);
    auto& second = _out.at<UploadingJob>(1);
    EXPECT_EQ(second.seqID, 1u);
    EXPECT_EQ(second.getUploadBucketId(), 101u);
    EXPECT_EQ(compositionsOf(second), (std::vector<Composition>{{ChunkType::New, 2, 1, 3 * Block}}));
    EXPECT_NO_THROW(_stage->prepareResume());

    _stage->flush(_out.emit());
    EXPECT_EQ(_out.jobs.size(), 2u) << "a flush with nothing held emits nothing";
}

TEST_F(BucketingTest, AnAvailableIdClosesTheOpenBucketAtTheEndOfTheJob)
{
    auto job = newJob(0, {at(100, 0)});
    // With 101 as the available id, bucket 100 takes no more chunks, so it closes at the end of
    // this job instead of waiting for a chunk of bucket 101.
    job->setBucketingAvailableId(101);
    feed(std::move(job));
    ASSERT_EQ(_out.jobs.size(), 1u);
    EXPECT_EQ(_out.at<UploadingJob>(0).getUploadBucketId(), 100u);
    EXPECT_EQ(compositionsOf(_out.at<UploadingJob>(0)), (std::vector<Composition>{{ChunkType::New, 0, 1, -1}}));
    EXPECT_NO_THROW(_stage->prepareResume()) << "nothing is held once the bucket is closed";

    // Bucket 101 is now open and holds the last segment back, although the file is complete, so
    // nothing is emitted and a resume is refused.
    feed(newJob(1, {at(101, 0)}, 2 * Block));
    EXPECT_EQ(_out.jobs.size(), 1u);
    expectError<DedupException>([&] { _stage->prepareResume(); }, "segment list is not empty, cannot resume");
}

TEST_F(BucketingTest, AClosedBucketGoesOnEvenWhenItCompletesNoComposition)
{
    // Bucket 100 closes while the file's first segment still waits for bucket 101.
    auto job = newJob(0, {at(101, 0)});
    // Takes away the chunk that newJob() queued for storing and leaves the segment that refers to
    // it. The two chunks added next put bucket 100 ahead of bucket 101, so bucket 100 closes
    // without being part of any segment.
    job->popBucketingJob();
    agent_test::addNewChunk(*job, at(100, 0), agent_test::textBlock().substr(0, 500), CompressType::Lz4);
    agent_test::addNewChunk(*job, at(101, 0), agent_test::textBlock().substr(0, 500), CompressType::Lz4);
    feed(std::move(job));

    ASSERT_EQ(_out.jobs.size(), 1u);
    auto& upload = _out.at<UploadingJob>(0);
    EXPECT_EQ(upload.getUploadBucketId(), 100u);
    EXPECT_TRUE(compositionsOf(upload).empty());
    auto bucket = upload.popBucketFile();
    ASSERT_NE(bucket, nullptr) << "the finished bucket must not be dropped";
    EXPECT_EQ(bucket->getChunkNum(), 1u);
}

TEST_F(BucketingTest, ALaterFileWaitsForTheEarlierOne)
{
    const OpenedFilePtr other = agent_test::openedFile("dir/b.img", 8);
    feed(newJob(0, {at(100, 0)}, Block));
    // On its own this file would be composed at once, as in the first test. It has to wait because
    // the file before it is held by the open bucket 100, and files go out in the order they came.
    feed(dupJob(0, 2, 2 * Block, other));
    EXPECT_TRUE(_out.jobs.empty());
    _stage->flush(_out.emit());
    ASSERT_EQ(_out.jobs.size(), 1u);
    EXPECT_EQ(compositionsOf(_out.at<UploadingJob>(0)),
              (std::vector<Composition>{{ChunkType::New, 0, 1, Block}, {ChunkType::Dup, 0, 2, 2 * Block}}));

    // The EOF size of -1 leaves this file unfinished, so a job of another file is refused: the end
    // of the first would never be known.
    feed(newJob(0, {at(101, 0)}, -1, other));
    expectError<DedupException>([&] { feed(dupJob(0, 1, Block)); }, "change opened file without EOFSize");
}

TEST_F(BucketingTest, TheBucketHoldsTheChunksAsStored)
{
    feed(newJob(0, {at(100, 0), at(100, 1), at(100, 2)}, 3 * Block));
    _stage->flush(_out.emit());
    ASSERT_EQ(_out.jobs.size(), 1u);
    std::unique_ptr<DedupEngine::BucketFileWrite> bucket = _out.at<UploadingJob>(0).popBucketFile();
    ASSERT_NE(bucket, nullptr);
    const orvik::Path relative = bucket->getRelativePath();
    auto writer = bucket->releaseBucketWriter();
    auto* collected = dynamic_cast<DedupEngine::ChunkCollectorBucketWriter*>(writer.get());
    ASSERT_NE(collected, nullptr) << "a remote destination keeps the bucket in memory";

    palisor::testing::TempDir pool;
    // The bucket is written out under its own relative path, since the reader gets only the pool,
    // the stream id and the bucket id and finds the file from these.
    const orvik::Path file = orvik::Path(pool.path()).join(relative.str());
    std::filesystem::create_directories(std::filesystem::path(file.str()).parent_path());
    std::ofstream out(file.str(), std::ios::binary);
    collected->forEachBlock(1 << 20, [&](std::string&& block) { out.write(block.data(), std::ssize(block)); });
    // Closing empties the stream's buffer into the file; without it the reader could miss the end
    // of the bucket.
    out.close();

    DedupEngine::BucketFileRead read(orvik::Path(pool.path()), _stream->getStreamID(), 100);
    EXPECT_EQ(read.getChunkNum(), 3u);
    read.checkIntegrity();
    auto [bytes, infos] = read.read(1, 1, false);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(std::string(bytes.get(), 1000), agent_test::randomBlock(1).substr(0, 1000));
}

TEST_F(BucketingTest, RefusesWhatDoesNotFitTheBucket)
{
    expectError<InvalidArgument>([&] { feed(std::make_unique<FileJob>(_file, JobType::Zero, 0, Block)); },
                                 "Error: wrong input job type");
    // A bucket fills from index 0, so index 5 as the first chunk of bucket 100 is refused. The
    // message gives the address found and then the id of the one expected.
    expectError<DedupException>([&] { feed(newJob(0, {at(100, 5)})); }, "Address not match[" + at(100, 5).str() + "][" +
                                                                            std::to_string(at(100, 0).getAddrID()) +
                                                                            "]");
    // A fresh stage, because the one above threw in the middle of a job and may still hold part of
    // it.
    _stage = std::make_unique<BucketingModule>(*_stream);
    expectError<DedupException>([&] { feed(newJob(0, {ChunkAddress(9, 100, 0)})); },
                                "Invalid workflow[" + std::to_string(_stream->getStreamID()) + "][9]");
    const orvik::AuthCredential credential("", "", "", "", "", "", std::nullopt, {}, "",
                                           orvik::AuthCredential::CRED_TOKEN);
    const orvik::AuthInfo none("a", "", credential, orvik::AuthInfo::DestinationInfo{});
    expectError<InvalidArgument>([&] { make_bucket_writer_resource(none); }, "Error: wrong destination type");
}

using UncompressedBucketingTest = agent_test::UncompressedStreamTest;

TEST_F(UncompressedBucketingTest, RefusesChunkCrcWithoutCompression)
{
    // Every bucket carries chunk CRCs, and the bucket format keeps them for compressed buckets only.
    BucketingModule stage(*_stream);
    CapturedEmit out;
    auto job = agent_test::addressedJob(agent_test::openedFile(agent_test::FilePath), 0, Block);
    agent_test::addNewChunk(*job, ChunkAddress(_stream->getStreamID(), 100, 0), agent_test::randomBlock(1));
    Module::Report report;
    expectError<InvalidArgument>([&] { stage.run(std::move(job), out.emit(), report); },
                                 "Invalid bucket mode: chunkcrc should use with compress mode");
    EXPECT_TRUE(out.jobs.empty()) << "no bucket is handed on";
}

// The script holds one answer, which one lookup of the account uses up, so the test queues a new
// one before each step that needs the pool.
void answerActiveAccount(palisor::testing::LoopbackBackupServer& server, const std::string& account)
{
    DedupEngine::Grpc::Backup::Repo::GetActiveAccount::Response answer;
    answer.set_account_id(account);
    server.script("/DedupEngine.Grpc.BackupService.V1.BackupRepo/GetActiveAccount",
                  {palisor::testing::Outcome::reply(answer)});
}

std::set<std::string> entriesOf(const std::string& dir)
{
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        found.insert(entry.path().filename());
    }
    return found;
}

TEST(LocalBucketingTest, WritesBucketsIntoThePoolOfTheActiveAccountAndRefusesOtherAnswers)
{
    // The pool lies under the fixed data volume root: a private one for this test.
    palisor::testing::runInPrivateMounts({"/pv"}, [] {
        palisor::testing::LoopbackBackupServer server;
        palisor::testing::StatefulBackupService service{server};
        // The client of a local destination looks for the server on the default port, so the
        // variable has to name the loopback server's port before the stream is built.
        const palisor::testing::ScopedEnv grpcPort(orvik::DefaultGrpcPortEnvKey, std::to_string(server.port()));
        palisor::testing::TempDir root;
        agent_test::createAgentRepository(root.path(), false, DedupEngine::DedupSource::Server, orvik::AuthInfo::Local);
        EngineState es(orvik::Path(root.path()), StreamOperationMode{true, BackupFileMode::Normal},
                       orvik::AuthInfo::Local, [](bool) {});
        {
            // A destination served by the backup server of this machine, which is found on the default port.
            const orvik::AuthInfo local = agent_test::destinationOf(orvik::AuthInfo::Local, server.port());
            StreamState stream(es, local, nullptr);
            stream.progress().add(orvik::Path(agent_test::FilePath));
            // The pool of the account's server repository on this machine.
            const std::string pool = "/pv/acct-7/@data/@data_write/Pool";
            std::filesystem::create_directories(pool);
            answerActiveAccount(server, "acct-7");
            BucketingModule stage(stream);

            auto job = agent_test::addressedJob(agent_test::openedFile(agent_test::FilePath), 0, 2 * Block);
            FileJob::ChunkList chunks;
            for (uint16_t i = 0; i < 2; ++i) {
                const ChunkAddress addr(stream.getStreamID(), 100, i);
                const std::string bytes = agent_test::randomBlock(i);
                chunks.emplace_back(i * Block, bytes.data(), bytes.size()).setNewType();
                chunks.back().setNewChunkAddress(addr);
                agent_test::addNewChunk(*job, addr, bytes);
            }
            job->addSegment(std::move(chunks));
            CapturedEmit out;
            Module::Report report;
            EXPECT_EQ(stage.run(std::move(job), out.emit(), report), 2 * Block);
            stage.flush(out.emit());
            ASSERT_EQ(out.jobs.size(), 1u);
            auto bucket = out.at<UploadingJob>(0).popBucketFile();
            ASSERT_NE(bucket, nullptr);
            auto writer = bucket->releaseBucketWriter();
            auto* file = dynamic_cast<DedupEngine::FileBucketWriter*>(writer.get());
            ASSERT_NE(file, nullptr) << "a local destination writes the bucket in place";

            // rfind from position 0 is a test for a prefix, and the slash keeps a neighbour such
            // as Pool2 from passing as the pool.
            EXPECT_EQ(file->getBucketPath().str().rfind(pool + "/", 0), 0u) << file->getBucketPath().str();
            struct stat st {};
            ASSERT_EQ(::stat(file->getBucketPath().c_str(), &st), 0);
            // The mask 07777 drops the file type and keeps the permission and special bits, so
            // 0600 means that the owner may read and write and nobody else has access.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            DedupEngine::BucketFileRead read(orvik::Path(pool), stream.getStreamID(), 100);
            EXPECT_EQ(read.getChunkNum(), 2u);
            read.checkIntegrity();
            auto [bytes, infos] = read.read(1, 1, false);
            ASSERT_EQ(infos.size(), 1u);
            EXPECT_EQ(std::string(bytes.get(), Block), agent_test::randomBlock(1));

            // The account id becomes one directory in the path of the pool. With .. that path
            // would lead out of /pv, and a/b would make two levels out of one, so such ids are
            // refused.
            for (const std::string hostile : {"..", "a/b", ""}) {
                SCOPED_TRACE("account [" + hostile + "]");
                answerActiveAccount(server, hostile);
                expectError<InvalidArgument>([&] { make_bucket_writer_resource(local); },
                                             "invalid account id[" + hostile + "]");
            }
            EXPECT_EQ(entriesOf("/pv"), (std::set<std::string>{"acct-7"}));
        }
        // Stream and stage end with the inner block, so neither of them uses the engine state any
        // more when it is released.
        es.releaseBeforeExit();
    });
}

} // namespace
