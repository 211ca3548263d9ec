/*
 * Runs an updating stage by hand, one job at a time, and compares what it sends, what the loopback
 * server then holds and what the stream's progress counts. start has to come first, since it opens
 * the stream, has the server hand out a file id and builds the stage on that stream. feed then
 * packs ranges into a job with the next sequence number and runs it; requests are read back by
 * sentUpdate, the server's file by stored and emitted jobs from _out. The later suite repeats this
 * for different dedup sources to check fingerprint uploads.
 */
#include "module/vyre_updating.h"

#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <tuple>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/target_info.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "support/stage_jobs.h"
#include "support/stage_stream.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/serialization.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using DedupEngine::DedupSource;
using DedupEngine::SegmentInfo;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;
using palisor::testing::Outcome;
namespace Stream = DedupEngine::Grpc::Backup::Stream;

// (type, first block, blocks, address or 0)
using Segment = std::tuple<ChunkType, uint64_t, uint64_t, uint64_t>;
// (offset, charge type)
using Charge = std::pair<uint64_t, int>;

// Turns segments into tuples that compare simply: newRun(2, 1, ...) becomes type New, block 2,
// count 1 and its exported address. Fingerprints are left out, so equal results say nothing about
// them.
std::vector<Segment> described(const std::list<SegmentInfo>& segments)
{
    std::vector<Segment> found;
    for (const SegmentInfo& segment : segments) {
        found.emplace_back(segment.getType(), segment.getOffset() / Block, segment.getNum(),
                           segment.hasAddress() ? segment.getAddress().exportData() : 0);
    }
    return found;
}

// The segments a file record's composition text carries.
std::vector<Segment> decoded(const Stream::WriteFile::File& record)
{
    return described(SegmentInfo::deserializeList(orvik::fromBase64(record.comp_data(), orvik::Base64Mode::STANDARD)));
}

std::vector<Charge> chargesOf(const Stream::WriteFile::File& record)
{
    std::vector<Charge> found;
    for (const Stream::ChargeInfo& charge : record.charge_info()) {
        found.emplace_back(charge.offset(), charge.charge_type());
    }
    return found;
}

class VyreUpdatingTest : public agent_test::StageStreamTest {
protected:
    // The order matters: openOnServer uses the auth data and progress of _stream, and the stage is
    // built from that same stream.
    void start(std::optional<DedupSource> source = DedupSource::Server, BackupFileMode mode = BackupFileMode::Normal)
    {
        openStream(source, orvik::AuthInfo::Krt, mode);
        _file = openOnServer(agent_test::FilePath);
        _stage = std::make_unique<VyreUpdatingModule>(*_stream);
    }
    // Opens the path through the API, because the stage needs a file id that the server knows. The
    // path is also added to the stream's progress, where filePostDeduped looks it up.
    OpenedFilePtr openOnServer(const std::string& path)
    {
        Grpc::BackupApi api(_stream->auth(), nullptr);
        const uint64_t fid = api.openForWrite(orvik::Path(path), orvik::Path(), 0, {}, std::nullopt).file_id();
        _stream->progress().add(orvik::Path(path));
        return agent_test::openedFile(path, fid);
    }
    ChunkAddress at(uint64_t bucket, uint16_t index) const { return {_stream->getStreamID(), bucket, index}; }
    // `count` new chunks from `block` on, stored from `addr` on, each with its own fingerprint.
    static SegmentInfo newRun(uint64_t block, uint64_t count, const ChunkAddress& addr)
    {
        // The letter follows the block number, so runs at different blocks get different
        // fingerprints too: block 2 with count 2 uses 'c' and 'd'.
        SegmentInfo segment(ChunkType::New, block * Block, addr, count);
        for (uint64_t i = 0; i < count; ++i) {
            segment.addFingerprint(agent_test::fingerprintOf(static_cast<char>('a' + block + i)).data());
        }
        return segment;
    }
    static SegmentInfo dupRun(uint64_t block, uint64_t count)
    {
        return {ChunkType::Dup, block * Block, ChunkAddress(2, 40, 0), count};
    }
    // An eofSize of -1 means the file goes on after this range; a size such as 2 * Block ends the
    // file there, even with an empty segment list.
    static std::unique_ptr<ComposingJob> range(OpenedFilePtr file, int64_t eofSize, std::list<SegmentInfo> segments)
    {
        return std::make_unique<ComposingJob>(std::move(file), eofSize, std::move(segments));
    }
    // One updating job of the bucket that stored `storedBytes` and completed `ranges`.
    template <typename... Ranges> uint64_t feed(uint64_t storedBytes, Ranges&&... ranges)
    {
        ComposingJobs composing;
        (composing.push_back(std::forward<Ranges>(ranges)), ...);
        Module::Report report;
        // The sequence number is taken before run starts, so a job that throws uses one up as
        // well: after a failure in job 0 the next feed runs job 1. The return value is the stage's
        // own count of the bytes its segments cover.
        return _stage->run(std::make_unique<UpdatingJob>(_seq++, storedBytes, std::move(composing)), _out.emit(),
                           report);
    }
    Stream::WriteFile::Request sentUpdate(size_t index) const
    {
        Stream::WriteFile::Request request;
        EXPECT_TRUE(callsOf("WriteFile").at(index).parseRequest(request));
        return request;
    }
    palisor::testing::StatefulBackupService::StoredFile stored() const
    {
        return _service.file(orvik::Path(agent_test::FilePath).posix_str()).value();
    }
    uint64_t filePostDeduped() const
    {
        return _stream->progress().manageFileProgress(orvik::Path(agent_test::FilePath)).getPostDedupedSize();
    }

    OpenedFilePtr _file;
    std::unique_ptr<VyreUpdatingModule> _stage;
    agent_test::CapturedEmit _out;
    uint64_t _seq = 0;
};

TEST_F(VyreUpdatingTest, AFileInOneBucketIsOneRecordWithItsSize)
{
    start();
    _file->pChargeInfo->add(0, orvik::ChargeInfo::ByTransferSize);
    const std::list<SegmentInfo> segments{newRun(0, 2, at(100, 0)), dupRun(2, 1)};

    // The count covers duplicates as well: two new chunks and one duplicate give 3 * Block,
    // whereas the post-dedup size below is only 2 * Block.
    EXPECT_EQ(feed(3000, range(_file, 3 * Block, segments)), 3 * Block);

    ASSERT_EQ(_out.jobs.size(), 1u);
    EXPECT_EQ(_out.at<UpdatingJob>(0).seqID, 0u);
    EXPECT_EQ(_out.nextStages, std::vector<int>{-1});
    const Stream::WriteFile::Request update = sentUpdate(0);
    EXPECT_EQ(update.compressed_size(), 3000u);
    ASSERT_EQ(update.files_size(), 1);
    const Stream::WriteFile::File& record = update.files(0);
    EXPECT_EQ(record.file_id(), *_file->fileID);
    // Presence is checked on its own, because an unset size would read as 0 and not show whether
    // the file was ended.
    ASSERT_TRUE(record.has_eof_size());
    EXPECT_EQ(record.eof_size(), 3 * Block);
    EXPECT_EQ(chargesOf(record), (std::vector<Charge>{{0, orvik::ChargeInfo::ByTransferSize}}));
    EXPECT_EQ(decoded(record), described(segments));
    EXPECT_EQ(described(stored().segments), described(segments));
    EXPECT_EQ(stored().eofSize, 3 * static_cast<int64_t>(Block));

    // Checked first because the stream's id is 0 until an update succeeds; two zeros would make
    // the next comparison pass for nothing.
    EXPECT_NE(_service.lastCommitId(), 0u);
    EXPECT_EQ(_stream->getServerCommitBukID(), _service.lastCommitId());
    EXPECT_EQ(_stream->getUploadOffset(), 0u) << "no file is open";
    EXPECT_EQ(_stream->progress().getTransferredSize(), 3000u);
    EXPECT_EQ(_stream->progress().getPostDedupedSize(), 2 * Block) << "only the new chunks";
    EXPECT_EQ(filePostDeduped(), 2 * Block);
}

TEST_F(VyreUpdatingTest, AFileOverThreeBucketsEndsOnceAndSendsEachChargeOnce)
{
    start();
    _file->pChargeInfo->add(0, orvik::ChargeInfo::ByTransferSize);
    const std::list<SegmentInfo> first{newRun(0, 2, at(100, 0))};
    const std::list<SegmentInfo> second{newRun(2, 1, at(101, 0)), dupRun(3, 2)};
    const std::list<SegmentInfo> third{newRun(5, 1, at(102, 0))};

    // With -1 the file stays open and the upload offset follows the end of the last range: blocks
    // 0 and 1 give 2 * Block, blocks 2 to 4 give 5 * Block. The closing range sets it back to 0.
    feed(1000, range(_file, -1, first));
    EXPECT_EQ(_stream->getUploadOffset(), 2 * Block);
    feed(1000, range(_file, -1, second));
    EXPECT_EQ(_stream->getUploadOffset(), 5 * Block);
    // Added between two jobs, so it may appear only in the third record. The charge at offset 0
    // went out with the first record and must not come again.
    _file->pChargeInfo->add(5 * Block, orvik::ChargeInfo::ByDedupSize);
    feed(1000, range(_file, 6 * Block, third));
    EXPECT_EQ(_stream->getUploadOffset(), 0u);

    ASSERT_EQ(callsOf("WriteFile").size(), 3u);
    const std::vector<std::vector<Charge>> charges{
        {{0, orvik::ChargeInfo::ByTransferSize}}, {}, {{5 * Block, orvik::ChargeInfo::ByDedupSize}}};
    const std::vector<std::list<SegmentInfo>> ranges{first, second, third};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Stream::WriteFile::Request update = sentUpdate(i);
        ASSERT_EQ(update.files_size(), 1);
        EXPECT_EQ(update.files(0).has_eof_size(), i == 2);
        EXPECT_EQ(chargesOf(update.files(0)), charges[i]);
        EXPECT_EQ(decoded(update.files(0)), described(ranges[i]));
    }
    // The server's list is expected to be the three ranges end to end, with no merging at the
    // seams: blocks 0-1, 2, 3-4 and 5.
    std::list<SegmentInfo> whole;
    for (const auto& part : ranges) {
        whole.insert(whole.end(), part.begin(), part.end());
    }
    EXPECT_EQ(described(stored().segments), described(whole));
    EXPECT_EQ(stored().eofSize, 6 * static_cast<int64_t>(Block));
    EXPECT_EQ(_stream->getServerCommitBukID(), _service.lastCommitId());
    EXPECT_EQ(_stream->progress().getTransferredSize(), 3000u);
    EXPECT_EQ(_stream->progress().getPostDedupedSize(), 4 * Block);
    EXPECT_EQ(filePostDeduped(), 4 * Block);
}

TEST_F(VyreUpdatingTest, ADuplicatesOnlyFileIsRecordedWithoutStoredBytes)
{
    start();
    // Three duplicate blocks and one zero block: both kinds move the file's end forward, here to 4
    // * Block, yet neither adds to the transferred or post-dedup size.
    const std::list<SegmentInfo> segments{dupRun(0, 3), SegmentInfo(ChunkType::Zero, 3 * Block, uint64_t{1})};

    EXPECT_EQ(feed(0, range(_file, 4 * Block, segments)), 4 * Block);

    const Stream::WriteFile::Request update = sentUpdate(0);
    EXPECT_EQ(update.compressed_size(), 0u);
    ASSERT_EQ(update.files_size(), 1);
    EXPECT_EQ(update.files(0).eof_size(), 4 * Block);
    EXPECT_EQ(decoded(update.files(0)), described(segments));
    EXPECT_EQ(_stream->progress().getTransferredSize(), 0u);
    EXPECT_EQ(_stream->progress().getPostDedupedSize(), 0u);
}

TEST_F(VyreUpdatingTest, RangesWithoutSegmentsOnlyEndTheFile)
{
    start();
    feed(2000, range(_file, -1, {newRun(0, 2, at(100, 0))}));
    // Neither segments nor an end: skipped, and the empty update still goes out.
    EXPECT_EQ(feed(0, range(_file, -1, {})), 0u);
    EXPECT_EQ(_stream->getUploadOffset(), 2 * Block) << "the file stays open";
    // An end without segments still makes a record, since the server has to learn the size; the
    // count is 0 because no segment covers any bytes.
    EXPECT_EQ(feed(0, range(_file, 2 * Block, {})), 0u);

    ASSERT_EQ(callsOf("WriteFile").size(), 3u);
    EXPECT_EQ(sentUpdate(1).files_size(), 0);
    const Stream::WriteFile::Request ending = sentUpdate(2);
    ASSERT_EQ(ending.files_size(), 1);
    EXPECT_EQ(ending.files(0).file_id(), *_file->fileID);
    EXPECT_TRUE(ending.files(0).comp_data().empty());
    EXPECT_EQ(ending.files(0).eof_size(), 2 * Block);
    EXPECT_EQ(stored().eofSize, 2 * static_cast<int64_t>(Block));
    EXPECT_EQ(stored().segments.size(), 1u);
    EXPECT_EQ(_stream->getUploadOffset(), 0u);
    EXPECT_EQ(_out.jobs.size(), 3u);
}

TEST_F(VyreUpdatingTest, AFailedWriteUpdateRefusesEveryLaterJobWithoutACall)
{
    start();
    _server.script(agent_test::streamMethod("WriteFile"),
                   {Outcome::status(grpc::StatusCode::NOT_FOUND, "no such stream")});

    // The first failure comes out as a general orvik exception. The second job would be valid by
    // itself, ending the file at 2 * Block, so its refusal comes from the failure the stage
    // remembers.
    EXPECT_THROW(feed(1000, range(_file, -1, {newRun(0, 1, at(100, 0))})), orvik::exception::Exception);
    expectError<DedupException>([&] { feed(1000, range(_file, 2 * Block, {newRun(1, 1, at(101, 0))})); },
                                "Error: previous grpc update error: job seqID[1]");

    EXPECT_EQ(callsOf("WriteFile").size(), 1u);
    EXPECT_TRUE(_out.jobs.empty());
    EXPECT_EQ(_stream->getServerCommitBukID(), 0u);
    EXPECT_EQ(_stream->progress().getTransferredSize(), 0u);
}

TEST_F(VyreUpdatingTest, ACopyMapsEveryChunkOfANewRunInsideItsBucket)
{
    start(DedupSource::Server, BackupFileMode::Copy);
    const uint8_t sourceStream = 5;
    SegmentInfo copied(ChunkType::New, 0, at(3, 7), ChunkAddress(sourceStream, 9, 100));
    for (uint16_t i = 1; i < 5; ++i) {
        // Both indexes advance by one with each block, which lets the chunks join into a single
        // segment of five; the stage must then map each chunk, not just the segment's first.
        ASSERT_TRUE(copied.tryExpand(ChunkType::New, i * Block, at(3, 7 + i), ChunkAddress(sourceStream, 9, 100 + i)));
    }

    feed(5000, range(_file, 6 * Block, {copied, dupRun(5, 1)}));

    // The checks sit inside a callback, so without this flag a stream that has no table would pass
    // without checking anything.
    bool visited = false;
    _es->processCattWithoutLock([&](Copy::ChunkAddressTranslationTable& table) {
        visited = true;
        for (uint16_t i = 0; i < 5; ++i) {
            EXPECT_EQ(table.queryMapping(ChunkAddress(sourceStream, 9, 100 + i)), at(3, 7 + i)) << i;
        }
        EXPECT_FALSE(table.queryMapping(ChunkAddress(sourceStream, 9, 105)).has_value());
        EXPECT_FALSE(table.queryMapping(ChunkAddress(2, 40, 0)).has_value()) << "a duplicate is not copied";
    });
    EXPECT_TRUE(visited) << "a copy keeps a translation table";
}

TEST_F(VyreUpdatingTest, RefusesWhatItCannotRecord)
{
    start();
    const OpenedFilePtr unopened = std::make_shared<OpenedFile>(orvik::Path("dir/new.img"));
    const OpenedFilePtr other = openOnServer("dir/b.img");
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> failing;
        std::string message;
    };
    // Each message pins the check that fires. In the offset case the numbers are range ends:
    // blocks 4 and 5 end at 6 * 4096 = 24576, and the refused range of blocks 0 and 1 ends at 2 *
    // 4096 = 8192.
    const std::vector<Case> cases{
        {"a file without server id", [] {}, [&] { feed(1000, range(unopened, Block, {newRun(0, 1, at(100, 0))})); },
         "file[dir/new.img] doesn't have fileId"},
        {"another file while one is open", [&] { feed(1000, range(_file, -1, {newRun(0, 1, at(100, 0))})); },
         [&] { feed(1000, range(other, Block, {newRun(0, 1, at(101, 0))})); },
         "open new file without flush[dir/a.img]"},
        {"a range ending before the last one", [&] { feed(1000, range(_file, -1, {newRun(4, 2, at(100, 0))})); },
         [&] { feed(1000, range(_file, -1, {newRun(0, 2, at(101, 0))})); },
         "bad offset [8192], previous offset [24576]"},
        {"stored bytes without any record", [] {}, [&] { feed(Block, range(_file, -1, {})); },
         "Empty composition record with upload size[4096]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stage for each case, so that a file left open or a failure kept by the case before
        // cannot cause the refusal.
        _stage = std::make_unique<VyreUpdatingModule>(*_stream);
        c.before();
        const size_t updates = callsOf("WriteFile").size();
        expectError<DedupException>(c.failing, c.message);
        EXPECT_EQ(callsOf("WriteFile").size(), updates) << "nothing is sent";
    }

    Module::Report report;
    expectError<InvalidArgument>(
        [&] { _stage->run(std::make_unique<FileJob>(_file, JobType::Zero, 0, Block), _out.emit(), report); },
        "Error: wrong input job type");
}

struct SourceCase {
    const char* name;
    std::optional<DedupSource> source;
    bool uploads;
};

class FingerprintUploadTest : public VyreUpdatingTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(FingerprintUploadTest, NewChunksGoUpBeforeTheirWriteUpdateUnlessTheServerDeduplicates)
{
    start(GetParam().source);
    // Duplicates only, so no fingerprints are due even where the agent uploads them; the single
    // upload expected below must come from the next job.
    feed(0, range(_file, -1, {dupRun(0, 2)}));
    const SegmentInfo fresh = newRun(2, 2, at(100, 0));
    feed(1000, range(_file, 4 * Block, {dupRun(1, 1), fresh}));

    const std::vector<palisor::testing::CapturedCall> uploads = callsOf("UploadFingerprint");
    if (!GetParam().uploads) {
        EXPECT_TRUE(uploads.empty());
        return;
    }
    ASSERT_EQ(uploads.size(), 1u) << "a range without new chunks sends nothing";
    Stream::UploadFingerprint::Request sent;
    ASSERT_TRUE(uploads[0].parseRequest(sent));
    EXPECT_EQ(sent.file_id(), *_file->fileID);
    constexpr size_t crc = DedupEngine::DedupQueryUtility::SizeOfCrc32;
    // Guards the subtraction below: sizes are unsigned, so a payload shorter than the checksum
    // would wrap to a huge length.
    ASSERT_GT(sent.fingerprint().size(), crc);
    const std::vector<DedupEngine::ChunkInfo> entries = DedupEngine::DedupQueryUtility::DeserializeRequest(
        sent.fingerprint().data() + crc, sent.fingerprint().size() - crc);
    ASSERT_EQ(entries.size(), 2u);
    for (size_t i = 0; i < entries.size(); ++i) {
        // Offsets are file positions: the two entries lie at blocks 2 and 3, that is 8192 and
        // 12288, and the duplicate before them has no entry.
        EXPECT_EQ(entries[i].getOffset(), (2 + i) * Block);
        EXPECT_EQ(entries[i].getFingerprint(), fresh.refFingerprint()[i]);
    }
    EXPECT_EQ(stored().fingerprintUploads, 1u);

    std::vector<std::string> order;
    for (const palisor::testing::CapturedCall& call : _server.calls()) {
        if (call.method == agent_test::streamMethod("WriteFile") ||
            call.method == agent_test::streamMethod("UploadFingerprint")) {
            order.push_back(call.method.substr(call.method.rfind('/') + 1));
        }
    }
    // The first WriteFile belongs to the duplicates-only job; the upload must stand before the
    // second, which records the new chunks.
    EXPECT_EQ(order, (std::vector<std::string>{"WriteFile", "UploadFingerprint", "WriteFile"}));
}

// The last argument names each instance after its case; googletest needs these names to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(DedupSources, FingerprintUploadTest,
                         ::testing::Values(SourceCase{"Server", DedupSource::Server, false},
                                           SourceCase{"Unrecorded", std::nullopt, false},
                                           SourceCase{"None", DedupSource::None, true},
                                           SourceCase{"Agent", DedupSource::Agent, true}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

} // namespace
