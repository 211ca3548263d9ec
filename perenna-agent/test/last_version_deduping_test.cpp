/*
 * Checks the stage that compares a job's chunks with the file's previous version and passes on
 * what changed. Jobs go in through run(), which may hold them; one question to the server then
 * covers the held jobs, and its answer decides which chunks are dropped before the jobs reach the
 * captured emit. A full batch, the end of the file, a job of another file or flush() sends that
 * question. The tests script the server's answers first, then check the emitted jobs, the
 * changed-size counters and the requests sent. Most use server-side comparison, while one has the
 * agent compare against chunk maps.
 */
#include "module/last_version_deduping.h"

#include <gtest/gtest.h>

#include "module/buffering_file_job.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/chunk_maps.h"
#include "support/stage_jobs.h"
#include "support/stage_stream.h"
#include "zelmdedup-engine/util/chunk_buffer_pool.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using agent_test::CapturedEmit;
using agent_test::chunksOf;
using agent_test::dataChunk;
using agent_test::dataJob;
using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;
using palisor::testing::Outcome;
namespace Stream = DedupEngine::Grpc::Backup::Stream;
using agent_test::zeroMap;
using Chunks = std::vector<std::pair<uint64_t, ChunkType>>;

// A file whose previous version the server holds, with the data to compare against.
OpenedFilePtr referencingFile(DedupEngine::FileExtraFlag flags = {}, OpenedFile::Defragments defragments = {},
                              bool lastVersionData = true, const char* lastVersion = "dir/a.img")
{
    // By default both paths are the same and the id is 7, which is the file_id the request checks
    // expect. Each parameter switches off one condition for the comparison.
    return std::make_shared<OpenedFile>(orvik::Path("dir/a.img"), orvik::Path(lastVersion), 7, flags,
                                        std::move(defragments), lastVersionData);
}

// Returns a pointer into the response so that the caller can choose the block's kind: data, zero
// or hole. The count is in chunks, so offset 8192 with count 2 covers bytes 8192 to 16384.
Stream::ReferenceBlock::Block* addBlock(Stream::ReferenceBlock::Response& response, uint64_t offset, uint32_t count)
{
    Stream::ReferenceBlock::Block* block = response.add_blocks();
    block->set_offset(offset);
    block->set_chunk_num(count);
    return block;
}

// Joins one fixed-size fingerprint per letter, in chunk order, which is how a data block describes
// its chunks. For "ax" the first chunk is compared with the fingerprint of 'a' and the second with
// that of 'x'.
std::string fingerprints(const std::string& fills)
{
    std::string bytes;
    for (char fill : fills) {
        const auto fp = agent_test::fingerprintOf(fill);
        bytes.append(reinterpret_cast<const char*>(fp.data()), fp.size());
    }
    return bytes;
}

// The end offset says how far the answer reaches, and the stage checks it against the range it
// asked for. Space that no map covers counts as having had nothing before.
Outcome compositions(std::vector<Stream::ChunkMap> maps, uint64_t endOffset)
{
    Stream::ReadReferenceCompositions::Response response;
    for (const Stream::ChunkMap& map : maps) {
        *response.add_compositions() = map;
    }
    response.set_end_offset(endOffset);
    response.set_data_size(0);
    return Outcome::reply(response);
}

class LastVersionDedupingTest : public agent_test::StageStreamTest {
protected:
    uint64_t changedSize() { return _stream->progress().getChangedBlockSize(); }
    uint64_t fileChangedSize()
    {
        // Bound to dir/a.img, the path referencingFile() uses, so changes to another file would
        // not show here.
        return _stream->progress().manageFileProgress(orvik::Path("dir/a.img")).getChangedBlockSize();
    }
    // Returns what the stage reports for this one job, even when the job is held and not yet
    // compared. The report object is fresh for each call and is not looked at.
    uint64_t run(LastVersionDedupingModule& stage, std::unique_ptr<Job> job)
    {
        Module::Report report;
        return stage.run(std::move(job), _emit.emit(), report);
    }
    // The held jobs asked about and handed on, as the chain's flush does.
    void flush(LastVersionDedupingModule& stage) { stage.flush(_emit.emit()); }

    CapturedEmit _emit;
};

TEST_F(LastVersionDedupingTest, ServerBlocksDropEqualChunksAndKeepTheRest)
{
    openStream();
    LastVersionDedupingModule stage(*_stream);
    EXPECT_EQ(stage.name(), "LAST_VER_DEDUP");

    Stream::ReferenceBlock::Response response;
    // The second chunk is 'b' in the job but 'x' here, so it is the one that differs in this
    // block.
    addBlock(response, 0, 2)->mutable_data()->set_fingerprints(fingerprints({'a', 'x'}));
    addBlock(response, 2 * Block, 2)->mutable_zero();
    addBlock(response, 4 * Block, 1)->mutable_hole();
    // A short fingerprint field holds nothing for the chunk: a mismatch, not a read past its end.
    addBlock(response, 6 * Block, 1)->mutable_data();
    addBlock(response, 7 * Block, 1)->mutable_hole();
    _server.script(agent_test::streamMethod("ReferenceBlock"), {Outcome::reply(response)});

    std::vector<ChunkInfo> chunks;
    chunks.push_back(dataChunk(0, 'a'));             // equal: dropped
    chunks.push_back(dataChunk(Block, 'b'));         // differs: stays
    chunks.push_back(dataChunk(2 * Block, '\0'));    // zeros under a zero block: dropped
    chunks.emplace_back(3 * Block, ChunkType::Zero); // dropped
    chunks.emplace_back(4 * Block, ChunkType::Hole); // under a hole block: dropped
    chunks.push_back(dataChunk(6 * Block, 'c'));     // short field: stays
    chunks.emplace_back(7 * Block, ChunkType::Zero); // kind differs from the hole block: stays
    chunks.emplace_back(8 * Block, ChunkType::Hole); // beyond the last block: stays, not counted
    // Eight chunks were given, so eight blocks are reported: chunks that will be dropped and holes
    // count, but the gap at chunk 5 does not.
    EXPECT_EQ(run(stage, dataJob(referencingFile(), std::move(chunks))), 8 * Block);
    EXPECT_TRUE(_emit.jobs.empty()) << "held for a question with later jobs";
    flush(stage);

    ASSERT_EQ(_emit.jobs.size(), 1u);
    EXPECT_EQ(_emit.nextStages[0], -1);
    auto& out = _emit.at<FileJob>(0);
    EXPECT_EQ(chunksOf(out), (Chunks{{Block, ChunkType::Raw},
                                     {6 * Block, ChunkType::Raw},
                                     {7 * Block, ChunkType::Zero},
                                     {8 * Block, ChunkType::Hole}}));
    EXPECT_FALSE(out.isEOF());
    // The chunks at blocks 1, 6 and 7 count, 3 * 4096 = 12288 bytes. The hole at block 8 is passed
    // on but takes no space.
    EXPECT_EQ(changedSize(), 3 * Block);
    EXPECT_EQ(fileChangedSize(), 3 * Block);

    // Consecutive chunks of one kind travel as one block, without fingerprints.
    const auto calls = callsOf("ReferenceBlock");
    ASSERT_EQ(calls.size(), 1u);
    Stream::ReferenceBlock::Request sent;
    ASSERT_TRUE(calls[0].parseRequest(sent));
    EXPECT_EQ(sent.file_id(), 7u);
    // A new block starts where the kind changes or an offset is skipped. The data chunk full of
    // zeros is sent as zero and so joins the Zero chunk after it, giving two chunks at 8192. The
    // first block shows no offset because protobuf's text leaves out a zero default.
    EXPECT_EQ(sent.ShortDebugString(),
              "file_id: 7 blocks { chunk_num: 2 data { } } blocks { offset: 8192 chunk_num: 2 zero { } } "
              "blocks { offset: 16384 chunk_num: 1 hole { } } blocks { offset: 24576 chunk_num: 1 data { } } "
              "blocks { offset: 28672 chunk_num: 1 zero { } } blocks { offset: 32768 chunk_num: 1 hole { } }");
}

// An incremental's changed pieces come as short jobs between holes: one question covers them all, and
// every job goes on in its order with what a question of its own would have left of it.
TEST_F(LastVersionDedupingTest, ShortJobsBetweenHolesShareOneQuestion)
{
    openStream();
    LastVersionDedupingModule stage(*_stream);
    Stream::ReferenceBlock::Response response;
    addBlock(response, 0, 2)->mutable_data()->set_fingerprints(fingerprints({'a', 'x'}));
    addBlock(response, 4 * Block, 2)->mutable_data()->set_fingerprints(fingerprints({'c', 'd'}));
    addBlock(response, 8 * Block, 1)->mutable_data()->set_fingerprints(fingerprints({'e'}));
    _server.script(agent_test::streamMethod("ReferenceBlock"), {Outcome::reply(response)});

    const OpenedFilePtr file = referencingFile();
    std::vector<ChunkInfo> first;
    first.push_back(dataChunk(0, 'a'));     // equal: dropped
    first.push_back(dataChunk(Block, 'b')); // changed: stays
    std::vector<ChunkInfo> unchanged;
    unchanged.push_back(dataChunk(4 * Block, 'c'));
    unchanged.push_back(dataChunk(5 * Block, 'd'));
    std::vector<ChunkInfo> last;
    last.push_back(dataChunk(8 * Block, 'e'));
    auto hole = std::make_unique<FileJob>(file, JobType::Hole, 2 * Block, 2 * Block);
    // The raw pointer is kept to show later that the very same job object comes out, not a rebuilt
    // one.
    const Job* holeSent = hole.get();
    auto zero = std::make_unique<FileJob>(file, JobType::Zero, 6 * Block, 2 * Block);
    const Job* zeroSent = zero.get();
    run(stage, dataJob(file, std::move(first)));
    run(stage, std::move(hole));
    run(stage, dataJob(file, std::move(unchanged)));
    run(stage, std::move(zero));
    // The hole and zero jobs need no comparison, yet they wait behind the held data job, since
    // emitting them now would change the order.
    EXPECT_TRUE(_emit.jobs.empty());
    EXPECT_TRUE(callsOf("ReferenceBlock").empty());
    // The end-of-file size makes the stage ask at once, without a flush. The return value is this
    // job's own single block, not the total of the held jobs.
    EXPECT_EQ(run(stage, dataJob(file, std::move(last), 9 * Block)), Block);

    // Five jobs went in and four come out. The middle data job lost both its chunks and vanishes,
    // while the last one is just as empty but must still carry the file's end.
    ASSERT_EQ(_emit.jobs.size(), 4u);
    EXPECT_EQ(chunksOf(_emit.at<FileJob>(0)), (Chunks{{Block, ChunkType::Raw}}));
    EXPECT_EQ(_emit.jobs[1].get(), holeSent);
    EXPECT_EQ(_emit.jobs[2].get(), zeroSent);
    EXPECT_TRUE(_emit.at<FileJob>(3).empty());
    EXPECT_EQ(_emit.at<FileJob>(3).getEOFSize(), 9 * Block);
    // One block is the changed chunk 'b' and two are the zero job, together 12288 bytes. The hole
    // job adds nothing.
    EXPECT_EQ(changedSize(), Block + 2 * Block);
    EXPECT_EQ(fileChangedSize(), 3 * Block);
    const auto calls = callsOf("ReferenceBlock");
    ASSERT_EQ(calls.size(), 1u);
    Stream::ReferenceBlock::Request sent;
    ASSERT_TRUE(calls[0].parseRequest(sent));
    // The hole and zero jobs are not part of the question. The data jobs keep blocks of their own
    // at 4 * 4096 = 16384 and 8 * 4096 = 32768.
    EXPECT_EQ(sent.ShortDebugString(), "file_id: 7 blocks { chunk_num: 2 data { } } "
                                       "blocks { offset: 16384 chunk_num: 2 data { } } "
                                       "blocks { offset: 32768 chunk_num: 1 data { } }");
}

// The question goes without waiting for the file's end once the held jobs offer a full job's chunks,
// or once as many jobs are held as the stage holds; a job of another file sends the held first.
TEST_F(LastVersionDedupingTest, HeldJobsAreAskedAboutWithinTheirBounds)
{
    openStream();
    _stream->progress().add(orvik::Path("dir/b.img"));
    LastVersionDedupingModule stage(*_stream);
    // Makes a run of equal chunks starting at a chunk index, not a byte offset.
    const auto chunksAt = [](uint64_t first, size_t count) {
        std::vector<ChunkInfo> chunks;
        for (size_t i = 0; i < count; ++i) {
            chunks.push_back(dataChunk((first + i) * Block, 'a'));
        }
        return chunks;
    };
    const OpenedFilePtr file = referencingFile();
    // The previous version has nothing there: every chunk stays.
    const Stream::ReferenceBlock::Response nothing;
    _server.script(agent_test::streamMethod("ReferenceBlock"),
                   {Outcome::reply(nothing), Outcome::reply(nothing), Outcome::reply(nothing)});

    const size_t half = LastVersionDedupingModule::BatchChunkNum / 2;
    run(stage, dataJob(file, chunksAt(0, half)));
    EXPECT_TRUE(_emit.jobs.empty());
    // The second job starts half a batch after the first one ends. The gap shows that the bound is
    // on the number of chunks held, not on the range they span.
    run(stage, dataJob(file, chunksAt(2 * half, half)));
    ASSERT_EQ(_emit.jobs.size(), 2u);
    EXPECT_EQ(callsOf("ReferenceBlock").size(), 1u);

    // The call count is checked before each job goes in, so the second question may be sent by the
    // last job of the loop and no earlier. One-chunk jobs keep the chunk bound out of play.
    for (size_t job = 0; job < LastVersionDedupingModule::BatchJobNum; ++job) {
        EXPECT_EQ(callsOf("ReferenceBlock").size(), 1u);
        run(stage, dataJob(file, chunksAt(4 * half + 2 * job, 1)));
    }
    EXPECT_EQ(callsOf("ReferenceBlock").size(), 2u);
    EXPECT_EQ(_emit.jobs.size(), 2 + LastVersionDedupingModule::BatchJobNum);

    run(stage, dataJob(file, chunksAt(0, 1)));
    // The id 8 tells this file's questions from those about file 7.
    auto other = std::make_shared<OpenedFile>(orvik::Path("dir/b.img"), orvik::Path("dir/b.img"), 8,
                                              DedupEngine::FileExtraFlag{}, OpenedFile::Defragments{}, true);
    // This job forces out the one held for the first file, then is held itself. That is why the
    // third request names file 7 and the last job emitted belongs to the first file.
    run(stage, dataJob(other, chunksAt(0, 1)));
    const auto calls = callsOf("ReferenceBlock");
    ASSERT_EQ(calls.size(), 3u);
    Stream::ReferenceBlock::Request sent;
    ASSERT_TRUE(calls[2].parseRequest(sent));
    EXPECT_EQ(sent.file_id(), 7u);
    EXPECT_EQ(_emit.at<FileJob>(_emit.jobs.size() - 1).opFile, file);
    // The second file's job is still held here, and the stage refuses to resume while it holds
    // one.
    expectError<DedupException>([&] { stage.prepareResume(); }, "file job is not empty, cannot resume");
}

// A failed question fails the held jobs as one failed call failed its job: nothing goes on, nothing
// is counted, and the stage holds nothing after it.
TEST_F(LastVersionDedupingTest, AFailedQuestionFailsTheHeldJobs)
{
    openStream();
    LastVersionDedupingModule stage(*_stream);
    _server.script(agent_test::streamMethod("ReferenceBlock"),
                   {Outcome::status(grpc::StatusCode::NOT_FOUND, "no such file")});
    const OpenedFilePtr file = referencingFile();
    std::vector<ChunkInfo> first;
    first.push_back(dataChunk(0, 'a'));
    std::vector<ChunkInfo> second;
    second.push_back(dataChunk(4 * Block, 'b'));
    run(stage, dataJob(file, std::move(first)));
    // This job would count two blocks if it went on. The zero total below thus shows that a
    // failure also stops held jobs that needed no comparison.
    run(stage, std::make_unique<FileJob>(file, JobType::Zero, Block, 2 * Block));
    run(stage, dataJob(file, std::move(second)));
    // The server's own text must survive in the exception that reaches the caller of flush().
    EXPECT_NE(palisor::testing::messageOf([&] { flush(stage); }).find("no such file"), std::string::npos);
    EXPECT_TRUE(_emit.jobs.empty());
    EXPECT_EQ(changedSize(), 0u);
    // This throws while a job is held, so returning normally proves that the failure emptied the
    // stage.
    stage.prepareResume();
    // Still one call: the failed question was not asked again.
    EXPECT_EQ(callsOf("ReferenceBlock").size(), 1u);
}

// Chunks cut from one pooled buffer, as the session cuts a job, block i filled with fills[i].
std::vector<ChunkInfo> pooledChunks(DedupEngine::ChunkBufferPool& pool, const std::string& fills)
{
    // The local handle ends with this function, so afterwards the slices alone keep the buffer out
    // of the pool. That makes buffersOut() a measure of whether surviving chunks still refer to
    // it.
    DedupEngine::PooledBuffer buffer = pool.lease();
    std::vector<ChunkInfo> chunks;
    for (size_t i = 0; i < fills.size(); ++i) {
        std::memset(buffer.data() + i * Block, fills[i], Block);
        DedupEngine::Chunk slice = buffer.slice(i * Block, Block);
        chunks.emplace_back(i * Block, slice);
        // The comparison is by fingerprint, so each one is computed after the block has been
        // filled.
        chunks.back().computeFingerprintInplace();
    }
    return chunks;
}

// The few changed chunks of a mostly unchanged job must not keep its whole pooled buffer: those of
// many jobs wait together for a bucket, and the worker grew with the image in an incremental. Nor
// must a short job written apart, whose every chunk changed: its buffer holds other records too.
TEST_F(LastVersionDedupingTest, FewChangedChunksLetTheJobsPooledBufferGo)
{
    openStream();
    LastVersionDedupingModule stage(*_stream);
    const size_t fullJob = BufferingFileJobModule::MergedJobChunkNum;
    // Each buffer has room for exactly one full job.
    const auto pool = DedupEngine::ChunkBufferPool::create(fullJob * Block, 0);
    std::string previous;
    for (size_t i = 0; i < fullJob; ++i) {
        // The fills cycle through 'a' to 'h', so the capital letters used below match nothing in
        // the previous version.
        previous.push_back(static_cast<char>('a' + i % 8));
    }
    Stream::ReferenceBlock::Response whole;
    addBlock(whole, 0, fullJob)->mutable_data()->set_fingerprints(fingerprints(previous));
    Stream::ReferenceBlock::Response shortRun;
    addBlock(shortRun, 0, 4)->mutable_data()->set_fingerprints(fingerprints(previous.substr(0, 4)));
    // The answers are used in order, one for each of the three jobs below.
    _server.script(agent_test::streamMethod("ReferenceBlock"),
                   {Outcome::reply(whole), Outcome::reply(shortRun), Outcome::reply(whole)});

    std::string oneChanged = previous;
    oneChanged[3] = 'X';
    run(stage, dataJob(referencingFile(), pooledChunks(*pool, oneChanged)));
    ASSERT_EQ(_emit.jobs.size(), 1u) << "a full job is asked about at once";
    EXPECT_EQ(chunksOf(_emit.at<FileJob>(0)), (Chunks{{3 * Block, ChunkType::Raw}}));
    // Reading the bytes after the job's buffer has gone back shows that the copy holds the right
    // contents.
    EXPECT_EQ(std::string(_emit.at<FileJob>(0).begin()->getChunk().cdata(), Block), std::string(Block, 'X'));
    EXPECT_EQ(pool->buffersOut(), 0u) << "the changed chunk is a copy of its own";

    // All four chunks differ, so none is dropped, but they fill a small part of a buffer made for
    // a full job. A short job needs the flush to be asked about.
    run(stage, dataJob(referencingFile(), pooledChunks(*pool, "WXYZ")));
    flush(stage);
    ASSERT_EQ(_emit.jobs.size(), 2u);
    EXPECT_EQ(_emit.at<FileJob>(1).count(), 4u);
    EXPECT_EQ(std::string(std::next(_emit.at<FileJob>(1).begin(), 2)->getChunk().cdata(), Block),
              std::string(Block, 'Y'));
    EXPECT_EQ(pool->buffersOut(), 0u) << "a short job's changed chunks are copies of their own";

    // Half of a full job changed: they stay slices of the buffer, which they fill well enough.
    std::string halfChanged = previous;
    // Changing every odd index leaves half the chunks: of eight, numbers 1, 3, 5 and 7 would stay.
    for (size_t i = 1; i < fullJob; i += 2) {
        halfChanged[i] = 'X';
    }
    run(stage, dataJob(referencingFile(), pooledChunks(*pool, halfChanged)));
    ASSERT_EQ(_emit.jobs.size(), 3u);
    EXPECT_EQ(_emit.at<FileJob>(2).count(), fullJob / 2);
    // The one buffer out belongs to this last job, as the two earlier ones had already returned
    // theirs.
    EXPECT_EQ(pool->buffersOut(), 1u);
}

TEST_F(LastVersionDedupingTest, AnUnchangedJobEmitsNothingUnlessItEndsTheFile)
{
    openStream();
    LastVersionDedupingModule stage(*_stream);
    Stream::ReferenceBlock::Response response;
    // One block of four fingerprints answers for both jobs below, two chunks each.
    addBlock(response, 0, 4)->mutable_data()->set_fingerprints(fingerprints({'a', 'b', 'c', 'd'}));
    _server.script(agent_test::streamMethod("ReferenceBlock"), {Outcome::reply(response)});

    const OpenedFilePtr file = referencingFile();
    std::vector<ChunkInfo> chunks;
    chunks.push_back(dataChunk(0, 'a'));
    chunks.push_back(dataChunk(Block, 'b'));
    EXPECT_EQ(run(stage, dataJob(file, chunks)), 2 * Block);
    EXPECT_TRUE(_emit.jobs.empty());

    std::vector<ChunkInfo> last;
    last.push_back(dataChunk(2 * Block, 'c'));
    last.push_back(dataChunk(3 * Block, 'd'));
    // The end-of-file size is passed through as given. It need not match the end of the chunks,
    // which here is 16384.
    EXPECT_EQ(run(stage, dataJob(file, last, 5000)), 2 * Block);
    // Both jobs lost all their chunks, but the first disappears and the second stays to carry the
    // file's end.
    ASSERT_EQ(_emit.jobs.size(), 1u);
    EXPECT_TRUE(_emit.at<FileJob>(0).empty());
    EXPECT_EQ(_emit.at<FileJob>(0).getEOFSize(), 5000);
    EXPECT_EQ(changedSize(), 0u);

    // The file's last job without chunks still asks, with no blocks.
    Stream::ReferenceBlock::Response none;
    _server.script(agent_test::streamMethod("ReferenceBlock"), {Outcome::reply(none)});
    EXPECT_EQ(run(stage, dataJob(referencingFile(), {}, 5000)), 0u);
    ASSERT_EQ(_emit.jobs.size(), 2u);
    EXPECT_EQ(_emit.at<FileJob>(1).getEOFSize(), 5000);
    const auto calls = callsOf("ReferenceBlock");
    ASSERT_EQ(calls.size(), 2u);
    Stream::ReferenceBlock::Request sent;
    ASSERT_TRUE(calls[1].parseRequest(sent));
    // An empty question is still sent in this mode; the agent-side comparison further down skips
    // it.
    EXPECT_EQ(sent.blocks_size(), 0);
}

TEST_F(LastVersionDedupingTest, JobsWithoutAComparisonPassUnchangedAndCountTheirSpace)
{
    openStream();
    DedupEngine::FileExtraFlag deltaOnly;
    deltaOnly.set(DedupEngine::FileExtraFlag::REF_DELTA_ONLY);
    // Each case holds a factory, so its job is built just before it is run.
    struct Case {
        std::string name;
        std::function<std::unique_ptr<Job>()> job;
        uint64_t changed;
    };
    // Holds one data, one hole and one zero chunk. The hole takes no space, so passing the job on
    // unchanged counts two blocks, 8192 bytes.
    const auto twoChunks = [](OpenedFilePtr file) {
        std::vector<ChunkInfo> chunks;
        chunks.push_back(dataChunk(0, 'a'));
        chunks.emplace_back(Block, ChunkType::Hole);
        chunks.emplace_back(2 * Block, ChunkType::Zero);
        return dataJob(std::move(file), std::move(chunks));
    };
    const std::vector<Case> cases = {
        {"no previous version", [&] { return twoChunks(referencingFile({}, {}, true, "")); }, 2 * Block},
        {"delta only", [&] { return twoChunks(referencingFile(deltaOnly)); }, 2 * Block},
        {"no last-version data", [&] { return twoChunks(referencingFile({}, {}, false)); }, 2 * Block},
        {"defragment",
         [&] {
             // A single defragment entry on the file is enough for the whole job to skip the
             // comparison.
             return twoChunks(referencingFile({}, {{0, Block}}));
         },
         2 * Block},
        {"zero job", [&] { return std::make_unique<FileJob>(referencingFile(), JobType::Zero, 0, 5 * Block); },
         5 * Block},
        {"hole job", [&] { return std::make_unique<FileJob>(referencingFile(), JobType::Hole, 0, 5 * Block); }, 0},
        {"clone job",
         [&] {
             // A clone job passes through as well and adds nothing to the changed size.
             return std::make_unique<CloneJob>(referencingFile(), "src", std::vector<Backup::CloneInfo>{{0, Block}}, 0,
                                               1);
         },
         0},
    };
    LastVersionDedupingModule stage(*_stream);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on across the cases, so each one is judged by its difference.
        const uint64_t before = changedSize();
        std::unique_ptr<Job> job = c.job();
        const Job* sent = job.get();
        run(stage, std::move(job));
        // No flush is needed: with nothing held before it, a job that asks no question goes on at
        // once.
        ASSERT_FALSE(_emit.jobs.empty());
        EXPECT_EQ(_emit.jobs.back().get(), sent);
        EXPECT_EQ(changedSize() - before, c.changed);
    }
    EXPECT_TRUE(callsOf("ReferenceBlock").empty());
}

TEST_F(LastVersionDedupingTest, RefusedJobsAndAnswers)
{
    openStream();
    LastVersionDedupingModule stage(*_stream);
    const auto twoChunks = [] {
        std::vector<ChunkInfo> chunks;
        chunks.push_back(dataChunk(0, 'a'));
        chunks.push_back(dataChunk(Block, 'b'));
        return chunks;
    };
    expectError<InvalidArgument>([&] { run(stage, std::make_unique<BucketingJob>()); }, "wrong input job type");
    // Built from a path alone, the file counts as not opened, and the stage rejects its job.
    auto unopened = std::make_shared<OpenedFile>(orvik::Path("dir/a.img"));
    expectError<DedupException>([&] { run(stage, dataJob(unopened, twoChunks())); }, "file should be opened");

    std::vector<ChunkInfo> classified = twoChunks();
    // A chunk whose type has already been decided must not enter this stage. The index in the
    // message points at this second chunk.
    classified[1].setNewType();
    expectError<DedupException>([&] { run(stage, dataJob(referencingFile(), std::move(classified), 5000)); },
                                "Invalid ChunkType[1]");

    // A block no chunk fell into means the server answered for something else.
    Stream::ReferenceBlock::Response response;
    addBlock(response, 0, 2)->mutable_data()->set_fingerprints(fingerprints({'a', 'b'}));
    // The first block covers both chunks of the job, and this one starts at 40960, far past them.
    addBlock(response, 10 * Block, 1)->mutable_zero();
    _server.script(agent_test::streamMethod("ReferenceBlock"), {Outcome::reply(response)});
    // The end-of-file size makes the stage ask within run(), so the error surfaces here and not in
    // a later flush. Although the first block was valid, nothing is emitted or counted.
    expectError<DedupException>([&] { run(stage, dataJob(referencingFile(), twoChunks(), 5000)); },
                                "suspicious server response [1][2]");
    EXPECT_TRUE(_emit.jobs.empty());
    EXPECT_EQ(changedSize(), 0u);
}

TEST_F(LastVersionDedupingTest, WithoutADedupSourceThereIsNothingToCompareWith)
{
    openStream(DedupEngine::DedupSource::None);
    LastVersionDedupingModule stage(*_stream);
    std::vector<ChunkInfo> chunks;
    chunks.push_back(dataChunk(0, 'a'));
    // The refusal comes from run() itself, before any question could be put together.
    expectError<DedupException>([&] { run(stage, dataJob(referencingFile(), std::move(chunks))); },
                                "Last version deduplication is not enabled");
}

TEST_F(LastVersionDedupingTest, AgentSourceComparesAgainstTheServersChunkMaps)
{
    openStream(DedupEngine::DedupSource::Agent);
    LastVersionDedupingModule stage(*_stream);
    // Two ranges of consecutive chunks: [0, 3) and [5, 8); the previous version has a zero map
    // over [0, 2) and [6, 8), and nothing else.
    _server.script(agent_test::streamMethod("ReadReferenceCompositions"),
                   {compositions({zeroMap(0, 2)}, 3 * Block), compositions({zeroMap(6 * Block, 2)}, 8 * Block)});
    std::vector<ChunkInfo> chunks;
    chunks.push_back(dataChunk(0, '\0'));            // zeros under a zero map: dropped
    chunks.push_back(dataChunk(Block, 'a'));         // data under a zero map: stays
    chunks.emplace_back(2 * Block, ChunkType::Hole); // hole where nothing was: dropped
    chunks.emplace_back(5 * Block, ChunkType::Hole); // hole where nothing was: dropped
    chunks.emplace_back(6 * Block, ChunkType::Hole); // hole inside a map: stays
    chunks.emplace_back(7 * Block, ChunkType::Zero); // zero under a zero map: dropped
    // All six chunks are reported, though the job is still held and four of its chunks will be
    // dropped.
    EXPECT_EQ(run(stage, dataJob(referencingFile(), std::move(chunks))), 6 * Block);
    flush(stage);
    ASSERT_EQ(_emit.jobs.size(), 1u);
    EXPECT_EQ(chunksOf(_emit.at<FileJob>(0)), (Chunks{{Block, ChunkType::Raw}, {6 * Block, ChunkType::Hole}}));
    // Two chunks stay, but the hole takes no space, so the data chunk's 4096 bytes are the whole
    // change.
    EXPECT_EQ(changedSize(), Block);

    const auto calls = callsOf("ReadReferenceCompositions");
    // There is one request for each run of consecutive chunks. Unlike the server-side question, a
    // change of kind does not split a run: the first holds data and a hole.
    ASSERT_EQ(calls.size(), 2u);
    Stream::ReadReferenceCompositions::Request sent;
    ASSERT_TRUE(calls[1].parseRequest(sent));
    // The second run starts at 5 * 4096 = 20480 and is 3 * 4096 = 12288 bytes long.
    EXPECT_EQ(sent.ShortDebugString(), "file_id: 7 offset: 20480 length: 12288 max_data_size: 12288 max_chunks: 3");

    // An answer that stops short of its range fails the job.
    _server.script(agent_test::streamMethod("ReadReferenceCompositions"), {compositions({}, Block)});
    std::vector<ChunkInfo> more;
    more.push_back(dataChunk(0, 'a'));
    more.push_back(dataChunk(Block, 'a'));
    run(stage, dataJob(referencingFile(), std::move(more)));
    // The job's two chunks end at 8192 but the answer ends at 4096. The rest is not taken as
    // empty, since that could drop or keep chunks wrongly.
    expectError<DedupException>([&] { flush(stage); }, "Invalid end offset [4096][8192]");
    // The last job without chunks asks nothing.
    run(stage, dataJob(referencingFile(), {}, 100));
    // Two calls came from the first job and one from the failed one; the empty job added none.
    EXPECT_EQ(callsOf("ReadReferenceCompositions").size(), 3u);
    // Index 1 is right because the failed job emitted nothing.
    EXPECT_EQ(_emit.at<FileJob>(1).getEOFSize(), 100);
}

} // namespace
