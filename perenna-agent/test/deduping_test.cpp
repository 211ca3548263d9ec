#include "module/deduping.h"

#include <gtest/gtest.h>

#include <map>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "palisor/testing/expect_error.h"
#include "support/stage_jobs.h"
#include "support/stage_stream.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/serialization.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using agent_test::CapturedEmit;
using agent_test::dataChunk;
using agent_test::dataJob;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::DedupQueryUtility;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;
using palisor::testing::Outcome;
namespace Stream = DedupEngine::Grpc::Backup::Stream;

// One letter per chunk type: Raw, New, Dup, Zero, short dup, short zero, Hole.
char letter(ChunkType type)
{
    return "RNDZszH"[static_cast<int>(type)];
}

// The entries a DedupQuery request asked about.
std::vector<ChunkInfo> askedIn(const palisor::testing::CapturedCall& call)
{
    Stream::DedupQuery::Request request;
    EXPECT_TRUE(call.parseRequest(request));
    const std::string& body = request.fingerprint();
    return DedupQueryUtility::DeserializeRequest(body.data() + DedupQueryUtility::SizeOfCrc32,
                                                 body.size() - DedupQueryUtility::SizeOfCrc32);
}

Outcome answer(const std::vector<ChunkInfo>& results)
{
    orvik::ScopedMemoryFd buffer = DedupQueryUtility::CreateSerializedResponseBuffer(results.size());
    DedupQueryUtility::SerializeResponse(results, buffer);
    Stream::DedupQuery::Response response;
    response.set_result(std::string(buffer.cdata(), buffer.size()));
    return Outcome::reply(response);
}

// A chunk list spelled one letter per block from offset 0: 'd' data, 'z' Zero, 'h' Hole, 'c' a copy
// duplicate; '.' leaves a gap.
std::vector<ChunkInfo> spell(const std::string& text)
{
    std::vector<ChunkInfo> chunks;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint64_t offset = i * Block;
        switch (text[i]) {
        case 'd':
            chunks.push_back(dataChunk(offset, static_cast<char>('A' + i % 50)));
            break;
        case 'z':
            chunks.emplace_back(offset, ChunkType::Zero);
            break;
        case 'h':
            chunks.emplace_back(offset, ChunkType::Hole);
            break;
        case 'c':
            chunks.push_back(dataChunk(offset, 'c'));
            chunks.back().setCopyDupType(ChunkAddress(1, 900, 0));
            break;
        default:
            break;
        }
    }
    return chunks;
}

class DedupingTest : public agent_test::StageStreamTest {
protected:
    // The server reports a chunk stored when `stored` names its offset.
    void serveStored()
    {
        _server.respond(agent_test::streamMethod("DedupQuery"), [this](const palisor::testing::CapturedCall& call) {
            std::vector<ChunkInfo> results = askedIn(call);
            for (ChunkInfo& result : results) {
                const auto found = _stored.find(result.getOffset() / Block);
                if (found == _stored.end()) {
                    result.setNewType();
                } else {
                    result.setDupType(found->second);
                }
            }
            return answer(results);
        });
    }
    // Blocks [first, first + n) are stored at consecutive addresses from `at`.
    void store(uint64_t first, uint64_t n, ChunkAddress at)
    {
        for (uint64_t i = 0; i < n; ++i) {
            _stored[first + i] = at;
            at.advance(1, false);
        }
    }
    uint64_t run(DedupingModule& stage, std::unique_ptr<Job> job)
    {
        Module::Report report;
        return stage.run(std::move(job), _emit.emit(), report);
    }
    // The letters of every chunk emitted in data jobs, in order.
    std::string emittedTypes()
    {
        std::string letters;
        for (auto& job : _emit.jobs) {
            auto& fileJob = dynamic_cast<FileJob&>(*job);
            if (fileJob.getType() == JobType::Data) {
                for (auto it = fileJob.begin(); it != fileJob.end(); ++it) {
                    letters += letter(it->getChunkType());
                }
            }
        }
        return letters;
    }

    OpenedFilePtr _file = agent_test::openedFile();
    std::map<uint64_t, ChunkAddress> _stored;
    CapturedEmit _emit;
};

TEST_F(DedupingTest, JobsOfAFileWaitForAFullWindowOrItsEnd)
{
    openStream();
    serveStored();
    DedupingModule stage(*_stream);
    EXPECT_EQ(stage.name(), "DEDUP");
    store(0, 40, ChunkAddress(1, 5, 0));

    EXPECT_EQ(run(stage, dataJob(_file, spell(std::string(600, 'd')))), 600 * Block);
    auto second = spell(std::string(1200, 'd'));
    EXPECT_EQ(run(stage, dataJob(_file, std::vector<ChunkInfo>(second.begin() + 600, second.end()))), 600 * Block);
    EXPECT_TRUE(_emit.jobs.empty());
    EXPECT_TRUE(callsOf("DedupQuery").empty());
    EXPECT_THROW(stage.prepareResume(), DedupException);

    auto third = spell(std::string(1500, 'd'));
    run(stage, dataJob(_file, std::vector<ChunkInfo>(third.begin() + 1200, third.end()), 1500 * Block));
    ASSERT_EQ(_emit.jobs.size(), 1u);
    EXPECT_EQ(_emit.nextStages[0], -1);
    EXPECT_EQ(_emit.at<FileJob>(0).getEOFSize(), static_cast<int64_t>(1500 * Block));
    EXPECT_EQ(emittedTypes(), std::string(40, 'D') + std::string(1460, 'N'));
    ASSERT_EQ(callsOf("DedupQuery").size(), 1u);
    Stream::DedupQuery::Request sent;
    ASSERT_TRUE(callsOf("DedupQuery")[0].parseRequest(sent));
    EXPECT_EQ(sent.file_id(), 7u);
    EXPECT_TRUE(sent.is_dedup());
    stage.prepareResume();

    // A file's last job without chunks and nothing buffered.
    run(stage, dataJob(_file, {}, 0));
    ASSERT_EQ(_emit.jobs.size(), 2u);
    EXPECT_TRUE(_emit.at<FileJob>(1).empty());
    EXPECT_EQ(_emit.at<FileJob>(1).getEOFSize(), 0);
}

// An incremental's changed pieces come between holes: the pieces share one lookup, and each piece
// goes on before its hole as it did when the hole made the stage look up at once, its runs ended there.
TEST_F(DedupingTest, PiecesBetweenHolesShareOneLookup)
{
    openStream();
    serveStored();
    DedupingModule stage(*_stream);
    // Piece one, blocks 0-4, ends in three stored chunks: a short run the hole ends. Piece two, blocks
    // 7-40, holds 32 stored chunks in a row.
    store(2, 3, ChunkAddress(1, 5, 0));
    store(8, 32, ChunkAddress(1, 6, 0));
    const auto piece = [](uint64_t first, size_t count) {
        auto chunks = spell(std::string(first + count, 'd'));
        return std::vector<ChunkInfo>(chunks.begin() + static_cast<ptrdiff_t>(first), chunks.end());
    };
    const auto hole = [this](uint64_t first, uint64_t count) {
        return std::make_unique<FileJob>(_file, JobType::Hole, first * Block, count * Block);
    };
    run(stage, dataJob(_file, piece(0, 5)));
    run(stage, hole(5, 2));
    run(stage, dataJob(_file, piece(7, 34)));
    run(stage, hole(41, 2));
    EXPECT_TRUE(_emit.jobs.empty());
    EXPECT_TRUE(callsOf("DedupQuery").empty());
    stage.flush(_emit.emit());

    EXPECT_EQ(emittedTypes(), "NNsss" + std::string("N") + std::string(32, 'D') + "N");
    std::string kinds;
    for (auto& job : _emit.jobs) {
        kinds += dynamic_cast<FileJob&>(*job).getType() == JobType::Hole ? 'H' : 'd';
    }
    EXPECT_EQ(kinds, "dHdH");
    EXPECT_EQ(_emit.at<FileJob>(2).count(), 34u);
    const auto calls = callsOf("DedupQuery");
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<ChunkInfo> asked = askedIn(calls[0]);
    ASSERT_EQ(asked.size(), 39u);
    EXPECT_EQ(asked[4].getOffset(), 4 * Block);
    EXPECT_EQ(asked[5].getOffset(), 7 * Block);
    stage.prepareResume();
}

// Held jobs go on without the file's end: once as many are held as the stage holds, or once the
// pieces before them and after them hold more than a lookup's worth. A failed lookup fails the job
// that set it off, as a lookup of its own did, and what was held stays held.
TEST_F(DedupingTest, HeldJobsGoOnWithinTheirBoundsAndAFailedLookupFails)
{
    openStream();
    serveStored();
    DedupingModule stage(*_stream);
    uint64_t at = 0;
    const auto pieceAndHole = [&](size_t count) {
        auto chunks = spell(std::string(at + count, 'd'));
        run(stage, dataJob(_file, std::vector<ChunkInfo>(chunks.begin() + static_cast<ptrdiff_t>(at), chunks.end())));
        at += count;
        run(stage, std::make_unique<FileJob>(_file, JobType::Hole, at * Block, Block));
        ++at;
    };
    for (size_t job = 1; job < DedupingModule::HeldJobNum; ++job) {
        pieceAndHole(1);
    }
    EXPECT_TRUE(_emit.jobs.empty());
    pieceAndHole(1);
    EXPECT_EQ(_emit.jobs.size(), 2 * DedupingModule::HeldJobNum);
    EXPECT_EQ(callsOf("DedupQuery").size(), 1u);

    // 1500 chunks before a hole, then 600 after it: more than a lookup's worth in all.
    pieceAndHole(1500);
    EXPECT_EQ(callsOf("DedupQuery").size(), 1u);
    auto after = spell(std::string(at + 600, 'd'));
    run(stage, dataJob(_file, std::vector<ChunkInfo>(after.begin() + static_cast<ptrdiff_t>(at), after.end())));
    at += 600;
    EXPECT_EQ(callsOf("DedupQuery").size(), 2u);
    EXPECT_EQ(_emit.jobs.size(), 2 * DedupingModule::HeldJobNum + 2);

    run(stage, std::make_unique<FileJob>(_file, JobType::Hole, at * Block, Block));
    _server.script(agent_test::streamMethod("DedupQuery"),
                   {Outcome::status(grpc::StatusCode::NOT_FOUND, "no such file")});
    EXPECT_NE(palisor::testing::messageOf([&] { stage.flush(_emit.emit()); }).find("no such file"), std::string::npos);
    EXPECT_EQ(_emit.jobs.size(), 2 * DedupingModule::HeldJobNum + 2);
    EXPECT_THROW(stage.prepareResume(), DedupException);
}

TEST_F(DedupingTest, ShortRunsRollBackIntoData)
{
    struct Case {
        std::string name;
        std::string chunks;
        std::vector<std::tuple<uint64_t, uint64_t, ChunkAddress>> stored;
        std::string expected;
    };
    const ChunkAddress a(1, 5, 0);
    const ChunkAddress b(1, 9, 100);
    const std::vector<Case> cases = {
        {"31 duplicates then new", std::string(32, 'd'), {{0, 31, a}}, std::string(31, 's') + "N"},
        {"32 duplicates then new", std::string(33, 'd'), {{0, 32, a}}, std::string(32, 'D') + "N"},
        {"addresses that jump",
         std::string(55, 'd'),
         {{0, 20, a}, {20, 35, b}},
         std::string(20, 's') + std::string(35, 'D')},
        {"a gap in offsets",
         std::string(20, 'd') + "." + std::string(35, 'd'),
         {{0, 20, a}, {21, 35, ChunkAddress(1, 5, 20)}},
         std::string(20, 's') + std::string(35, 'D')},
        {"across a bucket boundary", std::string(40, 'd'), {{0, 40, ChunkAddress(1, 5, 8180)}}, std::string(40, 'D')},
        {"three zeros", "ddzzzd", {}, "NNzzzN"},
        {"four zeros", "ddzzzzd", {}, "NNZZZZN"},
        {"a copy duplicate ends a run",
         std::string(5, 'd') + "c" + std::string(3, 'd'),
         {{0, 5, a}},
         "sssss"
         "D"
         "NNN"},
        {"holes pass", "dhhd", {}, "NHHN"},
    };
    openStream();
    serveStored();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _stored.clear();
        _emit.jobs.clear();
        for (const auto& [first, n, at] : c.stored) {
            store(first, n, at);
        }
        DedupingModule stage(*_stream);
        run(stage, dataJob(_file, spell(c.chunks), static_cast<int64_t>(c.chunks.size() * Block)));
        EXPECT_EQ(emittedTypes(), c.expected);
        stage.prepareResume();
    }
}

TEST_F(DedupingTest, ShortZerosCarryZeroBytes)
{
    openStream(DedupEngine::DedupSource::None);
    DedupingModule stage(*_stream);
    run(stage, dataJob(_file, spell("dzzzd"), 5 * Block));
    auto& out = _emit.at<FileJob>(0);
    auto zero = std::next(out.begin());
    EXPECT_EQ(zero->getChunkType(), ChunkType::ShortZero);
    ASSERT_EQ(zero->getChunkSize(), Block);
    EXPECT_EQ(std::string(zero->getChunk().cdata(), Block), std::string(Block, '\0'));
    // Without a dedup source nothing is asked and every data chunk is new.
    EXPECT_EQ(emittedTypes(), "NzzzN");
    EXPECT_TRUE(callsOf("DedupQuery").empty());
}

TEST_F(DedupingTest, ZeroJobsAfterAZeroRunAndShortZeroJobs)
{
    openStream();
    serveStored();
    DedupingModule stage(*_stream);
    // The data job ends in two zero chunks that a zero job continues: they stay zero.
    run(stage, dataJob(_file, spell("ddzz")));
    EXPECT_TRUE(_emit.jobs.empty());
    run(stage, std::make_unique<FileJob>(_file, JobType::Zero, 4 * Block, 8 * Block));
    EXPECT_TRUE(_emit.jobs.empty()) << "the zero job waits after the chunks, for a lookup with later ones";

    // A zero job of three blocks is judged chunk by chunk: between data it rolls back.
    auto data = spell(std::string(13, 'd'));
    run(stage, dataJob(_file, {std::move(data[12])}));
    run(stage, std::make_unique<FileJob>(_file, JobType::Zero, 13 * Block, 3 * Block));
    auto last = spell(std::string(17, 'd'));
    run(stage, dataJob(_file, {std::move(last[16])}, 17 * Block));
    EXPECT_EQ(emittedTypes(), "NNZZ"
                              "NzzzN");
    ASSERT_EQ(_emit.jobs.size(), 3u);
    EXPECT_FALSE(_emit.at<FileJob>(0).isEOF());
    EXPECT_EQ(_emit.at<FileJob>(1).getType(), JobType::Zero);
    EXPECT_EQ(_emit.at<FileJob>(_emit.jobs.size() - 1).getEOFSize(), static_cast<int64_t>(17 * Block));
    stage.prepareResume();
}

TEST_F(DedupingTest, AWindowEndingInsideARunKeepsTheRunForTheNextPass)
{
    openStream();
    serveStored();
    DedupingModule stage(*_stream);
    // Blocks 2030 to 2069 are a run of 40 stored chunks; the first window ends after 18 of them.
    store(2030, 40, ChunkAddress(1, 5, 0));
    auto chunks = spell(std::string(2100, 'd'));
    run(stage, dataJob(_file, std::move(chunks)));
    ASSERT_EQ(_emit.jobs.size(), 1u);
    EXPECT_EQ(emittedTypes(), std::string(2030, 'N'));

    run(stage, dataJob(_file, {}, 2100 * Block));
    EXPECT_EQ(emittedTypes(), std::string(2030, 'N') + std::string(40, 'D') + std::string(30, 'N'));
    const auto calls = callsOf("DedupQuery");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(askedIn(calls[0]).size(), 2048u);
    const auto second = askedIn(calls[1]);
    ASSERT_EQ(second.size(), 52u);
    EXPECT_EQ(second.front().getOffset(), 2048 * Block);
}

TEST_F(DedupingTest, WithoutGlobalDedupTheQuerySaysSoAndEveryChunkIsNew)
{
    openStream(DedupEngine::DedupSource::Server, orvik::AuthInfo::S3);
    DedupingModule stage(*_stream);
    _server.script(agent_test::streamMethod("DedupQuery"), {answer({})});
    run(stage, dataJob(_file, spell("ddzzzhdd"), 8 * Block));
    EXPECT_EQ(emittedTypes(), "NNzzzHNN");
    const auto calls = callsOf("DedupQuery");
    ASSERT_EQ(calls.size(), 1u);
    Stream::DedupQuery::Request sent;
    ASSERT_TRUE(calls[0].parseRequest(sent));
    EXPECT_TRUE(sent.has_is_dedup());
    EXPECT_FALSE(sent.is_dedup());
    EXPECT_EQ(sent.file_id(), 7u);
    EXPECT_EQ(askedIn(calls[0]).size(), 7u);

    // The stage uses no answer, so a server that gives one is out of step with it.
    DedupingModule other(*_stream);
    ChunkInfo stored = dataChunk(0, 'a');
    stored.setDupType(ChunkAddress(1, 5, 0));
    _server.script(agent_test::streamMethod("DedupQuery"), {answer({stored})});
    expectError<DedupException>([&] { run(other, dataJob(_file, spell("d"), Block)); },
                                "dedup query results not consumed");
}

TEST_F(DedupingTest, ASparseFileUnderTheAgentSource)
{
    openStream(DedupEngine::DedupSource::Agent);
    DedupingModule stage(*_stream);
    // Holes and a copy duplicate take no lookup result; the rest is looked up in the agent's
    // own indexes, which hold nothing yet.
    run(stage, dataJob(_file, spell("ddhhhhzzzzhddzzhdc"), 18 * Block));
    EXPECT_EQ(emittedTypes(), "NNHHHHZZZZHNNzzHND");
    EXPECT_TRUE(callsOf("DedupQuery").empty());
    stage.flush(_emit.emit());
    stage.prepareResume();

    // The agent's lookup of a window depends on the whole window: a piece is looked up at its hole, alone.
    run(stage, dataJob(_file, spell("dd")));
    run(stage, std::make_unique<FileJob>(_file, JobType::Hole, 2 * Block, 2 * Block));
    ASSERT_EQ(_emit.jobs.size(), 3u);
    EXPECT_EQ(_emit.at<FileJob>(2).getType(), JobType::Hole);
    stage.flush(_emit.emit());
    stage.prepareResume();
}

TEST_F(DedupingTest, RefusedWorkflowsAndAnswers)
{
    openStream();
    DedupingModule stage(*_stream);
    expectError<InvalidArgument>([&] { run(stage, std::make_unique<BucketingJob>()); }, "wrong input job type");

    // An answer for another offset, then one answer too many.
    _server.script(agent_test::streamMethod("DedupQuery"), {answer({[] {
                       ChunkInfo r = dataChunk(Block, 'x');
                       r.setNewType();
                       return r;
                   }()})});
    expectError<DedupException>([&] { run(stage, dataJob(_file, spell("d"), Block)); },
                                "offset[0] type[0] not found in dedup query results");
    EXPECT_THROW(stage.prepareResume(), DedupException);
    expectError<DedupException>([&] { run(stage, dataJob(agent_test::openedFile("dir/b.img"), spell("d"))); },
                                "Invalid workflow[dir/a.img][dir/b.img]");

    DedupingModule fresh(*_stream);
    ChunkInfo first = dataChunk(0, 'a');
    first.setNewType();
    ChunkInfo extra = dataChunk(Block, 'b');
    extra.setNewType();
    _server.script(agent_test::streamMethod("DedupQuery"), {answer({first, extra})});
    expectError<DedupException>([&] { run(fresh, dataJob(_file, spell("d"), Block)); },
                                "dedup query results not consumed");

    // A flush forgets the file, even after a failed lookup left chunks behind.
    DedupingModule other(*_stream);
    run(other, dataJob(_file, spell("dd")));
    serveStored();
    other.flush(_emit.emit());
    EXPECT_EQ(emittedTypes(), "NN");
    EXPECT_TRUE(_emit.at<FileJob>(0).getEOFSize() == -1);
    other.prepareResume();
}

} // namespace
