/*
 * Feeds jobs one by one into two buffering stages and checks what leaves them through a capturing
 * emit. The first stage holds jobs until the sequence ID it waits for arrives, then releases the
 * unbroken run. The second joins neighbouring data jobs of one file into a larger job. Both refuse
 * to prepare for a resume while they hold a job, so the tests call prepareResume as a probe for
 * emptiness.
 */
#include "module/buffering.h"

#include <gtest/gtest.h>

#include "module/buffering_file_job.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/stage_jobs.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using DedupEngine::Chunk;
using DedupEngine::ChunkType;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;

std::unique_ptr<FileJob> dataJob(uint64_t seqID, uint64_t blocks, uint64_t firstBlock = 0,
                                 const std::shared_ptr<OpenedFile>& file = agent_test::openedFile())
{
    auto job = std::make_unique<OrderedFileJob>(file, JobType::Data, firstBlock * Block, seqID);
    // One zero chunk spans the whole length, so the job counts as many blocks as asked without any
    // data behind it.
    job->addChunk(ChunkType::Zero, blocks * Block);
    return job;
}

std::unique_ptr<FileJob> idOnly(uint64_t seqID)
{
    return std::make_unique<FileJob>(agent_test::openedFile(), JobType::Hole, seqID);
}

std::vector<uint64_t> seqIDs(const agent_test::CapturedEmit& out)
{
    std::vector<uint64_t> ids;
    for (const auto& job : out.jobs) {
        // The cast to a reference throws on a job of another type, so a wrong job fails the test
        // instead of giving a false ID.
        ids.push_back(dynamic_cast<const SequentialJob&>(*job).seqID);
    }
    return ids;
}

TEST(BufferingTest, JobsLeaveInSequenceOrder)
{
    BufferingModule stage(ModuleType::BUFFERING_COMPRESS);
    agent_test::CapturedEmit out;
    Module::Report report;
    EXPECT_EQ(stage.run(idOnly(2), out.emit(), report), 1u);
    EXPECT_EQ(stage.run(idOnly(1), out.emit(), report), 1u);
    EXPECT_TRUE(out.jobs.empty());
    // The jobs came in as 2, 1 but are listed as 1 2: the buffer is kept by sequence ID, not by
    // arrival.
    EXPECT_EQ(stage.info(),
              "{\n    \"file_buffer\": {\n        \"waitSeqID\": \"0\",\n        \"buffer\": \"1 2\"\n    }\n}\n");
    stage.run(idOnly(0), out.emit(), report);
    EXPECT_EQ(seqIDs(out), (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(out.nextStages, (std::vector<int>{-1, -1, -1}));
    EXPECT_NO_THROW(stage.prepareResume());
    // After 0, 1 and 2 have left, the stage waits for 3. The message gives the rejected ID first
    // and the awaited one second.
    expectError<orvik::exception::InvalidArgument>([&] { stage.run(idOnly(0), out.emit(), report); },
                                                   "Invalid sequence ID[0][3]");
    expectError<orvik::exception::InvalidArgument>(
        [&] { stage.run(std::make_unique<BucketingJob>(), out.emit(), report); }, "Error: wrong input job type");
    EXPECT_FALSE(report.isMemoryFull);
}

TEST(BufferingTest, AFullBufferOnlyRaisesTheReport)
{
    struct Case {
        const char* name;
        uint64_t blocksPerJob;
        uint64_t jobsBeforeFull;
    };
    // Zero blocks selects jobs without data, so the job count alone reaches the limit at 16. With
    // 1024 blocks each, 8 jobs reach 8192 blocks well before the job count matters.
    for (const Case& c : {Case{"sixteen jobs", 0, 16}, Case{"8192 blocks", 1024, 8}}) {
        SCOPED_TRACE(c.name);
        BufferingModule stage(ModuleType::BUFFERING);
        agent_test::CapturedEmit out;
        // IDs start at 1, so the awaited job 0 stays missing and nothing can leave while the
        // buffer fills.
        for (uint64_t id = 1; id <= c.jobsBeforeFull; ++id) {
            // A fresh report for each run ties the flag to that one job; it must rise at the last
            // job and not before.
            Module::Report report;
            stage.run(c.blocksPerJob == 0 ? idOnly(id) : dataJob(id, c.blocksPerJob), out.emit(), report);
            EXPECT_EQ(report.isMemoryFull, id == c.jobsBeforeFull) << id;
        }
        expectError<DedupException>([&] { stage.prepareResume(); }, "buffer is not empty, cannot resume");
        // The missing job releases everything held.
        Module::Report report;
        stage.run(idOnly(0), out.emit(), report);
        EXPECT_EQ(out.jobs.size(), c.jobsBeforeFull + 1);
        EXPECT_NO_THROW(stage.prepareResume());
    }
}

TEST(BufferingFileJobTest, DataJobsOfAFileMergeUntilItsEnd)
{
    BufferingFileJobModule stage;
    agent_test::CapturedEmit out;
    Module::Report report;
    const auto file = agent_test::openedFile();
    // Three adjoining jobs of 300 blocks make 900, which is below the 1024 that would send the
    // merged job on.
    for (uint64_t i = 0; i < 3; ++i) {
        stage.run(dataJob(i + 5, 300, i * 300, file), out.emit(), report);
    }
    EXPECT_TRUE(out.jobs.empty());
    expectError<DedupException>([&] { stage.prepareResume(); }, "file job is not empty, cannot resume");
    auto last = std::make_unique<OrderedFileJob>(file, JobType::Data, 900 * Block, 8);
    last->addChunk(ChunkType::Zero, 10 * Block);
    // The end of file at block 910 sends the job on although it is still short of 1024 blocks.
    last->setEOF(910 * Block);
    stage.run(std::move(last), out.emit(), report);
    ASSERT_EQ(out.jobs.size(), 1u);
    auto& merged = out.at<FileJob>(0);
    EXPECT_EQ(merged.count(), 910u);
    // The merged job keeps the sequence ID of its first part, 5 out of 5 to 8.
    EXPECT_EQ(merged.seqID, 5u);
    EXPECT_EQ(merged.getEOFSize(), static_cast<int64_t>(910 * Block));
    EXPECT_NO_THROW(stage.prepareResume());
}

TEST(BufferingFileJobTest, AMergedJobLeavesAt1024BlocksOrWhenSomethingElseArrives)
{
    BufferingFileJobModule stage;
    agent_test::CapturedEmit out;
    Module::Report report;
    const auto fileA = agent_test::openedFile("a", 1);
    const auto fileB = agent_test::openedFile("b", 2);
    // The sum runs 300, 600, 900, 1200. The fourth job crosses 1024 and the whole 1200 leaves as
    // one job; it is not cut at the limit.
    for (uint64_t i = 0; i < 4; ++i) {
        stage.run(dataJob(i, 300, i * 300, fileA), out.emit(), report);
    }
    ASSERT_EQ(out.jobs.size(), 1u);
    EXPECT_EQ(out.at<FileJob>(0).count(), 1200u);

    stage.run(dataJob(4, 10, 0, fileA), out.emit(), report);
    // A job of another file pushes out the held job of fileA and is then held itself.
    stage.run(dataJob(5, 10, 0, fileB), out.emit(), report);
    ASSERT_EQ(out.jobs.size(), 2u);
    EXPECT_EQ(out.at<FileJob>(1).opFile, fileA);

    // A hole is not merged even for the same file: the held data job leaves first, then the hole,
    // which takes the count from 2 to 4.
    auto hole = std::make_unique<FileJob>(fileB, JobType::Hole, 10 * Block, 100 * Block);
    stage.run(std::move(hole), out.emit(), report);
    ASSERT_EQ(out.jobs.size(), 4u);
    EXPECT_EQ(out.at<FileJob>(2).opFile, fileB);
    EXPECT_EQ(out.at<FileJob>(3).getType(), JobType::Hole);

    stage.run(dataJob(6, 10, 110, fileB), out.emit(), report);
    // Neither an end of file nor the block limit is reached here, so flush is what brings out the
    // last held job.
    stage.flush(out.emit());
    EXPECT_EQ(out.jobs.size(), 5u);
    EXPECT_NO_THROW(stage.prepareResume());
    expectError<orvik::exception::InvalidArgument>(
        [&] { stage.run(std::make_unique<BucketingJob>(), out.emit(), report); }, "Error: wrong input job type");
}

} // namespace
