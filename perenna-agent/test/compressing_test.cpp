/*
 * Feeds addressed jobs to CompressingModule and checks the chunks it hands on together with the
 * compressed sizes it records in the stream's progress. New chunks sit in the job's bucketing
 * part, and each leaves the stage either in LZ4 form or unchanged, marked with the matching
 * compress type. The remaining tests cover jobs with nothing to compress, refused input, and
 * repositories whose algorithm rules the stage out.
 */
#include "module/compressing.h"

#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/addressed_jobs.h"
#include "support/stage_stream.h"
#include "support/stored_algorithm.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using agent_test::CapturedEmit;
using DedupEngine::ChunkAddress;
using DedupEngine::CompressType;
using palisor::testing::expectError;

// Fixture holding one stage over an opened stream. The stream has to be opened first, since the
// module is constructed from it.
class CompressingTest : public agent_test::StageStreamTest {
protected:
    void SetUp() override
    {
        openStream();
        _stage = std::make_unique<CompressingModule>(*_stream);
    }
    uint64_t feed(std::unique_ptr<Job> job)
    {
        Module::Report report;
        return _stage->run(std::move(job), _out.emit(), report);
    }
    // Looks up progress by FilePath, the same path _file is opened with, so it sees only what the
    // stage recorded for that file.
    uint64_t fileCompressedSize()
    {
        return _stream->progress().manageFileProgress(orvik::Path(agent_test::FilePath)).getCompressedDataSize();
    }

    OpenedFilePtr _file = agent_test::openedFile(agent_test::FilePath);
    std::unique_ptr<CompressingModule> _stage;
    CapturedEmit _out;
};

TEST_F(CompressingTest, KeepsTheCompressedFormOnlyWhenSmaller)
{
    const std::string random = agent_test::randomBlock(1);
    const std::string text = agent_test::textBlock();
    auto job = agent_test::addressedJob(_file);
    agent_test::addNewChunk(*job, ChunkAddress(1, 100, 0), random);
    agent_test::addNewChunk(*job, ChunkAddress(1, 100, 1), text);

    EXPECT_EQ(feed(std::move(job)), 2 * Block) << "every chunk counts as a block of work";

    ASSERT_EQ(_out.jobs.size(), 1u);
    EXPECT_EQ(_out.nextStages.front(), -1);
    BucketingJob& chunks = _out.at<AddressedJob>(0).refBucketingJob();
    auto chunk = chunks.begin();
    // Random bytes do not shrink under LZ4, so this chunk keeps its original bytes and the type
    // None; a reader relies on that type to know whether to decompress.
    EXPECT_EQ(chunk->compressType, CompressType::None);
    EXPECT_EQ(agent_test::bytesOf(chunk->chunk), random);
    ++chunk;
    EXPECT_EQ(chunk->compressType, CompressType::Lz4);
    const size_t compressed = chunk->chunk.size();
    EXPECT_LT(compressed, 1000u);
    // Decompressing a separate Chunk object and comparing it with the input proves that the
    // smaller form is complete.
    DedupEngine::Chunk restored = chunk->chunk;
    restored.decompress(CompressType::Lz4);
    EXPECT_EQ(agent_test::bytesOf(restored), text);

    // Progress counts the size each chunk is handed on with: a full block for the random one and
    // the LZ4 size for the text. With a single file, the stream's total must be the same.
    EXPECT_EQ(fileCompressedSize(), Block + compressed);
    EXPECT_EQ(_stream->progress().getCompressedDataSize(), Block + compressed);
}

TEST_F(CompressingTest, AJobWithoutNewChunksPassesUnchanged)
{
    auto job = agent_test::addressedJob(_file);
    // A zero segment brings no new chunks, so the job has no bucketing part and no size is
    // recorded.
    job->addSegment(JobType::Zero, 0, 3);
    EXPECT_EQ(feed(std::move(job)), 0u);
    ASSERT_EQ(_out.jobs.size(), 1u);
    EXPECT_FALSE(_out.at<AddressedJob>(0).hasBucketingJob());
    EXPECT_EQ(_out.at<AddressedJob>(0).getSegmentList().size(), 1u);
    EXPECT_EQ(fileCompressedSize(), 0u);
}

TEST_F(CompressingTest, RefusesOtherJobsAndFilesWithoutProgress)
{
    expectError<orvik::exception::InvalidArgument>(
        [&] { feed(std::make_unique<FileJob>(_file, JobType::Zero, 0, Block)); }, "Error: wrong input job type");
    expectError<orvik::exception::InvalidArgument>([&] { feed(nullptr); }, "Error: wrong input job type");

    // This path differs from the fixture's FilePath and has no progress entry, so the stage cannot
    // record a size and fails without emitting the job.
    auto job = agent_test::addressedJob(agent_test::openedFile("dir/unknown.img"));
    agent_test::addNewChunk(*job, ChunkAddress(1, 100, 0), agent_test::textBlock());
    expectError<orvik::exception::InvalidArgument>([&] { feed(std::move(job)); }, "progress is not found");
    EXPECT_TRUE(_out.jobs.empty());
}

using UncompressedRepositoryTest = agent_test::UncompressedStreamTest;

TEST_F(UncompressedRepositoryTest, GetsNoCompressingStage)
{
    EXPECT_FALSE(_es->hasCap(EngineState::CAP_COMPRESS));
    // The refusal comes from the constructor, so no job is needed to provoke it.
    expectError<orvik::exception::Exception>([&] { CompressingModule stage(*_stream); },
                                             "Should not execute compressing module for compress algorithm "
                                             "[Compress_NONE]");
}

TEST(UnknownCompressionTest, ARepositoryWithoutAKnownCodecIsRefusedBeforeAnyStage)
{
    // The compressing stage would take such a codec for "no compression"; the engine never gets that far.
    for (const uint8_t stored : {uint8_t{255}, uint8_t{7}}) {
        SCOPED_TRACE(stored);
        palisor::testing::TempDir root;
        expectError<orvik::exception::InvalidArgument>(
            [&] {
                // The stored number is cast straight to the enum, which lets values without a
                // known codec reach the engine; the error is raised while the engine is being set
                // up.
                agent_test::engineOver(root.path(), {static_cast<DedupEngine::CompressAlgorithm>(stored),
                                                     DedupEngine::EncryptAlgorithm::NONE});
            },
            "invalid compress algorithm[" + std::to_string(stored) + "]");
    }
}

} // namespace
