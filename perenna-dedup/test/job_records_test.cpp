/*
 * Checks the job records that carry a file's blocks, zero runs, holes and clone ranges, together
 * with the opened file they point to and the conversion of standard exceptions into the engine's
 * own. Tests build small jobs through two helpers, grow them with runs or blocks, and then read
 * counts and offsets back. Refusals are matched by exception type and message text, so rewording
 * an error breaks these tests. Several tests are one long sequence in which later numbers depend
 * on earlier additions, and a refused call must leave the job as it was. Defragment ranges and
 * their position live in the opened file, so jobs built on the same pointer share them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/module/job.h"
#include "zelmdedup-engine/parallel/exception_preserve.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using DedupEngine::Chunk;
using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;

// Expected offsets and messages below spell out multiples of this size as plain numbers, such as
// 8192 for two blocks, so it cannot be changed alone.
constexpr uint64_t Block = 4096;

// Each call creates a separate OpenedFile. A test that needs two jobs on one file has to keep the
// returned pointer and pass it to both. The default path appears inside expected error texts as
// [dir/a.img].
std::shared_ptr<OpenedFile> file(const std::string& path = "dir/a.img", OpenedFile::Defragments defragments = {})
{
    return std::make_shared<OpenedFile>(orvik::Path(path), orvik::Path(), 7, DedupEngine::FileExtraFlag(),
                                        std::move(defragments), false);
}

// Gives each offset one block-sized chunk and hands the finished list to the constructor, so the
// entries do not pass through _addChunk one at a time. An eof of -1 means that the job does not
// know the file's end.
std::unique_ptr<FileJob> dataJob(const OpenedFilePtr& opFile, std::vector<uint64_t> offsets, int64_t eof = -1)
{
    FileJob::ChunkList entries;
    for (uint64_t offset : offsets) {
        Chunk data(Block);
        entries.emplace_back(offset, data);
    }
    return std::make_unique<FileJob>(opFile, eof, std::move(entries));
}

TEST(StageTypeTest, PrintedNamesAndRefusal)
{
    EXPECT_EQ(strModuleType(ModuleType::WRITE_DATA), "WRITE_DATA");
    // The printed name is not always the enumerator's name: CHUNKING prints as CHUNK and
    // VYRE_UPDATING as VYRE_UPDATE.
    EXPECT_EQ(strModuleType(ModuleType::CHUNKING), "CHUNK");
    EXPECT_EQ(strModuleType(ModuleType::VYRE_UPDATING), "VYRE_UPDATE");
    EXPECT_EQ(strModuleType(ModuleType::SAMPLING), "SAMPLING");
    // MAX is an end marker without a name of its own. The 18 is its numeric value, so this text
    // has to follow if MAX moves.
    expectError<InvalidArgument>([] { strModuleType(ModuleType::MAX); }, "unknown module type [18]");
}

TEST(FileJobTest, DataBlocksMustBeWholeAlignedBlocks)
{
    OrderedFileJob job(file(), JobType::Data, 0, 0);
    // One byte below and one byte above a block, so neither a short nor an oversized chunk gets
    // through.
    for (size_t size : {size_t{4095}, size_t{4097}}) {
        expectError<InvalidArgument>([&] { job._addChunk(0, Chunk(size)); },
                                     "Invalid chunk[" + std::to_string(size) + "]");
    }
    expectError<InvalidArgument>([&] { job._addChunk(0, Chunk()); }, "Invalid chunk[0]");
    expectError<InvalidArgument>([&] { job._addChunk(100, Chunk(Block)); }, "Not aligned offset[100]");
    // The refused chunks left nothing behind, which is why the valid one below is the first entry.
    EXPECT_EQ(job.count(), 0u);

    job._addChunk(0, Chunk(Block));
    EXPECT_EQ(job.count(), 1u);
    EXPECT_EQ(job.getSpaceCount(), 1u);
    EXPECT_EQ(job.begin()->getChunkType(), ChunkType::Raw);
    EXPECT_EQ(job.endOffset(), Block);
}

TEST(FileJobTest, SetEOFAllowsLessThanOneBlockOfPadding)
{
    struct Case {
        uint64_t eofSize;
        bool accepted;
    };
    // Two blocks put the written end at 8192. An end of file at 4097 leaves 4095 bytes of padding
    // and passes, while 4096 would leave a whole block past the end and is refused. An end beyond
    // the written data, such as 20000, is accepted because more blocks may follow.
    for (const Case& c : {Case{4096, false}, Case{4097, true}, Case{8192, true}, Case{20000, true}}) {
        OrderedFileJob job(file(), JobType::Data, 0, 0);
        job._addChunk(0, Chunk(Block));
        job._addChunk(Block, Chunk(Block));
        if (c.accepted) {
            job.setEOF(c.eofSize);
            EXPECT_TRUE(job.isEOF());
            EXPECT_EQ(job.getEOFSize(), static_cast<int64_t>(c.eofSize));
        } else {
            expectError<InvalidArgument>([&] { job.setEOF(c.eofSize); },
                                         "EOFSize is smaller than written size[8192], EOFSize[4096][dir/a.img]");
            // A refused size must not mark the job as the last one of its file.
            EXPECT_FALSE(job.isEOF());
        }
    }
}

TEST(FileJobTest, EndOffsetOfAnEmptyDataJobNeedsTheFileSize)
{
    // Without chunks the end comes from the file size rounded up to a whole block: 5000 becomes
    // 8192.
    FileJob eofJob(file(), 5000, {});
    EXPECT_EQ(eofJob.getEndOffset(), 8192u);
    // With neither chunks nor a file size there is nothing to derive an offset from, so both
    // getters throw instead of returning 0.
    FileJob open(file(), JobType::Data, 3);
    expectError<DedupException>([&] { open.getEndOffset(); },
                                "try to getEndOffset() from a Data FileJob without chunks and EOF size, [dir/a.img]");
    expectError<DedupException>([&] { open.getOffset(); }, "Invalid JobType Data");
}

TEST(FileJobTest, AQueueShareIsTheDataHeldAgainstAWholeJobAndNeverNothing)
{
    const auto dataOf = [](size_t chunks) {
        std::vector<uint64_t> offsets;
        for (size_t i = 0; i < chunks; ++i) {
            offsets.push_back(i * Block);
        }
        return dataJob(file(), offsets)->queueShare();
    };
    // The expected values fit one share per 64 blocks, rounded up: 512 blocks give 8, 65 give 2,
    // and 16 still give 1.
    EXPECT_EQ(dataOf(1024), Job::WholeQueueShare);
    EXPECT_EQ(dataOf(512), 8u);
    EXPECT_EQ(dataOf(65), 2u);
    EXPECT_EQ(dataOf(16), 1u) << "the 64 KiB job of one changed unit";
    FileJob hole(file(), JobType::Hole, 0, 1 << 20);
    // The run is 1 MiB long but holds no data, so its length does not count and the minimum of 1
    // applies.
    EXPECT_EQ(hole.queueShare(), 1u) << "a job without data still takes room";
}

TEST(FileJobTest, HolesEnterOnlyInWholeUnitsOf128KiB)
{
    OrderedFileJob job(file(), JobType::Data, 8192, 0);
    job.addChunk(ChunkType::Hole, 65536);
    // 64 KiB is only half a unit, so it is buffered. No entry exists yet, but endOffset already
    // moves past the buffered part, so the next run continues from there.
    EXPECT_EQ(job.count(), 0u);
    EXPECT_EQ(job.endOffset(), 8192u + 65536);
    job.addChunk(ChunkType::Hole, 65536);
    // The second half completes 131072 bytes, which become 32 entries of 4096 bytes starting at
    // the job's own offset 8192.
    EXPECT_EQ(job.count(), 32u);
    EXPECT_EQ(job.getSpaceCount(), 0u) << "holes do not count towards the written size";
    EXPECT_EQ(job.begin()->getOffset(), 8192u);
    EXPECT_EQ(job.begin()->getChunkType(), ChunkType::Hole);
    job.addChunk(ChunkType::Hole, 65536);
    // The third run starts a new partial unit: the count stays at 32 while the end moves on to
    // 8192 + 3 * 65536.
    EXPECT_EQ(job.count(), 32u);
    EXPECT_EQ(job.endOffset(), 8192u + 196608);

    // A zero run goes after the buffered hole, which stays buffered.
    job.addChunk(ChunkType::Zero, 8192);
    // 8192 zero bytes are two entries, so 32 becomes 34. Unlike holes, zero blocks count as
    // written space.
    EXPECT_EQ(job.count(), 34u);
    EXPECT_EQ(job.getSpaceCount(), 2u);
    EXPECT_EQ(job.getEndOffset(), 8192u + 196608 + 8192);
    expectError<InvalidArgument>([&] { job.addChunk(ChunkType::New, Block); }, "Invalid ChunkType[1]");
    expectError<InvalidArgument>([] { OrderedFileJob(file(), JobType::Data, 100, 0); },
                                 "Error: invalid data offset[100]");
}

TEST(FileJobTest, RunsExtendContiguouslyAndConvertToEntries)
{
    // A run job stores a range instead of entries. This one covers 8192 to 16384, and the block
    // added next extends it to 20480, making three blocks.
    FileJob zero(file(), JobType::Zero, 8192, 2 * Block);
    zero._addChunk(ChunkType::Zero, 16384, Block);
    EXPECT_EQ(zero.count(), 3u);
    EXPECT_EQ(zero.getSpaceCount(), 3u);
    EXPECT_EQ(zero.getOffset(), 8192u);
    EXPECT_EQ(zero.getEndOffset(), 20480u);
    EXPECT_EQ(zero.allocChunkNum(), 0u);
    // The run ends at 20480, so adding at 40960 would leave a gap that a single range cannot
    // express.
    expectError<InvalidArgument>([&] { zero._addChunk(ChunkType::Zero, 40960, Block); }, "Invalid offset[40960]");
    expectError<InvalidArgument>([&] { zero._addChunk(ChunkType::Hole, 20480, Block); },
                                 "Invalid ChunkType[6] for JobZero");
    expectError<InvalidArgument>([&] { zero._addChunk(ChunkType::Zero, 20480, 100); },
                                 "Not aligned offset[20480], leng[100]");
    // A run has no entry list to walk or export until convert() has built one.
    expectError<DedupException>([&] { zero.begin(); }, "Invalid JobType[1]");
    expectError<DedupException>([&] { zero.exportChunk(); }, "Invalid JobType[1]");

    // Replaces the range with one entry per block, at 8192, 12288 and 16384, and turns the job
    // into a Data job. Only then does allocChunkNum count the blocks, and a second convert() is
    // refused because the type is already Data.
    zero.convert();
    EXPECT_EQ(zero.getType(), JobType::Data);
    EXPECT_EQ(zero.count(), 3u);
    EXPECT_EQ(zero.allocChunkNum(), 3u);
    std::vector<uint64_t> offsets;
    for (auto it = zero.begin(); it != zero.end(); ++it) {
        EXPECT_EQ(it->getChunkType(), ChunkType::Zero);
        offsets.push_back(it->getOffset());
    }
    EXPECT_EQ(offsets, (std::vector<uint64_t>{8192, 12288, 16384}));
    EXPECT_EQ(zero.getEndOffset(), 20480u);
    expectError<InvalidArgument>([&] { zero.convert(); }, "Invalid JobType [0]");

    FileJob hole(file(), JobType::Hole, 0, Block);
    expectError<InvalidArgument>([&] { hole._addChunk(ChunkType::Zero, Block, Block); },
                                 "Invalid JobType[3] for JobHole");
    expectError<InvalidArgument>([] { FileJob(file(), JobType::Data, 0, Block); },
                                 "Invalid JobType [0] to use this constructor");
    expectError<InvalidArgument>([] { FileJob(file(), JobType::Clone, 0, Block); },
                                 "Invalid JobType [3] to use this constructor");
}

TEST(FileJobTest, ExportTakesEntriesFromTheFront)
{
    auto job = dataJob(file(), {0, 4096, 8192});
    auto front = job->exportChunk(2);
    EXPECT_EQ(front.size(), 2u);
    EXPECT_EQ(front.front().getOffset(), 0u);
    EXPECT_EQ(job->count(), 1u);
    EXPECT_EQ(job->begin()->getOffset(), 8192u);
    // Asking for more entries than remain returns what is left instead of failing.
    EXPECT_EQ(job->exportChunk(5).size(), 1u);
    EXPECT_TRUE(job->empty());
}

TEST(FileJobTest, MergeJoinsDataJobsOfOneFileOnly)
{
    const auto opFile = file();
    auto first = dataJob(opFile, {0});
    // A null result means the argument was absorbed. The merged job also brings its end of file
    // along: the blocks end at 12288, which is 3288 bytes past 9000 and so within the padding
    // limit.
    EXPECT_EQ(first->mergeFileJob(dataJob(opFile, {4096, 8192}, 9000)), nullptr);
    EXPECT_EQ(first->count(), 3u);
    EXPECT_EQ(first->getEOFSize(), 9000);

    auto otherFile = dataJob(file("dir/b.img"), {12288});
    EXPECT_NE(first->mergeFileJob(std::move(otherFile)), nullptr);
    auto secondEOF = dataJob(opFile, {12288}, 13000);
    // Taken before the move, so the test can tell that the very same object is handed back. A
    // caller has to keep a non-null result, because it still owns blocks that were not merged.
    const FileJob* secondAddr = secondEOF.get();
    auto returned = first->mergeFileJob(std::move(secondEOF));
    EXPECT_EQ(returned.get(), secondAddr);
    EXPECT_EQ(returned->count(), 1u) << "an unmerged job comes back untouched";
    EXPECT_EQ(first->count(), 3u);

    auto zero = std::make_unique<FileJob>(opFile, JobType::Zero, 0, Block);
    // Merging into a run job is an error and throws, unlike the refusals above, which return the
    // job.
    expectError<DedupException>([&] { zero->mergeFileJob(dataJob(opFile, {4096})); },
                                "try merge JobType[0] into JobType[1]. only JobType::Data is allowed to merge.");
}

TEST(OpenedFileTest, DefragmentRangesAreSortedAndMustNotOverlap)
{
    auto adjacent = file("a", {{4096, 4096}, {0, 4096}});
    // Ranges are pairs of offset and length. The first ends at 0 + 4096, exactly where the second
    // starts, and touching is allowed.
    EXPECT_EQ(adjacent->defragments, (OpenedFile::Defragments{{0, 4096}, {4096, 4096}}));
    expectError<InvalidArgument>(
        [] {
            // After sorting, the range from 0 ends at 8192, but the next one starts at 4096,
            // inside it.
            file("a", {{4096, 4096}, {0, 8192}});
        },
        "invalid defragment offset[4096] < curOffset[8192]");
}

TEST(OpenedFileTest, BlocksInADefragmentRangeMarkTheirJob)
{
    // The range covers 8192 up to, but not including, 12288, so only the block at 8192 falls into
    // it.
    const auto opFile = file("a", {{8192, 4096}});
    auto job = dataJob(opFile, {0, 4096});
    for (uint64_t offset : {0, 4096}) {
        job->_addChunk(ChunkInfo(offset, ChunkType::Zero));
    }
    EXPECT_FALSE(job->isDefragment());
    job->_addChunk(ChunkInfo(8192, ChunkType::Zero));
    EXPECT_TRUE(job->isDefragment());
    job->_addChunk(ChunkInfo(12288, ChunkType::Zero));
    // The mark stays once set, although this block lies past the range.
    EXPECT_TRUE(job->isDefragment());

    // A position moved past the range by the session no longer marks blocks in it.
    opFile->moveDefragmentIter(12288);
    EXPECT_EQ(opFile->defragmentPosition(), 1u);
    auto later = dataJob(opFile, {});
    later->_addChunk(ChunkInfo(8192, ChunkType::Zero));
    EXPECT_FALSE(later->isDefragment());
}

TEST(OpenedFileTest, ReferencingCompositionNeedsALastVersionWithoutDeltaOnly)
{
    DedupEngine::FileExtraFlag deltaOnly;
    deltaOnly.set(DedupEngine::FileExtraFlag::REF_DELTA_ONLY);
    // The answer is true only with a last version's path and without the delta-only flag. The next
    // two cases each take one of these away.
    EXPECT_TRUE(OpenedFile(orvik::Path("a"), orvik::Path("old/a"), 1, {}, {}, true).isReferencingComposition());
    EXPECT_FALSE(OpenedFile(orvik::Path("a"), orvik::Path("old/a"), 1, deltaOnly, {}, true).isReferencingComposition());
    EXPECT_FALSE(OpenedFile(orvik::Path("a")).isReferencingComposition());
}

TEST(CloneJobTest, RangesBecomeRequests)
{
    CloneJob job(file(), "src/file", {{0, 4096}, {16384, 8192}}, 40960, 5);
    // 4096 and 8192 bytes are one and two blocks. The job's offset is the target position 40960,
    // while each request keeps its source offset.
    EXPECT_EQ(job.count(), 3u);
    EXPECT_EQ(job.getOffset(), 40960u);
    EXPECT_EQ(job.seqID, 5u);
    auto requests = job.exportCloneRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].file_path(), "src/file");
    EXPECT_EQ(requests[1].offset(), 16384u);
    EXPECT_EQ(requests[1].length(), 8192u);
    EXPECT_FALSE(requests[1].has_max_chunks());
    // Exporting hands the ranges over, so a second call finds none.
    EXPECT_TRUE(job.exportCloneRequests().empty());
    expectError<InvalidArgument>([] { CloneJob(file(), "s", {{0, 100}}, 0, 0); }, "clone request not align [0] [100]");
}

TEST(AddressedJobTest, SegmentsGrowFromRunsAndRefuseEmptyOnes)
{
    AddressedJob job(0, file(), -1, BackupFileMode::Normal);
    expectError<InvalidArgument>([&] { job.addSegment(JobType::Zero, 0, 0); }, "Invalid empty job[1]");
    expectError<InvalidArgument>([&] { job.addSegment(JobType::Data, 0, 1); }, "Invalid job type[0]");
    expectError<DedupException>([&] { job.refBucketingJob(); }, "No bucketing job");
    job.addSegment(JobType::Zero, 0, 2);
    // Continues the zero run that ends at 2 * 4096, so it grows that segment to three blocks. The
    // hole that follows has another type and opens a second segment, ending at 16384.
    job.addSegment(JobType::Zero, 8192, 1);
    job.addSegment(JobType::Hole, 12288, 1);
    ASSERT_EQ(job.getSegmentList().size(), 2u);
    EXPECT_EQ(job.getSegmentList().front().getNum(), 3u);
    EXPECT_EQ(job.getEndOffset(), 16384u);
    EXPECT_EQ(job.getTransferInfo(), (orvik::TransferInfo{0, 0, 3, 1}));
    EXPECT_EQ(job.allocChunkNum(), 0u);

    job.addBucketing(AddressedChunk(DedupEngine::ChunkAddress(1, 2, 0), Chunk(Block), DedupEngine::CompressType::None));
    job.setBucketingAvailableId(9);
    // Zero and hole segments need no chunk allocation. The bucketed chunk is the first to count,
    // and refBucketingJob() stops throwing once it exists.
    EXPECT_EQ(job.allocChunkNum(), 1u);
    EXPECT_EQ(job.refBucketingJob().availableId(), 9u);
    EXPECT_FALSE(job.refBucketingJob().isEOF());
}

TEST(ExceptionPreserveTest, ForeignExceptionsBecomeErrorModelOnes)
{
    // The narrower handler stands first so that the general one cannot take a memory error. A
    // standard exception that was not converted matches neither handler, escapes and fails the
    // test.
    const auto rethrowMessage = [](const std::exception_ptr& eptr) {
        try {
            std::rethrow_exception(eptr);
        } catch (const orvik::exception::NotEnoughMemory& e) {
            return "memory:" + std::string(e.what());
        } catch (const orvik::exception::Exception& e) {
            return "exception:" + std::string(e.what());
        }
    };
    const std::string memory = rethrowMessage(Parallel::ExceptionPreserve::unknownEptr(std::bad_alloc()));
    EXPECT_TRUE(memory.starts_with("memory:")) << memory;
    EXPECT_TRUE(memory.ends_with("std::bad_alloc")) << memory;
    const std::string other = rethrowMessage(Parallel::ExceptionPreserve::unknownEptr(std::runtime_error("x")));
    EXPECT_TRUE(other.starts_with("exception:")) << other;
    EXPECT_TRUE(other.ends_with("unknown exception [x]")) << other;
}

} // namespace
