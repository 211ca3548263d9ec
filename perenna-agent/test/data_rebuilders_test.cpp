// The two data rebuilders of an agent repository rebuild, on a live repository and a rebuild area
// whose reference tables name the referenced extents; the server's copy of the bucket metadata
// lies in the cache of a local I/O backend, a backend that serves every read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/file_io.h"
#include "rebuild/compact_data_rebuilder.h"
#include "rebuild/corruption_data_rebuilder.h"
#include "support/resume_repository.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/sample_index_file.h"

namespace {

namespace fs = std::filesystem;
using namespace resume_test;
using DedupAgent::CompactDataRebuilder;
using DedupAgent::CorruptionDataRebuilder;

constexpr uint8_t Stream = 1;
constexpr uint32_t ServerSalt = 1;

std::shared_ptr<IoHelper> localIo(const std::string& cacheBase = "")
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(cacheBase),
                             IoHelper::Mode::Default);
}

struct RebuildArea {
    // The live pool holds `buckets`; the server's copy the same buckets under other fingerprints.
    explicit RebuildArea(const std::vector<Bucket>& buckets)
        : live(orvik::Path(root.path())), rebuild(live.getDataRebuildPath())
    {
        fs::create_directories(live.getPoolPath().str());
        fs::create_directories(rebuild.getPoolPath().str());
        fs::create_directories(serverPool().str());
        appendBuckets(poolIn(live.getPoolPath()), Stream, buckets);
        appendBuckets(poolIn(serverPool()), Stream, buckets, ServerSalt);
    }

    // Writes the rebuild area's reference tables: one reference per (bucket, extent).
    GroupSet reference(const std::vector<std::pair<uint64_t, uint16_t>>& extents) const
    {
        ExtentRefWrite refs(rebuild.getPoolPath(), rebuild.getPoolPath(), false);
        auto set = std::make_unique<ExtentSet>();
        for (const auto& [bucket, extent] : extents) {
            set->set(ChunkAddress::makeAddrID(Stream, bucket), extent, true);
        }
        refs.addRefCount(std::move(set));
        GroupSet groups;
        for (const GroupID& group : refs.flushBase(false).second) {
            groups.set(group, true);
        }
        return groups;
    }

    orvik::Path serverPool() const { return RepositoryAgent(orvik::Path(cache.path())).getPoolPath(); }
    std::shared_ptr<IoHelper> cloud() const { return localIo(cache.path()); }

    palisor::testing::TempDir root;
    palisor::testing::TempDir cache;
    const RepositoryAgent live;
    const RepositoryAgent rebuild;
};

std::string rebuiltFingerprints(const RebuildArea& area, uint64_t bucket)
{
    auto [data, count] = BucketMetaRead(localIo()).loadFingerprint(area.rebuild.getPoolPath(), Stream, bucket);
    return std::string(data.get(), size_t{count} * CHUNK_HASH_LENGTH);
}

std::string fingerprintsOfChunks(uint64_t bucket, uint32_t from, uint32_t to, uint32_t salt = 0)
{
    std::string run;
    for (uint32_t chunk = from; chunk < to; ++chunk) {
        run += fingerprintOf(bucket, chunk, salt);
    }
    return run;
}

std::string nullFingerprints(uint32_t count)
{
    return std::string(size_t{count} * CHUNK_HASH_LENGTH, '\0');
}

void damageFirstSegment(const orvik::Path& pool, const GroupID& group)
{
    const auto segments = listFingerprintPaths(pool, group);
    ASSERT_FALSE(segments.empty());
    std::string bytes = palisor::testing::readFile(segments.begin()->str());
    for (size_t i = 0; i < bytes.size(); i += 256) {
        bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    }
    palisor::testing::writeFile(segments.begin()->str(), bytes);
}

// A bucket keeps its chunk positions up to its last referenced extent: unreferenced extents before
// it carry null fingerprints, nothing follows it, and the last extent may be short.
TEST(CorruptionDataRebuilder, RewritesReferencedExtentsAtTheirChunkPositionsWithNullGaps)
{
    const RebuildArea area({{0, 128}, {1, 72}, {2, 50}});
    const GroupSet groups = area.reference({{0, 0}, {0, 3}, {1, 2}});
    CorruptionDataRebuilder rebuilder(area.live, area.rebuild, area.cloud());
    const auto committed = rebuilder.rebuildBucketMeta(groups);
    EXPECT_EQ(committed[Stream], 2u);
    EXPECT_EQ(committed[0], 0u);
    EXPECT_EQ(rebuiltFingerprints(area, 0),
              fingerprintsOfChunks(0, 0, 32) + nullFingerprints(64) + fingerprintsOfChunks(0, 96, 128));
    EXPECT_EQ(rebuiltFingerprints(area, 1), nullFingerprints(64) + fingerprintsOfChunks(1, 64, 72));
}

// A damaged local segment sends the buckets of its group to the server's copy; the buckets of
// another group are still read locally.
TEST(CorruptionDataRebuilder, ADamagedLocalSegmentIsReadFromTheServersCopyForItsBucketsOnly)
{
    const RebuildArea area({{0, 64}, {1024, 64}});
    const GroupSet groups = area.reference({{0, 1}, {1024, 0}});
    damageFirstSegment(area.live.getPoolPath(), GroupID(Stream, 0));
    CorruptionDataRebuilder rebuilder(area.live, area.rebuild, area.cloud());
    EXPECT_EQ(rebuilder.rebuildBucketMeta(groups)[Stream], 1025u);
    EXPECT_EQ(rebuiltFingerprints(area, 0), nullFingerprints(32) + fingerprintsOfChunks(0, 32, 64, ServerSalt));
    EXPECT_EQ(rebuiltFingerprints(area, 1024), fingerprintsOfChunks(1024, 0, 32));
}

TEST(CorruptionDataRebuilder, NoCachedFileGivesAnEmptySampleIndexAndNoTemporaryFolder)
{
    const RebuildArea area({{0, 64}});
    CorruptionDataRebuilder rebuilder(area.live, area.rebuild, area.cloud());
    rebuilder.rebuildSampleIndex({});
    const SampleIndex rebuilt(area.rebuild.getDataPath(), SampleIndex::AGENT_MAX_HASH_NUM);
    EXPECT_EQ(rebuilt.refData().size(), 0u);
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(area.rebuild.getDataPath().str())) {
        entries += entry.path().filename() != "Pool" ? 1 : 0;
    }
    EXPECT_EQ(entries, 1u) << "only the sample index besides the pool";
}

TEST(CorruptionDataRebuilder, ANullBackendIsRefused)
{
    const RebuildArea area({{0, 64}});
    EXPECT_THROW(CorruptionDataRebuilder(area.live, area.rebuild, nullptr), orvik::exception::Exception);
}

// Only the segment files that hold referenced fingerprints are copied, private to the owner; the
// committed id follows the highest referenced bucket. Sixteen full buckets fill more than a segment.
TEST(CompactDataRebuilder, CopiesTheInformationFileAndTheSegmentsOfReferencedFingerprints)
{
    const RebuildArea area(bucketsFrom(0, 17, BUCKET_MAX_CHUNK_NUM));
    const GroupID group(Stream, 0);
    ASSERT_EQ(listFingerprintPaths(area.live.getPoolPath(), group).size(), 2u);
    {
        const GroupSet groups = area.reference({{0, 0}});
        CompactDataRebuilder rebuilder(area.live, area.rebuild, nullptr);
        EXPECT_EQ(rebuilder.rebuildBucketMeta(groups)[Stream], 1u);
        const auto copied = listFingerprintPaths(area.rebuild.getPoolPath(), group);
        ASSERT_EQ(copied.size(), 1u);
        struct stat st {};
        ASSERT_EQ(::stat(copied.begin()->c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(rebuiltFingerprints(area, 0).substr(0, 32 * CHUNK_HASH_LENGTH), fingerprintsOfChunks(0, 0, 32));
        // A second run finds its copies in place and refuses to overwrite them.
        EXPECT_THROW(rebuilder.rebuildBucketMeta(groups), orvik::exception::FileExist);
    }
    fs::remove_all(area.rebuild.getPoolPath().str());
    fs::create_directories(area.rebuild.getPoolPath().str());
    const GroupSet groups = area.reference({{0, 0}, {16, 255}});
    EXPECT_EQ(CompactDataRebuilder(area.live, area.rebuild, nullptr).rebuildBucketMeta(groups)[Stream], 17u);
    EXPECT_EQ(listFingerprintPaths(area.rebuild.getPoolPath(), group).size(), 2u);
}

TEST(CompactDataRebuilder, ReferencedFingerprintsThatFailTheirChecksStopTheRebuild)
{
    const RebuildArea area({{0, 64}});
    const GroupSet groups = area.reference({{0, 0}});
    damageFirstSegment(area.live.getPoolPath(), GroupID(Stream, 0));
    EXPECT_THROW(CompactDataRebuilder(area.live, area.rebuild, nullptr).rebuildBucketMeta(groups),
                 orvik::exception::DataCorrupt);
}

// The records of the sample index in `data`, in file order.
std::vector<std::string> sampleRecords(const orvik::Path& data)
{
    std::vector<std::string> records;
    for (SampleIndexIterator it(data, OpenAction::Read, localIo()); !it.isEnd(); it.advance()) {
        records.emplace_back(it.data(), SampleRecord::REC_LENGTH);
    }
    return records;
}

// The kept records keep their order and bytes; those of unreferenced extents go.
TEST(CompactDataRebuilder, TheSampleIndexKeepsTheRecordsOfReferencedExtents)
{
    const RebuildArea area({{0, 128}, {1, 128}});
    {
        const palisor::testing::TempDir scratch;
        SampleIndex::create(orvik::Path(scratch.path()));
        SampleIndex live(orvik::Path(scratch.path()), 1024);
        for (uint64_t bucket = 0; bucket < 2; ++bucket) {
            for (uint16_t chunk = 0; chunk < 128; chunk += 32) {
                live.add(fingerprintOf(bucket, chunk).data(), ChunkAddress(Stream, bucket, chunk));
            }
        }
        live.refData().flush({}, area.live.getDataPath());
    }
    const std::set<std::pair<uint64_t, uint16_t>> referenced{{0, 1}, {1, 0}, {1, 3}};
    std::vector<std::pair<uint64_t, uint16_t>> referencedExtents(referenced.begin(), referenced.end());
    area.reference(referencedExtents);
    CompactDataRebuilder(area.live, area.rebuild, nullptr).rebuildSampleIndex({});
    std::vector<std::string> expected;
    for (const std::string& record : sampleRecords(area.live.getDataPath())) {
        SampleRecord parsed;
        std::memcpy(parsed.data(), record.data(), SampleRecord::REC_LENGTH);
        if (referenced.count({ChunkAddress(parsed.getAddrID(), 0).getBucketID(), parsed.getExtIdx()}) != 0) {
            expected.push_back(record);
        }
    }
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(sampleRecords(area.rebuild.getDataPath()), expected);
}

} // namespace
