/*
 * Runs ChunkingModule on hand-built jobs and inspects what reaches the captured emitter. A data
 * job keeps its entry order, while its raw chunks are either turned into zero entries or given a
 * fingerprint. A hole job goes through as it came, and input that cannot be fingerprinted raises
 * InvalidArgument before anything is emitted.
 */
#include "module/chunking.h"

#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/stage_jobs.h"
#include "zelmdedup-engine/repository/fingerprint_utility.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using DedupEngine::Chunk;
using DedupEngine::ChunkType;
using palisor::testing::expectError;

TEST(ChunkingTest, ZeroBlocksLoseTheirDataAndOthersGetTheirDigest)
{
    auto job = std::make_unique<OrderedFileJob>(agent_test::openedFile(), JobType::Data, 0, 3);
    job->_addChunk(0, Chunk(Block));
    Chunk oneByte(Block);
    oneByte.data()[100] = 1;
    // The expected digest has to be taken here, because the chunk is moved into the job on the
    // next line.
    const DedupEngine::Fingerprint expected = DedupEngine::FingerprintUtility::ComputeFingerprint(oneByte);
    job->_addChunk(Block, std::move(oneByte));
    job->addChunk(ChunkType::Zero, Block);
    job->addChunk(ChunkType::Hole, OrderedFileJob::HoleUnit);

    ChunkingModule stage;
    agent_test::CapturedEmit out;
    Module::Report report;
    // The returned size covers the whole job: two raw blocks, one zero block and the hole's
    // HoleUnit / Block blocks, so zeros and holes count as processed too.
    EXPECT_EQ(stage.run(std::move(job), out.emit(), report), (3 + OrderedFileJob::HoleUnit / Block) * Block);
    EXPECT_FALSE(report.isMemoryFull);
    ASSERT_EQ(out.jobs.size(), 1u);
    EXPECT_EQ(out.nextStages, std::vector<int>{-1});
    auto& chunked = out.at<OrderedFileJob>(0);
    auto entry = chunked.begin();
    EXPECT_EQ(entry->getChunkType(), ChunkType::Zero);
    // The first chunk came in as raw data, so an empty buffer here shows that the stage released
    // it after finding only zeros.
    EXPECT_TRUE(entry->getChunk().empty());
    EXPECT_TRUE(entry->isZeroHash());
    ++entry;
    EXPECT_EQ(entry->getChunkType(), ChunkType::Raw);
    EXPECT_EQ(entry->getChunk().size(), Block);
    EXPECT_EQ(entry->getFingerprint(), expected);
    ++entry;
    EXPECT_EQ(entry->getChunkType(), ChunkType::Zero);
    ++entry;
    EXPECT_EQ(entry->getChunkType(), ChunkType::Hole);
    EXPECT_EQ(chunked.seqID, 3u);
}

TEST(ChunkingTest, HoleJobsPassUntouched)
{
    ChunkingModule stage;
    agent_test::CapturedEmit out;
    Module::Report report;
    auto hole = std::make_unique<OrderedFileJob>(agent_test::openedFile(), JobType::Hole, 0, 0);
    hole->addChunk(ChunkType::Hole, 100 * OrderedFileJob::HoleUnit);
    // A hole job adds nothing to the processed size, unlike the hole entry inside the data job
    // above.
    EXPECT_EQ(stage.run(std::move(hole), out.emit(), report), 0u);
    ASSERT_EQ(out.jobs.size(), 1u);
    EXPECT_EQ(out.at<OrderedFileJob>(0).getType(), JobType::Hole);
}

TEST(ChunkingTest, RefusesJobsAndEntriesItCannotFingerprint)
{
    ChunkingModule stage;
    agent_test::CapturedEmit out;
    Module::Report report;
    auto addressed = std::make_unique<AddressedJob>(0, agent_test::openedFile(), -1, BackupFileMode::Normal);
    expectError<orvik::exception::InvalidArgument>([&] { stage.run(std::move(addressed), out.emit(), report); },
                                                   "Error: wrong input job type");
    expectError<orvik::exception::InvalidArgument>([&] { stage.run(nullptr, out.emit(), report); },
                                                   "Error: wrong input job type");

    auto classified = std::make_unique<OrderedFileJob>(agent_test::openedFile(), JobType::Data, 0, 0);
    Chunk data(Block);
    data.data()[0] = 1;
    DedupEngine::ChunkInfo dup(0, data);
    // An entry already marked as a duplicate is refused, and the number in the message is its
    // chunk type.
    dup.setDupType(DedupEngine::ChunkAddress(1, 0));
    classified->_addChunk(std::move(dup));
    expectError<orvik::exception::InvalidArgument>([&] { stage.run(std::move(classified), out.emit(), report); },
                                                   "Invalid chunk type[2]");
    // The emitter is shared by the three refusals, so this covers each of them.
    EXPECT_TRUE(out.jobs.empty());
}

} // namespace
