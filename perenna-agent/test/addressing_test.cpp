/*
 * Drives the addressing stage with hand-made jobs and checks the segments, chunk addresses and
 * end-of-file marks of the jobs it emits. Chunks are built from small ids, so feeding an id again
 * produces a duplicate of a chunk the stream has already addressed. Such a duplicate run is held
 * inside the stage until it is long enough or something settles it: the end of the file, a zero
 * job or a flush. Most cases therefore feed a base set first and the repeating run second, and
 * look at the last emitted job. Addresses are compared relative to the bucket that was free when
 * the stage was made.
 */
#include "module/addressing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/stage_jobs.h"
#include "support/stage_stream.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using agent_test::CapturedEmit;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;

// A New chunk at block `block` whose bytes and fingerprint stand for `id`; chunks made with
// `samePrefix` all begin their fingerprints with the same 8 bytes.
ChunkInfo newChunk(uint64_t block, uint32_t id, bool samePrefix = false)
{
    // The id fills the first 4 bytes of an otherwise zero block, so equal ids mean equal data.
    std::string bytes(Block, '\0');
    std::memcpy(bytes.data(), &id, sizeof(id));
    ChunkInfo chunk(block * Block, bytes.data(), bytes.size());
    DedupEngine::Fingerprint print{};
    // The id also stands at byte 8 of the fingerprint. Chunks with the same prefix thus still have
    // different fingerprints and differ only behind the first 8 bytes.
    std::memcpy(print.data() + 8, &id, sizeof(id));
    if (samePrefix) {
        std::memset(print.data(), 0xAA, 8);
    } else {
        std::memcpy(print.data(), &id, sizeof(id));
    }
    chunk.setFingerprintData(print.data());
    chunk.setNewType();
    return chunk;
}

// New chunks from block `first` on, carrying ids `ids[0]...`.
std::vector<ChunkInfo> newChunks(uint64_t first, uint32_t idFrom, uint32_t n, bool samePrefix = false)
{
    std::vector<ChunkInfo> chunks;
    // Blocks and ids advance together: newChunks(40, 0, 5) puts ids 0 to 4 at blocks 40 to 44,
    // which repeats blocks 0 to 4 of an earlier newChunks(0, 0, 40).
    for (uint32_t i = 0; i < n; ++i) {
        chunks.push_back(newChunk(first + i, idFrom + i, samePrefix));
    }
    return chunks;
}

// Reduces each segment to type, first block and number of blocks. The address is left out, so the
// tests that care about it check it separately.
std::vector<std::tuple<ChunkType, uint64_t, uint64_t>> segmentsOf(const AddressedJob& job)
{
    std::vector<std::tuple<ChunkType, uint64_t, uint64_t>> found;
    for (const auto& segment : job.getSegmentList()) {
        found.emplace_back(segment.getType(), segment.getOffset() / Block, segment.getNum());
    }
    return found;
}

// The addresses of the chunks whose data goes on to be written; a job without a bucketing part
// gives an empty list, just like one with no chunks in it.
std::vector<ChunkAddress> bucketedAddresses(AddressedJob& job)
{
    std::vector<ChunkAddress> found;
    if (job.hasBucketingJob()) {
        for (const AddressedChunk& chunk : job.refBucketingJob()) {
            found.push_back(chunk.addr);
        }
    }
    return found;
}

class AddressingTest : public agent_test::StageStreamTest {
protected:
    void SetUp() override
    {
        openStream();
        _stage = std::make_unique<AddressingModule>(*_stream);
        // Read before anything is fed, as the free bucket of the stream moves on once the stage
        // has filled or closed one.
        _firstBucket = _stream->getAvailBukID();
    }
    // A fresh stage on the same stream, starting in the bucket the stream has free.
    void restartStage()
    {
        _stage = std::make_unique<AddressingModule>(*_stream);
        _firstBucket = _stream->getAvailBukID();
        _out.jobs.clear();
    }
    uint64_t feed(std::unique_ptr<Job> job)
    {
        Module::Report report;
        return _stage->run(std::move(job), _out.emit(), report);
    }
    // An eofSize of -1 leaves the file open, so a run at the end of the job can stay held back; a
    // real size ends the file and settles it.
    uint64_t feedData(std::vector<ChunkInfo> chunks, int64_t eofSize = -1)
    {
        return feed(agent_test::dataJob(_file, std::move(chunks), eofSize));
    }
    // bucketOffset counts from the first bucket of this stage, so at(1, 0) is the first chunk of
    // the bucket after it.
    ChunkAddress at(uint64_t bucketOffset, uint16_t index) const
    {
        return {_stream->getStreamID(), _firstBucket + bucketOffset, index};
    }
    // Needs at least one emitted job: with none, the subtraction would wrap around.
    AddressedJob& lastOut() { return _out.at<AddressedJob>(_out.jobs.size() - 1); }

    // Shared by the jobs of a test, which makes them parts of one file for the stage.
    OpenedFilePtr _file = agent_test::openedFile();
    std::unique_ptr<AddressingModule> _stage;
    uint64_t _firstBucket = 0;
    CapturedEmit _out;
};

TEST_F(AddressingTest, NewChunksTakeTheNextIndexesWithTheirDataMoved)
{
    // The result counts the bytes of the job just fed and not a running total, hence 3 blocks and
    // then 2.
    EXPECT_EQ(feedData(newChunks(0, 0, 3)), 3 * Block);
    EXPECT_EQ(feedData(newChunks(3, 3, 2), 5 * Block), 2 * Block);

    ASSERT_EQ(_out.jobs.size(), 2u);
    EXPECT_EQ(_out.nextStages, (std::vector<int>{-1, -1}));
    AddressedJob& second = lastOut();
    EXPECT_EQ(second.seqID, 1u);
    EXPECT_EQ(second.getEOFSize(), 5 * static_cast<int64_t>(Block));
    EXPECT_EQ(bucketedAddresses(second), (std::vector<ChunkAddress>{at(0, 3), at(0, 4)}));
    for (const AddressedChunk& chunk : second.refBucketingJob()) {
        EXPECT_EQ(chunk.chunk.size(), Block);
        EXPECT_EQ(chunk.compressType, DedupEngine::CompressType::None);
    }
    // Indexes 3 and 4 follow each other, so both chunks fit in one segment that names only the
    // first address.
    ASSERT_EQ(second.getSegmentList().size(), 1u);
    EXPECT_EQ(second.getSegmentList().front().getType(), ChunkType::New);
    EXPECT_EQ(second.getSegmentList().front().getAddress(), at(0, 3));
}

TEST_F(AddressingTest, RunsOfTheStreamsOwnChunksBecomeReferencesOnlyWhenLongEnough)
{
    // runLength chunks repeat the ids from 0 on; samePrefix makes the first 8 bytes of all their
    // fingerprints equal; staysReferences is the expected outcome.
    struct Case {
        const char* name;
        uint32_t runLength;
        bool samePrefix;
        bool staysReferences;
    };
    // Fingerprints that differ early need a run of 32 to stay references, those with equal first 8
    // bytes need 256. The pair 255 and 256 pins the second limit from both sides, and 32 alike
    // shows that the lower limit does not hold for them.
    for (const Case& c :
         {Case{"short run", 10, false, false}, Case{"32 different", 32, false, true}, Case{"32 alike", 32, true, false},
          Case{"255 alike", 255, true, false}, Case{"256 alike", 256, true, true}}) {
        SCOPED_TRACE(c.name);
        restartStage();
        feedData(newChunks(0, 0, 300, c.samePrefix));
        const uint64_t done =
            feedData(newChunks(300, 0, c.runLength, c.samePrefix), static_cast<int64_t>((300 + c.runLength) * Block));
        // The reported bytes are the same whether the run stays as references or is written again.
        EXPECT_EQ(done, c.runLength * Block);
        AddressedJob& job = lastOut();
        if (c.staysReferences) {
            EXPECT_EQ(segmentsOf(job),
                      (std::vector<std::tuple<ChunkType, uint64_t, uint64_t>>{{ChunkType::Dup, 300, c.runLength}}));
            EXPECT_EQ(job.getSegmentList().front().getAddress(), at(0, 0));
            EXPECT_TRUE(bucketedAddresses(job).empty());
        } else {
            // A run that is too short is written as new data behind the 300 chunks: 10 chunks take
            // indexes 300 to 309, and 255 take 300 to 554.
            EXPECT_EQ(segmentsOf(job), (std::vector<std::tuple<ChunkType, uint64_t, uint64_t>>{
                                           {ChunkType::ShortDup, 300, c.runLength}}));
            const std::vector<ChunkAddress> written = bucketedAddresses(job);
            ASSERT_EQ(written.size(), c.runLength);
            EXPECT_EQ(written.front(), at(0, 300));
            EXPECT_EQ(written.back(), at(0, static_cast<uint16_t>(299 + c.runLength)));
            for (const AddressedChunk& chunk : job.refBucketingJob()) {
                EXPECT_EQ(chunk.chunk.size(), Block) << "rolled-back chunks keep their data";
            }
        }
        _out.jobs.clear();
        _stage->flush(_out.emit());
        EXPECT_TRUE(_out.jobs.empty()) << "the end of the file settled the run";
        EXPECT_NO_THROW(_stage->prepareResume());
    }
}

TEST_F(AddressingTest, ARunIsHeldBackAcrossJobsAndAZeroJobSettlesIt)
{
    feedData(newChunks(0, 0, 40));
    // Five duplicates without an end of file: too few to be accepted and not yet ruled out, so the
    // stage keeps them.
    feedData(newChunks(40, 0, 5));
    EXPECT_TRUE(segmentsOf(lastOut()).empty()) << "an unconfirmed run waits for more of the file";
    // While chunks are held, their outcome is in no emitted job, so resuming is refused until they
    // are settled.
    expectError<DedupException>([&] { _stage->prepareResume(); }, "chunk is not empty, cannot resume");

    // The zero job starts at block 45, right behind the held blocks 40 to 44. Those come out first
    // in the same job, which keeps the segments in file order.
    auto zero = std::make_unique<FileJob>(_file, JobType::Zero, 45 * Block, 3 * Block);
    EXPECT_EQ(feed(std::move(zero)), 0u);
    AddressedJob& job = lastOut();
    EXPECT_EQ(segmentsOf(job), (std::vector<std::tuple<ChunkType, uint64_t, uint64_t>>{{ChunkType::ShortDup, 40, 5},
                                                                                       {ChunkType::Zero, 45, 3}}));
    // The run of 5 stayed below the limit, so its data is written again under new addresses.
    EXPECT_EQ(bucketedAddresses(job).size(), 5u);
}

TEST_F(AddressingTest, AMismatchEndsTheRunAndAMatchElsewhereOpensANewOne)
{
    feedData(newChunks(0, 0, 120));
    // 0..39 continue a run from address 0; 70 breaks it and opens one at address 70, which 71..101 continue.
    std::vector<ChunkInfo> chunks = newChunks(100, 0, 40);
    // After id 39 the run expects 40 and meets 70. Both parts, 40 and 32 chunks long, reach the
    // limit on their own, so the break costs neither of them its references.
    for (ChunkInfo& chunk : newChunks(140, 70, 32)) {
        chunks.push_back(std::move(chunk));
    }
    feedData(std::move(chunks), 172 * Block);
    AddressedJob& job = lastOut();
    ASSERT_EQ(job.getSegmentList().size(), 2u);
    EXPECT_EQ(segmentsOf(job), (std::vector<std::tuple<ChunkType, uint64_t, uint64_t>>{{ChunkType::Dup, 100, 40},
                                                                                       {ChunkType::Dup, 140, 32}}));
    EXPECT_EQ(job.getSegmentList().back().getAddress(), at(0, 70));
}

TEST_F(AddressingTest, BucketsFillUpAndRunsFollowIntoTheNextBucket)
{
    const uint32_t perBucket = DedupEngine::BUCKET_MAX_CHUNK_NUM;
    // The 40 chunks beyond a full bucket land at indexes 0 to 39 of the next one.
    feedData(newChunks(0, 0, perBucket + 40));
    EXPECT_EQ(bucketedAddresses(lastOut()).back(), at(1, 39)) << "chunk 8193 opens the next bucket at index 0";
    EXPECT_EQ(bucketedAddresses(lastOut())[perBucket], at(1, 0));

    // A run from the last chunk of the first bucket goes on at index 0 of the next one.
    feedData(newChunks(perBucket + 40, perBucket - 1, 33), (perBucket + 73) * Block);
    EXPECT_TRUE(bucketedAddresses(lastOut()).empty());
    // The run has 1 chunk in the first bucket and 32 in the second. How it is split into segments
    // is left open here; only the sum of 33 and the first address are fixed.
    uint64_t references = 0;
    for (const auto& [type, offset, count] : segmentsOf(lastOut())) {
        EXPECT_EQ(type, ChunkType::Dup);
        references += count;
    }
    EXPECT_EQ(references, 33u);
    EXPECT_EQ(lastOut().getSegmentList().front().getAddress(), at(0, perBucket - 1));
}

TEST_F(AddressingTest, FlushSettlesHeldChunksAndAResumedStageNeverReusesAnAddress)
{
    _out.jobs.clear();
    // Nothing was addressed yet, so there is no job to emit and no bucket to use up.
    _stage->flush(_out.emit());
    EXPECT_TRUE(_out.jobs.empty());
    EXPECT_EQ(_stream->getAvailBukID(), _firstBucket) << "a bucket that received nothing is handed out again";

    feedData(newChunks(0, 0, 40));
    feedData(newChunks(40, 0, 5));
    _stage->flush(_out.emit());
    AddressedJob& settled = lastOut();
    // A flush settles what is held without ending the file, so the job carries no end-of-file
    // size.
    EXPECT_EQ(settled.getEOFSize(), -1);
    EXPECT_EQ(segmentsOf(settled),
              (std::vector<std::tuple<ChunkType, uint64_t, uint64_t>>{{ChunkType::ShortDup, 40, 5}}));
    EXPECT_EQ(bucketedAddresses(settled).back(), at(0, 44));
    // The flush closes the bucket although it holds only 45 chunks; a later stage starts in the
    // next one and cannot give out its indexes a second time.
    EXPECT_EQ(_stream->getAvailBukID(), _firstBucket + 1);
    EXPECT_NO_THROW(_stage->prepareResume());

    // A stage rebuilt on resume starts where the stream left off.
    _stage = std::make_unique<AddressingModule>(*_stream);
    feedData(newChunks(0, 500, 2), 2 * Block);
    EXPECT_EQ(bucketedAddresses(lastOut()), (std::vector<ChunkAddress>{at(1, 0), at(1, 1)}));
}

// Zero and hole chunks by turns from block `first` on: one segment each, and none is addressed.
std::unique_ptr<FileJob> emptyChunksByTurns(const OpenedFilePtr& file, uint64_t first, uint64_t n)
{
    FileJob::ChunkList chunks;
    for (uint64_t i = 0; i < n; ++i) {
        // Neighbours differ in type and so cannot merge, which gives exactly n segments for n
        // chunks.
        chunks.emplace_back((first + i) * Block, i % 2 == 0 ? ChunkType::Zero : ChunkType::Hole);
    }
    return std::make_unique<FileJob>(file, -1, std::move(chunks));
}

TEST_F(AddressingTest, ChunksHeldBackAtAnEarlySegmentFlushGoOutAsTheDuplicatesTheyAre)
{
    // After the limit is crossed by the job that holds back a run 10..14 of the stream's own
    // chunks, the run is either settled by a flush in the middle of the file or by the next job.
    for (const bool flushMidFile : {true, false}) {
        SCOPED_TRACE(flushMidFile ? "flush in the middle of the file" : "next job of the file");
        restartStage();
        // These 40 chunks form one segment, so MaxSegmentAccumulate - 1 more bring the count up to
        // the limit without crossing it.
        feedData(newChunks(0, 0, 40));
        uint64_t block = 40;
        for (uint64_t left = AddressingModule::MaxSegmentAccumulate - 1; left > 0;) {
            // Fed in jobs of at most 65536 chunks, with the output dropped after each, so that the
            // long run-up does not pile up in memory.
            const uint64_t n = std::min<uint64_t>(left, 1 << 16);
            feed(emptyChunksByTurns(_file, block, n));
            ASSERT_EQ(lastOut().getSegmentList().size(), n);
            ASSERT_FALSE(lastOut().hasBucketingJob()) << "no early flush below the limit";
            block += n;
            left -= n;
            _out.jobs.clear();
        }

        // The one new chunk adds the segment that crosses the limit; ids 10 to 14 behind it form
        // the run held back at that moment.
        std::vector<ChunkInfo> crossing = newChunks(block, 1000, 1);
        for (ChunkInfo& chunk : newChunks(block + 1, 10, 5)) {
            crossing.push_back(std::move(chunk));
        }
        feedData(std::move(crossing));
        AddressedJob& crossed = lastOut();
        // The held run is missing from this job: the early flush sends out the finished segments
        // and leaves the run in the stage.
        EXPECT_EQ(segmentsOf(crossed),
                  (std::vector<std::tuple<ChunkType, uint64_t, uint64_t>>{{ChunkType::New, block, 1}}));
        EXPECT_EQ(bucketedAddresses(crossed), (std::vector<ChunkAddress>{at(0, 40)}));
        EXPECT_EQ(crossed.refBucketingJob().availableId(), std::optional<uint64_t>(_firstBucket + 1))
            << "the bucketing stage closes the bucket at this job";

        if (flushMidFile) {
            ASSERT_NO_THROW(_stage->flush(_out.emit()));
            AddressedJob& settled = lastOut();
            // Here 5 chunks come out as Dup, not as the ShortDup of the other tests, and point to
            // index 10 of the bucket already closed; no data is written again.
            EXPECT_EQ(settled.getEOFSize(), -1);
            EXPECT_EQ(segmentsOf(settled),
                      (std::vector<std::tuple<ChunkType, uint64_t, uint64_t>>{{ChunkType::Dup, block + 1, 5}}));
            EXPECT_EQ(settled.getSegmentList().front().getAddress(), at(0, 10));
            EXPECT_FALSE(settled.hasBucketingJob());
            EXPECT_EQ(_stream->getAvailBukID(), _firstBucket + 1) << "the bucket opened early got nothing";
            EXPECT_NO_THROW(_stage->prepareResume());
        } else {
            feedData(newChunks(block + 6, 2000, 2), static_cast<int64_t>((block + 8) * Block));
            AddressedJob& next = lastOut();
            // The held run comes out in front of the new chunks, and only those two take addresses
            // in the second bucket.
            EXPECT_EQ(segmentsOf(next), (std::vector<std::tuple<ChunkType, uint64_t, uint64_t>>{
                                            {ChunkType::Dup, block + 1, 5}, {ChunkType::New, block + 6, 2}}));
            EXPECT_EQ(next.getSegmentList().front().getAddress(), at(0, 10));
            EXPECT_EQ(bucketedAddresses(next), (std::vector<ChunkAddress>{at(1, 0), at(1, 1)}));
            _stage->flush(_out.emit());
            EXPECT_EQ(_stream->getAvailBukID(), _firstBucket + 2);
        }
    }
}

TEST_F(AddressingTest, RefusesWhatDoesNotBelongInTheStage)
{
    Module::Report report;
    // Each case is matched by exception type and by message, so a refusal for another reason does
    // not pass.
    expectError<InvalidArgument>(
        [&] { _stage->run(std::make_unique<AddressedJob>(0, _file, -1, BackupFileMode::Normal), _out.emit(), report); },
        "wrong input job type");
    expectError<DedupException>(
        [&] { feed(std::make_unique<CloneJob>(_file, "b.img", std::vector<Backup::CloneInfo>{}, 0, 0)); },
        "Invalid JobType[3]");
    std::vector<ChunkInfo> raw;
    raw.push_back(agent_test::dataChunk(0, 'r'));
    expectError<DedupException>([&] { feedData(std::move(raw)); }, "invalid chunk type Raw");

    // Starts from a clean stage, as the refused jobs before may have left state behind.
    restartStage();
    feedData(newChunks(0, 0, 40));
    feedData(newChunks(40, 0, 5));
    // Five chunks of the first file are still held here. A job of another file is refused even
    // though it is empty, since the held chunks can be settled only within their own file.
    expectError<DedupException>([&] { feed(agent_test::dataJob(agent_test::openedFile("dir/b.img", 8), {})); },
                                "Reset file without flush buffered chunks");
}

} // namespace
