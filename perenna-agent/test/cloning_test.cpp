/*
 * Drives CloningModule against a scripted Clone RPC and compares the jobs it emits with the maps
 * in the answers. A clone job's source ranges are requested one after another, and an answer that
 * ends early leads to a further request for the rest. Mapped parts become zero or duplicate-data
 * jobs, gaps become hole jobs, and their offsets are those of the destination. Answers that
 * contradict the request raise DedupException, while zero, hole and data jobs skip the RPC.
 */
#include "module/cloning.h"

#include <gtest/gtest.h>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/chunk_maps.h"
#include "support/stage_jobs.h"
#include "support/stage_stream.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using agent_test::CapturedEmit;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;
using palisor::testing::Outcome;
namespace Stream = DedupEngine::Grpc::Backup::Stream;
using agent_test::mappedRun;
using agent_test::zeroMap;

// Builds one scripted reply. The end offset is separate from the maps, so a test can leave a gap
// after the last map or make the two disagree.
Outcome answer(std::vector<Stream::ChunkMap> maps, uint64_t endOffset)
{
    Stream::Clone::Response response;
    for (const Stream::ChunkMap& map : maps) {
        *response.add_compositions() = map;
    }
    response.set_end_offset(endOffset);
    return Outcome::reply(response);
}

// A data job's position is read from its first chunk, so such a job must hold at least one; other
// types carry the offset themselves.
uint64_t firstOffset(FileJob& job)
{
    return job.getType() == JobType::Data ? job.begin()->getOffset() : job.getOffset();
}

// Fixture that opens the stream before each test. Emitted jobs pile up in _emit over several runs
// of the stage, so emitted() also renders those of earlier runs in the same test.
class CloningTest : public agent_test::StageStreamTest {
protected:
    void SetUp() override { openStream(); }
    // A clone job at destination offset `dest` of the given (source offset, length) ranges.
    std::unique_ptr<CloneJob> cloneJob(uint64_t dest, std::vector<Backup::CloneInfo> ranges)
    {
        return std::make_unique<CloneJob>(_file, "src/b.img", ranges, dest, 1);
    }
    uint64_t run(CloningModule& stage, std::unique_ptr<Job> job)
    {
        Module::Report report;
        return stage.run(std::move(job), _emit.emit(), report);
    }
    // "<type>@<offset>+<length>" of each emitted job; data jobs list their chunks' addresses.
    std::vector<std::string> emitted()
    {
        std::vector<std::string> found;
        for (auto& job : _emit.jobs) {
            auto& fileJob = dynamic_cast<FileJob&>(*job);
            std::string text = std::to_string(static_cast<int>(fileJob.getType())) + "@" +
                               std::to_string(firstOffset(fileJob) / Block) + "+" + std::to_string(fileJob.count());
            if (fileJob.getType() == JobType::Data) {
                for (auto it = fileJob.begin(); it != fileJob.end(); ++it) {
                    // A cloned data job refers to chunks already stored, so its entries carry an
                    // address and no bytes.
                    EXPECT_EQ(it->getChunkType(), ChunkType::Dup);
                    EXPECT_TRUE(it->getChunk().empty());
                    text += " " + std::to_string(it->getChunkAddress().getChunkIdx());
                }
            }
            found.push_back(text);
        }
        return found;
    }
    std::vector<Stream::Clone::Request> sentRequests()
    {
        std::vector<Stream::Clone::Request> sent;
        for (const auto& call : callsOf("Clone")) {
            EXPECT_TRUE(call.parseRequest(sent.emplace_back()));
        }
        return sent;
    }

    OpenedFilePtr _file = agent_test::openedFile();
    CapturedEmit _emit;
};

TEST_F(CloningTest, AnswersBecomeHoleZeroAndDuplicateJobsInFileOrder)
{
    CloningModule stage(*_stream);
    EXPECT_EQ(stage.name(), "CLONE");
    const ChunkAddress at(1, 5, 10);
    // Source [16, 36) blocks: a gap of 2, a zero map of 3, a run of 3 chunks repeated twice more,
    // then a gap up to the end; a second request lies wholly in a gap.
    _server.script(
        agent_test::streamMethod("Clone"),
        {answer({zeroMap(18 * Block, 3), mappedRun(21 * Block, at, 3, 2)}, 36 * Block), answer({}, 44 * Block)});
    // The destination stays contiguous although the source ranges do not: the first range fills
    // blocks 100 to 120 and the second, from source block 40, continues at 120. The return value
    // is the sum of both, 20 + 4 blocks.
    EXPECT_EQ(run(stage, cloneJob(100 * Block, {{16 * Block, 20 * Block}, {40 * Block, 4 * Block}})), 24 * Block);
    // Type 2 is a hole, 1 a zero job and 0 data. The run starts at source block 21, five blocks
    // into the range, hence destination 105; its 3 chunks appear 3 times, giving 9 blocks and the
    // indexes 10 to 12 repeated. The closing gap runs from source block 30 to 36, which is 6
    // blocks.
    EXPECT_EQ(emitted(), (std::vector<std::string>{"2@100+2", "1@102+3", "0@105+9 10 11 12 10 11 12 10 11 12",
                                                   "2@114+6", "2@120+4"}));
    EXPECT_EQ(_emit.nextStages, std::vector<int>(5, -1));
    const auto sent = sentRequests();
    ASSERT_EQ(sent.size(), 2u);
    // Offsets and lengths travel in bytes: 16 blocks of 4096 are 65536, and 20 blocks are 81920.
    EXPECT_EQ(sent[0].ShortDebugString(), "file_path: \"src/b.img\" offset: 65536 length: 81920 max_chunks: 2048");
}

TEST_F(CloningTest, AShortAnswerIsContinuedAndALongOneFails)
{
    CloningModule stage(*_stream);
    _server.script(agent_test::streamMethod("Clone"),
                   {answer({zeroMap(0, 2)}, 2 * Block), answer({zeroMap(2 * Block, 3)}, 5 * Block)});
    EXPECT_EQ(run(stage, cloneJob(0, {{0, 5 * Block}})), 5 * Block);
    EXPECT_EQ(emitted(), (std::vector<std::string>{"1@0+2", "1@2+3"}));
    const auto sent = sentRequests();
    ASSERT_EQ(sent.size(), 2u);
    // The first answer stopped at block 2 of 5, so the second request starts there and asks for
    // the remaining 3 blocks.
    EXPECT_EQ(sent[1].offset(), 2 * Block);
    EXPECT_EQ(sent[1].length(), 3 * Block);

    // The answer ends at block 6 while the request ended at block 5, that is 24576 against 20480
    // bytes.
    _server.script(agent_test::streamMethod("Clone"), {answer({}, 6 * Block)});
    expectError<DedupException>(
        [&] {
            run(stage, cloneJob(0, {{0, 5 * Block}}));
        },
        "error clone result end [24576] > clone request end [20480]");

    // An answer that makes no progress is not asked again.
    _server.script(agent_test::streamMethod("Clone"), {answer({}, 2 * Block)});
    expectError<DedupException>(
        [&] {
            run(stage, cloneJob(0, {{2 * Block, 2 * Block}}));
        },
        "error clone result end [8192] <= clone request offset [8192]");

    // A map reaching past the answer's end clones more than the job holds.
    _server.script(agent_test::streamMethod("Clone"), {answer({zeroMap(0, 4)}, 2 * Block)});
    expectError<DedupException>(
        [&] {
            run(stage, cloneJob(0, {{0, 2 * Block}}));
        },
        "error cloned length [16384] != job->count() [8192]");

    // A map that begins before the offset asked for leaves no hole to make.
    _server.script(agent_test::streamMethod("Clone"), {answer({zeroMap(0, 1)}, 4 * Block)});
    expectError<DedupException>(
        [&] {
            run(stage, cloneJob(0, {{2 * Block, 2 * Block}}));
        },
        "Should not enqueue empty job");
}

TEST_F(CloningTest, OtherJobsPassAndEmptyRequestsAreSkipped)
{
    CloningModule stage(*_stream);
    // Factories are used because each job is a unique_ptr that the stage consumes.
    const std::vector<std::function<std::unique_ptr<Job>()>> passing = {
        [&] { return std::make_unique<FileJob>(_file, JobType::Zero, 0, 4 * Block); },
        [&] { return std::make_unique<FileJob>(_file, JobType::Hole, 0, 4 * Block); },
        [&] { return agent_test::dataJob(_file, {agent_test::dataChunk(0, 'a')}); },
    };
    for (const auto& make : passing) {
        std::unique_ptr<Job> job = make();
        // The raw pointer outlives the move and is only compared, which proves that the very same
        // job object is handed on.
        const Job* sent = job.get();
        EXPECT_EQ(run(stage, std::move(job)), 0u);
        EXPECT_EQ(_emit.jobs.back().get(), sent);
    }
    EXPECT_EQ(run(stage, cloneJob(0, {{0, 0}})), 0u);
    // The three jobs are those of the loop; the zero-length clone range produced neither a job nor
    // a request.
    EXPECT_EQ(_emit.jobs.size(), 3u);
    EXPECT_TRUE(callsOf("Clone").empty());
    expectError<InvalidArgument>([&] { run(stage, std::make_unique<BucketingJob>()); }, "wrong input job type");
}

} // namespace
