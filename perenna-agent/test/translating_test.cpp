#include "module/translating.h"

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "stream.pb.h"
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
using DedupEngine::SegmentInfo;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;

constexpr uint8_t SourceStream = 2;
constexpr uint8_t DestinationStream = 1;

ChunkAddress source(uint64_t bucket, uint16_t index)
{
    return {SourceStream, bucket, index};
}

ChunkAddress destination(uint64_t bucket, uint16_t index)
{
    return {DestinationStream, bucket, index};
}

// A raw chunk read from the source repository at `from`; none for data of no source chunk.
ChunkInfo sourceChunk(uint64_t block, std::optional<ChunkAddress> from = std::nullopt)
{
    ChunkInfo chunk = agent_test::dataChunk(block * Block, static_cast<char>('a' + block % 26));
    if (from) {
        chunk.copySrcChunkAddr = *from;
    }
    return chunk;
}

std::vector<ChunkInfo> unmappedChunks(uint64_t firstBlock, size_t count)
{
    std::vector<ChunkInfo> chunks;
    for (size_t i = 0; i < count; ++i) {
        chunks.push_back(sourceChunk(firstBlock + i));
    }
    return chunks;
}

class TranslatingTest : public agent_test::StageStreamTest {
protected:
    void SetUp() override
    {
        openStream(DedupEngine::DedupSource::Server, orvik::AuthInfo::Krt, BackupFileMode::Copy);
        _stage = std::make_unique<TranslatingModule>(*_stream);
    }
    // An earlier copy stored the source chunk at `to`.
    void map(const ChunkAddress& from, const ChunkAddress& to)
    {
        _es->processCattWithoutLock([&](Copy::ChunkAddressTranslationTable& table) { table.addMapping(from, to); });
    }
    // A file of the destination repository that uses the chunks at `addresses`.
    void referenceInDestination(const std::vector<ChunkAddress>& addresses)
    {
        std::list<SegmentInfo> segments;
        for (const ChunkAddress& address : addresses) {
            segments.emplace_back(ChunkType::New, segments.size() * Block, address);
        }
        Grpc::BackupApi api(_stream->auth(), nullptr);
        const uint64_t fid = api.resume(orvik::Path("earlier/copy.img"), orvik::Path());
        const std::string records = orvik::toBase64(SegmentInfo::serializeList(segments), orvik::Base64Mode::STANDARD);
        std::vector<Grpc::BackupApi::WriteFile_File> files{
            Grpc::BackupApi::genWriteFile(fid, records, segments.size() * Block, {})};
        api.writeUpdate(Grpc::BackupApi::genWriteFileRequest(segments.size() * Block, std::move(files)));
    }
    uint64_t feed(std::unique_ptr<Job> job)
    {
        Module::Report report;
        return _stage->run(std::move(job), _out.emit(), report);
    }
    // The buckets each reference query asked for, in order.
    std::vector<std::set<uint64_t>> queriedBuckets() const
    {
        std::vector<std::set<uint64_t>> queries;
        for (const auto& call : callsOf("QueryBucketExtentSet")) {
            DedupEngine::Grpc::Backup::Stream::QueryBucketExtentSet::Request request;
            EXPECT_TRUE(call.parseRequest(request));
            queries.emplace_back(request.accessing_bucket_address_ids().begin(),
                                 request.accessing_bucket_address_ids().end());
        }
        return queries;
    }

    OpenedFilePtr _file = agent_test::openedFile(agent_test::FilePath);
    std::unique_ptr<TranslatingModule> _stage;
    CapturedEmit _out;
};

// (job type, first block, blocks, EOF size) of a job in or out of the stage.
using JobShape = std::tuple<JobType, uint64_t, uint64_t, int64_t>;

TEST_F(TranslatingTest, RegroupsAFilesChunksIntoJobsOfAtMost1024)
{
    struct Case {
        const char* name;
        std::vector<JobShape> in;
        std::vector<JobShape> out;
    };
    constexpr int64_t End = 5000 * Block;
    const std::vector<Case> cases{
        {"the rest of a full batch waits for the file's last job",
         {{JobType::Data, 0, 1500, -1}, {JobType::Data, 1500, 100, End}},
         {{JobType::Data, 0, 1024, -1}, {JobType::Data, 1024, 576, End}}},
        {"only the last batch of the last job ends the file",
         {{JobType::Data, 0, 2100, End}},
         {{JobType::Data, 0, 1024, -1}, {JobType::Data, 1024, 1024, -1}, {JobType::Data, 2048, 52, End}}},
        {"a last job without chunks still ends the file", {{JobType::Data, 0, 0, 0}}, {{JobType::Data, 0, 0, 0}}},
        {"an exact batch leaves nothing behind for the empty last job",
         {{JobType::Data, 0, 1024, -1}, {JobType::Data, 1024, 0, End}},
         {{JobType::Data, 0, 1024, -1}, {JobType::Data, 0, 0, End}}},
        {"zeros go on after the chunks before them",
         {{JobType::Data, 0, 10, -1}, {JobType::Zero, 10, 2, -1}},
         {{JobType::Data, 0, 10, -1}, {JobType::Zero, 10, 2, -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _out = CapturedEmit();
        for (const auto& [type, first, blocks, eofSize] : c.in) {
            std::unique_ptr<FileJob> job = type == JobType::Data
                                               ? agent_test::dataJob(_file, unmappedChunks(first, blocks), eofSize)
                                               : std::make_unique<FileJob>(_file, type, first * Block, blocks * Block);
            EXPECT_EQ(feed(std::move(job)), blocks * Block);
        }
        std::vector<JobShape> out;
        for (size_t i = 0; i < _out.jobs.size(); ++i) {
            FileJob& job = _out.at<FileJob>(i);
            EXPECT_EQ(job.opFile, _file);
            uint64_t first = 0;
            if (job.getType() == JobType::Data) {
                const auto chunks = agent_test::chunksOf(job);
                first = chunks.empty() ? 0 : chunks.front().first / Block;
                for (size_t k = 0; k < chunks.size(); ++k) {
                    ASSERT_EQ(chunks[k], std::make_pair((first + k) * Block, ChunkType::Raw));
                }
            } else {
                first = job.getOffset() / Block;
            }
            out.emplace_back(job.getType(), first, job.count(), job.getEOFSize());
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(_out.nextStages, std::vector<int>(_out.jobs.size(), -1));
    }
    EXPECT_TRUE(callsOf("QueryBucketExtentSet").empty()) << "unmapped chunks need no query";
}

TEST_F(TranslatingTest, AMappedChunkIsADuplicateOnlyWhileTheDestinationStillReferencesIt)
{
    // Bucket 300 uses its extent 0 (chunk indexes 0 to 31) only; bucket 301 is not used at all.
    referenceInDestination({destination(300, 5)});
    map(source(40, 0), destination(300, 31));
    map(source(40, 1), destination(300, 32));
    map(source(40, 2), destination(301, 0));

    std::vector<ChunkInfo> chunks{sourceChunk(0, source(40, 0)),         sourceChunk(1, source(40, 1)),
                                  sourceChunk(2, source(40, 2)),         sourceChunk(3, source(40, 3)),
                                  ChunkInfo(4 * Block, ChunkType::Zero), sourceChunk(5)};
    EXPECT_EQ(feed(agent_test::dataJob(_file, std::move(chunks), 6 * Block)), 6 * Block);

    ASSERT_EQ(_out.jobs.size(), 1u);
    FileJob& out = _out.at<FileJob>(0);
    EXPECT_EQ(out.getEOFSize(), static_cast<int64_t>(6 * Block));
    // (type, address, copy-duplicate mark, bytes carried)
    std::vector<std::tuple<ChunkType, ChunkAddress, bool, size_t>> found;
    for (const ChunkInfo& chunk : out) {
        found.emplace_back(chunk.getChunkType(), chunk.getChunkAddress(), chunk.isCopyDup, chunk.getChunkSize());
    }
    const std::vector<std::tuple<ChunkType, ChunkAddress, bool, size_t>> expected{
        {ChunkType::Dup, destination(300, 31), true, Block}, // referenced extent
        {ChunkType::Raw, ChunkAddress(), false, Block},      // the next extent is not referenced
        {ChunkType::Raw, ChunkAddress(), false, Block},      // nor is a bucket nothing uses
        {ChunkType::Raw, ChunkAddress(), false, Block},      // never copied before
        {ChunkType::Zero, ChunkAddress(), false, 0},
        {ChunkType::Raw, ChunkAddress(), false, Block}, // not from the source repository
    };
    EXPECT_EQ(found, expected);
    const uint64_t bucket300 = ChunkAddress::makeAddrID(DestinationStream, 300);
    const uint64_t bucket301 = ChunkAddress::makeAddrID(DestinationStream, 301);
    EXPECT_EQ(queriedBuckets(), (std::vector<std::set<uint64_t>>{{bucket300, bucket301}}));

    // The extent sets stay known until the stream commits; then they are asked for again.
    feed(agent_test::dataJob(_file, {sourceChunk(6, source(40, 0))}, 7 * Block));
    EXPECT_EQ(_out.at<FileJob>(1).begin()->getChunkType(), ChunkType::Dup);
    EXPECT_EQ(queriedBuckets().size(), 1u);
    _es->commitStream();
    feed(agent_test::dataJob(_file, {sourceChunk(7, source(40, 0))}, 8 * Block));
    EXPECT_EQ(_out.at<FileJob>(2).begin()->getChunkType(), ChunkType::Dup);
    EXPECT_EQ(queriedBuckets().size(), 2u);
}

TEST_F(TranslatingTest, EveryQueryFullOfDestinationAddressesIsSentBeforeTheNextChunkIsLookedUp)
{
    // Mapped chunk i lands in bucket 300 + i / 186 of the destination.
    const uint64_t bucket300 = ChunkAddress::makeAddrID(DestinationStream, 300);
    const uint64_t bucket301 = ChunkAddress::makeAddrID(DestinationStream, 301);
    const std::vector<std::pair<size_t, std::vector<std::set<uint64_t>>>> cases{
        {185, {{bucket300}}},
        {186, {{bucket300}}},
        {187, {{bucket300}, {bucket301}}},
    };
    for (const auto& [mapped, queries] : cases) {
        SCOPED_TRACE(mapped);
        _es->commitStream();
        const size_t before = queriedBuckets().size();
        std::vector<ChunkInfo> chunks;
        for (size_t i = 0; i < mapped; ++i) {
            const auto index = static_cast<uint16_t>(i);
            map(source(40, index), destination(300 + i / TranslatingModule::QueryChunks,
                                               static_cast<uint16_t>(i % TranslatingModule::QueryChunks)));
            // Unmapped chunks between do not count.
            chunks.push_back(sourceChunk(2 * i, source(40, index)));
            chunks.push_back(sourceChunk(2 * i + 1, source(41, index)));
        }
        feed(agent_test::dataJob(_file, std::move(chunks), static_cast<int64_t>(2 * mapped * Block)));
        const auto all = queriedBuckets();
        EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), queries);
    }
}

TEST_F(TranslatingTest, ChunksTheEarlierStagesAlreadyDecidedAreRefused)
{
    const std::vector<std::pair<void (*)(ChunkInfo&), const char*>> cases{
        {[](ChunkInfo& chunk) { chunk.setNewType(); }, "Invalid chunk type: [1]"},
        {[](ChunkInfo& chunk) { chunk.setDupType(destination(300, 0)); }, "Invalid chunk type: [2]"},
        {[](ChunkInfo& chunk) {
             chunk.setDupType(destination(300, 0));
             chunk.setShortType();
         },
         "Invalid chunk type: [4]"},
        {[](ChunkInfo& chunk) {
             chunk = ChunkInfo(chunk.getOffset(), ChunkType::Zero);
             chunk.setShortType();
         },
         "Invalid chunk type: [5]"},
    };
    for (const auto& [decide, message] : cases) {
        SCOPED_TRACE(message);
        std::vector<ChunkInfo> chunks{sourceChunk(0), sourceChunk(1)};
        decide(chunks.back());
        expectError<InvalidArgument>([&] { feed(agent_test::dataJob(_file, std::move(chunks), 2 * Block)); }, message);
    }
    EXPECT_TRUE(_out.jobs.empty());
}

TEST_F(TranslatingTest, OnlyFileJobsOfDataZerosOrHolesAreTaken)
{
    expectError<DedupException>([&] { feed(std::make_unique<FileJob>(_file, JobType::Clone, 0)); },
                                "Invalid job type, copy progress only use data job");
    expectError<InvalidArgument>([&] { feed(std::make_unique<ComposingJob>(_file, -1, SegmentList())); },
                                 "wrong input job type");
    expectError<InvalidArgument>([&] { feed(nullptr); }, "wrong input job type");
    EXPECT_TRUE(_out.jobs.empty());
}

} // namespace
