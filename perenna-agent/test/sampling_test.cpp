#include "module/sampling.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <typeindex>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/stage_jobs.h"
#include "support/stage_stream.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/sample_index.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/extent_set.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace {

using namespace DedupAgent;
using agent_test::Block;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using DedupEngine::DedupSource;
using DedupEngine::Fingerprint;
using DedupEngine::GroupID;
using DedupEngine::GroupSegID;
using DedupEngine::SegmentInfo;
using orvik::exception::InvalidArgument;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;
namespace fs = std::filesystem;

Fingerprint fingerprintNo(uint64_t n)
{
    std::mt19937_64 generator(n + 1);
    Fingerprint print;
    for (size_t i = 0; i < print.size(); i += 8) {
        const uint64_t word = generator();
        std::memcpy(print.data() + i, &word, 8);
    }
    return print;
}

std::string keyOf(const Fingerprint& print)
{
    return {reinterpret_cast<const char*>(print.data()), DedupEngine::SAMPLE_HASH_LENGTH};
}

class SamplingTest : public agent_test::StageStreamTest {
protected:
    // An agent-source stream whose stored sample index starts at `rate`.
    void openAgentStream(uint32_t rate)
    {
        agent_test::createAgentRepository(_root.path(), false, DedupSource::Agent, orvik::AuthInfo::VyreBackup);
        const orvik::Path samplePath =
            DedupEngine::getSamplePath(DedupEngine::RepositoryAgent(orvik::Path(_root.path())).getDataPath());
        fs::remove(samplePath.str());
        DedupEngine::SampleDataWrite(samplePath).flush(rate, 0, {}, true);
        openStream(DedupSource::Agent);
    }
    void openStage(uint32_t rate = 4)
    {
        openAgentStream(rate);
        _stage = std::make_unique<SamplingModule>(*_stream);
    }
    uint8_t streamId() const { return _stream->getStreamID(); }
    ChunkAddress at(uint64_t bucket, uint16_t index) const { return {streamId(), bucket, index}; }
    GroupID group() const { return GroupID(streamId(), 0); }

    // `count` chunks of `type` at block `block` stored from `first` on, with the next fingerprints
    // (or `prints` of them).
    SegmentInfo stored(ChunkType type, uint64_t block, const ChunkAddress& first, uint64_t count,
                       std::optional<uint64_t> prints = std::nullopt)
    {
        SegmentInfo segment(type, block * Block, first, count);
        for (uint64_t i = 0; i < prints.value_or(count); ++i) {
            const Fingerprint print = fingerprintNo(_written.size());
            segment.addFingerprint(print.data());
            _written.push_back(print);
        }
        return segment;
    }
    SegmentInfo fresh(uint64_t block, const ChunkAddress& first, uint64_t count)
    {
        return stored(ChunkType::New, block, first, count);
    }
    // One file per segment list.
    uint64_t feed(std::vector<SegmentList> files)
    {
        ComposingJobs composing;
        for (SegmentList& segments : files) {
            composing.push_back(std::make_unique<ComposingJob>(_file, -1, std::move(segments)));
        }
        return feedJob(std::make_unique<UpdatingJob>(_seq++, 0, std::move(composing)));
    }
    uint64_t feedJob(std::unique_ptr<Job> job)
    {
        Module::Report report;
        return _stage->run(std::move(job), _out.emit(), report);
    }
    bool isSampled(uint64_t chunk) const
    {
        return _stream->getSampleIndexRead().findAddrID(keyOf(_written.at(chunk)).data()).first;
    }
    std::set<orvik::Path> commitPaths() const
    {
        std::set<orvik::Path> paths;
        for (const DedupEngine::CommitItem& item : _stream->commitItems()) {
            EXPECT_EQ(item.type, DedupEngine::CommitType::Move);
            paths.insert(item.path);
        }
        return paths;
    }
    orvik::Path pool() const { return _es->repo().getPoolPath(); }
    orvik::Path poolWrite() const { return _es->repo().getPoolWritePath(); }

    OpenedFilePtr _file = agent_test::openedFile(agent_test::FilePath);
    std::unique_ptr<SamplingModule> _stage;
    agent_test::CapturedEmit _out;
    std::vector<Fingerprint> _written;
    uint64_t _seq = 0;
};

// Rate 4: the stream's new chunks 0, 4, 8 and 12 are sampled, counted over buckets, files and jobs;
// duplicates are neither counted nor indexed.
TEST_F(SamplingTest, EveryFourthNewChunkIsSampledAcrossBucketsAndJobs)
{
    openStage(4);
    EXPECT_EQ(feed({{fresh(0, at(10, 0), 5), SegmentInfo(ChunkType::Dup, 5 * Block, at(3, 7), 2),
                     stored(ChunkType::ShortDup, 7, at(10, 5), 2)}}),
              7 * Block);
    EXPECT_FALSE(isSampled(0)) << "samples wait for their bucket's index";

    EXPECT_EQ(feed({{fresh(9, at(11, 0), 3)}, {stored(ChunkType::ShortZero, 0, at(11, 3), 3)}}), 6 * Block);
    EXPECT_TRUE(isSampled(0) && isSampled(4)) << "the higher bucket flushed bucket 10 first";
    EXPECT_FALSE(isSampled(8));
    EXPECT_TRUE(_out.jobs.empty());

    _stage->flush(_out.emit());
    EXPECT_TRUE(_out.jobs.empty());
    for (uint64_t chunk = 0; chunk < _written.size(); ++chunk) {
        EXPECT_EQ(isSampled(chunk), chunk % 4 == 0) << chunk;
    }

    const GroupSegID segment(group(), 0);
    EXPECT_EQ(commitPaths(), (std::set<orvik::Path>{DedupEngine::getBucketInfoPath(poolWrite(), group()),
                                                    DedupEngine::getFingerprintPath(poolWrite(), segment)}));
    DedupEngine::BucketIndexRead reader;
    const struct {
        uint64_t bucket;
        uint64_t firstChunk;
        uint16_t count;
        std::vector<uint16_t> sampled;
    } buckets[] = {{10, 0, 7, {0, 4}}, {11, 7, 6, {1, 5}}};
    for (const auto& bucket : buckets) {
        SCOPED_TRACE(bucket.bucket);
        const auto [prints, count, mapping, sampled] =
            reader.load(*_stream->getPoolCtrl(), streamId(), bucket.bucket, false);
        ASSERT_EQ(count, bucket.count);
        for (uint16_t i = 0; i < count; ++i) {
            EXPECT_EQ(std::memcmp(prints.get() + i * 32, _written[bucket.firstChunk + i].data(), 32), 0) << i;
        }
        EXPECT_EQ(sampled, bucket.sampled);
    }

    // The stream writes the samples into its sample index file.
    _stream->flush();
    const DedupEngine::SampleIndex written(_es->repo().getDataWritePath(), 9);
    EXPECT_EQ(written.refData().getSampleRate(), 4u);
    std::set<std::pair<std::string, uint64_t>> records;
    for (const DedupEngine::SampleRecord& record : written.refData().records()) {
        records.emplace(std::string(record.getHash(), DedupEngine::SAMPLE_HASH_LENGTH), record.getAddrID());
    }
    EXPECT_EQ(records, (std::set<std::pair<std::string, uint64_t>>{{keyOf(_written[0]), at(10, 0).getAddrID()},
                                                                   {keyOf(_written[4]), at(10, 0).getAddrID()},
                                                                   {keyOf(_written[8]), at(11, 0).getAddrID()},
                                                                   {keyOf(_written[12]), at(11, 0).getAddrID()}}));
}

TEST_F(SamplingTest, AJobOfDuplicatesZerosAndHolesIndexesNothing)
{
    openStage();
    EXPECT_EQ(feed({{SegmentInfo(ChunkType::Dup, 0, at(3, 0), 4), SegmentInfo(ChunkType::Zero, 4 * Block, 2),
                     SegmentInfo(ChunkType::Hole, 6 * Block, 8)}}),
              0u);
    _stage->flush(_out.emit());
    EXPECT_TRUE(_stream->commitItems().empty());
    EXPECT_EQ(_stream->getSampleIndexRead().data().size(), 0u);
    EXPECT_FALSE(DedupEngine::getBucketInfoPath(poolWrite(), group()).exists());
}

// A full bucket's index goes out after the job; the flush that follows has no index left to write
// but still finishes the bucket meta and registers its files.
TEST_F(SamplingTest, AFullBucketIsFlushedAfterTheJobAndTheStageFlushStillCommitsItsMeta)
{
    // A bucket's info record holds at most 1024 samples: 16 is the rate a new index starts at.
    openStage(16);
    const auto full = static_cast<uint16_t>(DedupEngine::BUCKET_MAX_CHUNK_NUM);
    EXPECT_EQ(feed({{fresh(0, at(0, 0), full - 1)}, {fresh(full - 1, at(0, full - 1), 1)}}), full * Block);
    EXPECT_EQ(_stream->getSampleIndexRead().data().size(), full / 16) << "the full bucket's samples are out";
    EXPECT_TRUE(_stream->commitItems().empty());

    _stage->flush(_out.emit());
    const orvik::Path info = DedupEngine::getBucketInfoPath(poolWrite(), group());
    const orvik::Path fingerprints = DedupEngine::getFingerprintPath(poolWrite(), GroupSegID(group(), 0));
    EXPECT_EQ(commitPaths(), (std::set<orvik::Path>{info, fingerprints}));
    EXPECT_TRUE(info.exists() && fingerprints.exists());
    const auto loaded = DedupEngine::BucketIndexRead().load(*_stream->getPoolCtrl(), streamId(), 0, false);
    EXPECT_EQ(std::get<1>(loaded), full);
}

// Each run of file offsets stored at consecutive addresses of one bucket is referenced as one
// extent map; a gap in the file or a move to another bucket starts another, and every map is
// counted once the stream commits.
TEST_F(SamplingTest, ExtentsOfTheSegmentsAreReferencedOnceTheStreamCommits)
{
    openStage();
    // Bucket 20 chunks 0..47 at blocks 0..47 (extents 0 and 1), chunks 48..79 after a gap in the
    // file (extents 1 and 2); bucket 21 chunks 0..3 right after them in the file (extent 0).
    EXPECT_EQ(feed({{fresh(0, at(20, 0), 40), fresh(40, at(20, 40), 8)}}), 48 * Block);
    EXPECT_EQ(feed({{SegmentInfo(ChunkType::Hole, 48 * Block, 52), fresh(100, at(20, 48), 32)}}), 32 * Block);
    EXPECT_EQ(feed({{fresh(132, at(21, 0), 4)}}), 4 * Block);
    _stage->flush(_out.emit());
    _stream->flush();
    _stream->checkpoint();

    DedupEngine::ExtentRefRead refs(pool());
    DedupEngine::BukExtentSet bucket20;
    bucket20.set(0).set(1).set(2);
    DedupEngine::BukExtentSet bucket21;
    bucket21.set(0);
    EXPECT_EQ(refs.getBucketExtentSet(at(20, 0).getAddrID()), bucket20);
    EXPECT_EQ(refs.getBucketExtentSet(at(21, 0).getAddrID()), bucket21);
    EXPECT_EQ(refs.getCount(DedupEngine::ExtentAddress(streamId(), 20, 2).exportData()), 1u);

    // The committed bucket index is found through those references.
    const auto loaded = DedupEngine::BucketIndexRead().load(pool(), streamId(), 20, false);
    EXPECT_EQ(std::get<1>(loaded), 80u);
}

TEST_F(SamplingTest, BucketsAreWrittenInAscendingOrderOnly)
{
    openStage();
    feed({{fresh(0, at(30, 0), 2)}});
    expectError<orvik::exception::InvalidRequest>([&] { feed({{fresh(2, at(29, 0), 1)}}); },
                                                  "Shouldn't write Bucket backward [30] > [29]");
}

TEST_F(SamplingTest, MalformedInputIsRefused)
{
    openStage();
    const uint8_t other = static_cast<uint8_t>(streamId() + 1);
    const struct Case {
        const char* name;
        SegmentList segments;
        std::type_index type;
        std::string message;
    } cases[] = {
        {"fingerprints missing",
         {stored(ChunkType::New, 0, at(40, 0), 3, 2)},
         typeid(DedupException),
         "Invalid segmentInfo length[3] != fingerprint size[2]"},
        {"another stream's segment",
         {fresh(0, ChunkAddress(other, 40, 0), 1)},
         typeid(InvalidArgument),
         "Inconsistent stream segment[" + std::to_string(other) + "] != current[" + std::to_string(streamId()) + "]"},
        {"address beyond the bucket's next chunk",
         {fresh(0, at(40, 5), 1)},
         typeid(DedupException),
         "chunk address not match addressed segment[" + at(40, 5).str() + "] != index write[" + at(40, 0).str() + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _stage = std::make_unique<SamplingModule>(*_stream);
        try {
            SegmentList segments = c.segments;
            feed({std::move(segments)});
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::type_index(typeid(e)), c.type) << e.what();
            EXPECT_TRUE(std::string(e.what()).ends_with(c.message)) << e.what();
        }
    }
    expectError<InvalidArgument>([&] { feedJob(agent_test::dataJob(_file, {})); }, "wrong input job type");
    expectError<InvalidArgument>([&] { feedJob(nullptr); }, "wrong input job type");
}

TEST_F(SamplingTest, AStreamWithoutCacheRepositoryHasNoPoolControlToSampleInto)
{
    openStream(DedupSource::Server);
    expectError<InvalidArgument>([&] { SamplingModule stage(*_stream); }, "Invalid unset object");
}

// A new bucket meta file that the pool already holds would be replaced by the commit.
TEST_F(SamplingTest, AFileTheStreamCreatedMustNotBeInThePoolYet)
{
    openStage();
    _es->repo().prepareDataPool();
    // One group per case: a failed flush has handed its files over already.
    const std::function<orvik::Path(const GroupID&)> planted[] = {
        [&](const GroupID& group) { return DedupEngine::prepareBucketInfoPath(pool(), group); },
        [&](const GroupID& group) { return DedupEngine::prepareFingerprintPath(pool(), GroupSegID(group, 0)); },
    };
    uint64_t bucket = 0;
    for (const auto& plant : planted) {
        _stage = std::make_unique<SamplingModule>(*_stream);
        feed({{fresh(bucket, at(bucket, 0), 2)}});
        const orvik::Path path = plant(GroupID(streamId(), bucket));
        SCOPED_TRACE(path.str());
        std::ofstream(path.str()) << "committed";
        expectError<DedupException>([&] { _stage->flush(_out.emit()); }, "path should not exists[" + path.str() + "]");
        bucket += 1024;
    }
}

class SampleRateTest : public SamplingTest, public ::testing::WithParamInterface<uint32_t> {};

// Chunks are sampled by masking their counter with rate - 1, so only a power of two is usable.
TEST_P(SampleRateTest, AStoredRateThatIsNotAPowerOfTwoIsRefusedWhenTheStreamLoadsIt)
{
    const orvik::Path samplePath =
        DedupEngine::getSamplePath(DedupEngine::RepositoryAgent(orvik::Path(_root.path())).getDataPath());
    expectError<orvik::exception::DataCorrupt>([&] { openAgentStream(GetParam()); },
                                               "sample rate[" + std::to_string(GetParam()) +
                                                   "] is not a power of two[" + samplePath.str() + "]");
}

INSTANTIATE_TEST_SUITE_P(Rates, SampleRateTest, ::testing::Values(0u, 3u, 12u));

} // namespace
