/*
 * Resumes a suspended stream from a repository with committed buckets, leftovers of a killed
 * stream and a simulated server copy. The resume takes a range of bucket addresses and the
 * suspended file's ID, prepares files in the write areas and returns them as commit items. The
 * tests inspect those items, then run the commit step and read the buckets back from the committed
 * pool. Order matters: files in the write area must be checked before the commit moves them away.
 */
#include "zelmdedup-agent/suspend_resume/checkpoint_resumer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "palisor/testing/expect_error.h"
#include "support/resume_repository.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/bucket_refcount.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/sample_index_file.h"

using namespace resume_test;
using palisor::testing::expectError;

namespace {

constexpr uint8_t Stream = 5;

uint64_t addrOf(uint64_t bukId)
{
    return ChunkAddress::makeAddrID(Stream, bukId);
}

// Both ends belong to the range: rangeOf(2, 8) includes bucket 8, and the committed ID after it is
// 9.
CommitIdRange rangeOf(uint64_t first, uint64_t last)
{
    return {addrOf(first), addrOf(last)};
}

CommitSet resume(const ResumeRepository& repo, const std::optional<CommitIdRange>& range, uint64_t suspendFid)
{
    return DedupAgent::CheckpointResumer(repo.repo, repo.control(), repo.io()).resume(range, suspendFid);
}

std::set<orvik::Path> pathsOf(const CommitSet& items)
{
    std::set<orvik::Path> paths;
    for (const CommitItem& item : items) {
        // Checks the type while collecting, so each test that looks at the paths also verifies
        // that the items are moves.
        EXPECT_EQ(item.type, CommitType::Move) << item.path.str();
        paths.insert(item.path);
    }
    return paths;
}

orvik::Path underWrite(const ResumeRepository& repo, const char* name)
{
    return orvik::Path(repo.repo.getDataWritePath()).join(name);
}

// The commit step the stream runs after the resume: every item moves into the committed data, and
// a file of the write area that is no item fails it.
void commit(const ResumeRepository& repo, const CommitSet& items)
{
    // The items are saved first because WriteFlush is given only the repository and a flag, not
    // the list.
    SaveCommitInfo(repo.repo, items);
    FileStateMachine::AgentStateMachine::WriteFlush(repo.repo, false);
}

std::string committedFingerprints(uint64_t bukId, const ResumeRepository& repo)
{
    auto [bytes, chunkNum] = BucketMetaRead(repo.io()).loadFingerprint(repo.repo.getPoolPath(), Stream, bukId);
    // The length is passed explicitly because hashes are binary and may hold zero bytes. Widening
    // chunkNum first keeps the product in size_t.
    return {bytes.get(), size_t{chunkNum} * CHUNK_HASH_LENGTH};
}

uint64_t committedSeqId(uint64_t bukId, const ResumeRepository& repo)
{
    return BucketMetaRead(repo.io()).loadSeqID(repo.repo.getPoolPath(), Stream, bukId);
}

// Sets the bits 0 to count - 1: a count of 2 gives extents 0 and 1, and a count of 0 gives an
// empty set.
BukExtentSet extentsBelow(uint32_t count)
{
    BukExtentSet set;
    for (uint32_t e = 0; e < count; ++e) {
        set.set(e);
    }
    return set;
}

void expectResumeCheckpointEmpty(const ResumeRepository& repo)
{
    const orvik::Path working = orvik::Path(repo.repo.getPoolWritePath()).join("resume_checkpoint");
    // The directory itself has to remain; only its content must be gone. The assertion comes first
    // because is_empty throws on a missing path.
    ASSERT_TRUE(fs::is_directory(working.str()));
    EXPECT_TRUE(fs::is_empty(working.str()));
}

} // namespace

TEST(CheckpointResumerTest, WithoutWorkOnlyTheCachedFileListIsResumed)
{
    struct Case {
        const char* name;
        std::optional<std::pair<uint64_t, uint64_t>> range;
        std::set<uint64_t> committedFiles;
        std::optional<std::set<uint64_t>> writtenFiles;
        uint64_t suspendFid;
        std::set<uint64_t> expected;
    };
    // In the third row the write area's {1, 2} wins over the committed {1}, and file 9 is added.
    // In the last row the range ends at 9 while the committed ID is 10, so there is no bucket left
    // to rebuild.
    const std::vector<Case> cases = {
        {"no range", std::nullopt, {1, 7}, std::nullopt, 9, {1, 7, 9}},
        {"suspended file listed already", std::nullopt, {1, 7}, std::nullopt, 7, {1, 7}},
        {"write area list taken first", std::nullopt, {1}, std::set<uint64_t>{1, 2}, 9, {1, 2, 9}},
        {"end below the committed id", std::pair<uint64_t, uint64_t>{3, 9}, {1}, std::nullopt, 4, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResumeRepository repo(Stream, 10, c.committedFiles);
        // An absent value means that no list is written to the write area, and the resume then
        // starts from the committed one.
        if (c.writtenFiles) {
            RepoCachedFiles(repo.repo.getDataWritePath()).save(*c.writtenFiles);
        }
        std::optional<CommitIdRange> range;
        if (c.range) {
            range.emplace(rangeOf(c.range->first, c.range->second));
        }
        const orvik::Path cachedFiles = underWrite(repo, RepoCachedFiles::FileName);
        EXPECT_EQ(pathsOf(resume(repo, range, c.suspendFid)), std::set<orvik::Path>{cachedFiles});
        EXPECT_EQ(RepoCachedFiles(repo.repo.getDataWritePath()).load(), c.expected);
        // With no bucket to rebuild, neither a new committed ID nor a sample index may appear, as
        // the cached file list is the sole item.
        EXPECT_FALSE(underWrite(repo, CommitBucketIdFile::FileName).exists());
        EXPECT_FALSE(getSamplePath(repo.repo.getDataWritePath()).exists());
        expectResumeCheckpointEmpty(repo);
    }
}

TEST(CheckpointResumerTest, RebuildsTheRangeFromTheServerCopyOverTheKilledStreamsAppends)
{
    ResumeRepository repo(Stream, 5, {1});
    // The killed stream appended other data to buckets 5 and 6 and never finished the group.
    appendBuckets(repo.control(), Stream, {{5, 90}, {6, 90}}, 1, false);
    // The chunk counts sit around the extent size of 32: exactly one extent, one chunk more, a
    // full bucket and a partly filled second extent.
    const std::vector<Bucket> server = {{5, 32}, {6, 33}, {7, 8192}, {8, 40}};
    repo.serverHolds(server);

    // The range starts below the committed id: the walk starts at it.
    const CommitSet items = resume(repo, rangeOf(2, 8), 3);
    const std::set<orvik::Path> paths = pathsOf(items);
    for (const char* name : {CommitBucketIdFile::FileName, RepoCachedFiles::FileName, "sample.index"}) {
        EXPECT_EQ(paths.count(underWrite(repo, name)), 1u) << name;
    }
    // Group 0 holds committed buckets: its info file was changed in place and is no item.
    EXPECT_EQ(paths.count(getBucketInfoPath(repo.repo.getPoolWritePath(), GroupID(Stream, 0))), 0u);
    expectResumeCheckpointEmpty(repo);

    commit(repo, items);
    // The stored ID is the next one to use, so a range ending at bucket 8 leaves 9.
    EXPECT_EQ(CommitBucketIdFile(repo.repo.getDataPath()).load()[Stream], 9u);
    EXPECT_EQ(RepoCachedFiles(repo.repo.getDataPath()).load(), (std::set<uint64_t>{1, 3}));
    // Buckets 2 to 4 are inside the requested range but already committed, so they keep their 50
    // chunks and their own sequence IDs.
    for (uint64_t b = 2; b < 5; ++b) {
        EXPECT_EQ(committedFingerprints(b, repo), fingerprintsOf({b, 50})) << b;
        EXPECT_EQ(committedSeqId(b, repo), 1000 + b);
    }
    ExtentRefRead refs(repo.repo.getPoolPath());
    EXPECT_EQ(refs.getBucketExtentSet(addrOf(4)), BukExtentSet());
    // 32 chunks fill extent 0, 33 reach into extent 1, a full bucket has all 256.
    const std::vector<uint32_t> extentCounts = {1, 2, 256, 2};
    for (size_t i = 0; i < server.size(); ++i) {
        const Bucket& bucket = server[i];
        SCOPED_TRACE(bucket.id);
        EXPECT_EQ(committedFingerprints(bucket.id, repo), fingerprintsOf(bucket));
        // Buckets rebuilt from the server copy carry sequence ID 0, while local ones have 1000
        // plus their ID. This tells the two sources apart.
        EXPECT_EQ(committedSeqId(bucket.id, repo), 0u);
        EXPECT_EQ(std::get<2>(BucketMetaRead(repo.io()).loadInfo(repo.repo.getPoolPath(), Stream, bucket.id)),
                  sampledOf(bucket));
        EXPECT_EQ(refs.getBucketExtentSet(addrOf(bucket.id)), extentsBelow(extentCounts[i]));
    }
}

TEST(CheckpointResumerTest, SamplesEveryRateThChunkAcrossBucketsAndGroups)
{
    ResumeRepository repo(Stream, 1022, {});
    // The expected samples below are worked out for a rate of 16, so another rate has to stop the
    // test here.
    ASSERT_EQ(SampleIndex(repo.repo.getDataPath(), SampleIndex::AGENT_MAX_HASH_NUM).refData().getSampleRate(), 16u);
    // Running chunk numbers 0-19, 20-49 and 50-82; the range crosses into group 1024.
    const std::vector<Bucket> server = {{1022, 20}, {1023, 30}, {1024, 33}};
    repo.serverHolds(server);
    const CommitSet items = resume(repo, rangeOf(1022, 1024), 1);

    std::set<std::pair<std::string, uint64_t>> expected;
    // The numbering runs on across buckets. Running chunk 32 is chunk 12 of bucket 1023, since 20
    // chunks come before it, and 64 is chunk 14 of bucket 1024, after 50. Restarting at each
    // bucket would pick chunk 0 every time.
    for (const auto& [bukId, chunk] : std::vector<std::pair<uint64_t, uint32_t>>{
             {1022, 0}, {1022, 16}, {1023, 12}, {1023, 28}, {1024, 14}, {1024, 30}}) {
        // A sample record holds just the leading SAMPLE_HASH_LENGTH bytes of a fingerprint, so the
        // expected value is cut to the same length.
        expected.emplace(fingerprintOf(bukId, chunk).substr(0, SAMPLE_HASH_LENGTH), addrOf(bukId));
    }
    // Read from the write area now, because the commit below moves the file out of it.
    const SampleIndex written(repo.repo.getDataWritePath(), SampleIndex::AGENT_MAX_HASH_NUM);
    std::set<std::pair<std::string, uint64_t>> sampled;
    for (uint32_t i = 0; i < written.refData().size(); ++i) {
        const SampleRecord& record = written.refData().records()[i];
        sampled.emplace(std::string(record.getHash(), SAMPLE_HASH_LENGTH), record.getAddrID());
    }
    // Comparing sets leaves the order of the records in the index open.
    EXPECT_EQ(sampled, expected);

    commit(repo, items);
    EXPECT_EQ(CommitBucketIdFile(repo.repo.getDataPath()).load()[Stream], 1025u);
    for (const Bucket& bucket : server) {
        EXPECT_EQ(committedFingerprints(bucket.id, repo), fingerprintsOf(bucket)) << bucket.id;
    }
    // Bucket 1021 shares group 0 with the rebuilt 1022 and 1023. Adding those must not disturb it.
    EXPECT_EQ(committedFingerprints(1021, repo), fingerprintsOf({1021, 50}));
}

TEST(CheckpointResumerTest, IntactLocalGroupsCommitTheirOwnFiles)
{
    ResumeRepository repo(Stream, 1020, {});
    // The killed stream's appends are whole in both groups; the server copy is never read.
    appendBuckets(repo.control(), Stream, bucketsFrom(1020, 1026, 40), 1);
    // The upper bound of bucketsFrom is exclusive and that of the range inclusive, so both cover
    // buckets 1020 to 1025, which lie in groups 0 and 1024.
    const CommitSet items = resume(repo, rangeOf(1020, 1025), 4);
    const std::set<orvik::Path> paths = pathsOf(items);
    const orvik::Path& write = repo.repo.getPoolWritePath();
    EXPECT_EQ(paths.count(getFingerprintPath(write, GroupSegID(GroupID(Stream, 0), 0))), 1u);
    EXPECT_EQ(paths.count(getBucketInfoPath(write, GroupID(Stream, 1024))), 1u);
    EXPECT_EQ(paths.count(getFingerprintPath(write, GroupSegID(GroupID(Stream, 1024), 0))), 1u);

    commit(repo, items);
    ExtentRefRead refs(repo.repo.getPoolPath());
    for (uint64_t b = 1020; b < 1026; ++b) {
        // The local appends were made with variant 1, so matching fingerprints prove that these
        // very bytes were committed.
        EXPECT_EQ(committedFingerprints(b, repo), fingerprintsOf({b, 40}, 1)) << b;
        EXPECT_EQ(committedSeqId(b, repo), 1000 + b);
        // 40 chunks at 32 to an extent reach into the second one, which gives extents 0 and 1.
        EXPECT_EQ(refs.getBucketExtentSet(addrOf(b)), extentsBelow(2));
    }
    EXPECT_EQ(CommitBucketIdFile(repo.repo.getDataPath()).load()[Stream], 1026u);
}

// A worker killed in a checkpoint had flushed its extent tables into the write pool next to its
// whole groups, and its sample index into the write area; those rebuilt for the range take their
// place.
TEST(CheckpointResumerTest, FilesAKilledCheckpointLeftGiveWayToTheRebuiltOnes)
{
    ResumeRepository repo(Stream, 1020, {});
    appendBuckets(repo.control(), Stream, bucketsFrom(1020, 1026, 40), 1);
    SampleIndex::create(repo.repo.getDataWritePath());
    ExtentRefWrite killed(repo.repo.getPoolPath(), repo.repo.getPoolWritePath(), false);
    killed.begin(Stream);
    // Bucket 1010 lies below the range and the other two inside it. Extent 7 is out of reach for a
    // bucket of 40 chunks, so a surviving bit would betray the old table.
    for (const uint64_t b : {uint64_t{1010}, uint64_t{1020}, uint64_t{1024}}) {
        killed.setExtent(Stream, ExtentAddress(Stream, b, 7).exportData());
    }
    killed.end(Stream);
    killed.flush(true);
    const orvik::Path stale = getRefTablePath(repo.repo.getPoolWritePath(), GroupID(Stream, 0));
    ASSERT_TRUE(stale.exists());

    const CommitSet items = resume(repo, rangeOf(1020, 1025), 4);
    // The rebuilt table has the same path as the stale one, so the path alone proves little; the
    // extents read after the commit show which content won.
    EXPECT_EQ(pathsOf(items).count(stale), 1u);
    commit(repo, items);
    ExtentRefRead refs(repo.repo.getPoolPath());
    // Had the killed worker's table been committed, bucket 1010 would show extent 7 here.
    EXPECT_EQ(refs.getBucketExtentSet(addrOf(1010)), BukExtentSet());
    for (uint64_t b = 1020; b < 1026; ++b) {
        EXPECT_EQ(refs.getBucketExtentSet(addrOf(b)), extentsBelow(2)) << b;
    }
    // Every 16th of the range's 240 chunks.
    EXPECT_EQ(SampleIndex(repo.repo.getDataPath(), SampleIndex::AGENT_MAX_HASH_NUM).refData().size(), 15u);
}

TEST(CheckpointResumerTest, LocalGroupMissingABucketEndsTheResume)
{
    ResumeRepository repo(Stream, 5, {});
    // The local group holds buckets 5 to 7 and is finished, unlike the one appended with false in
    // the rebuild test.
    appendBuckets(repo.control(), Stream, bucketsFrom(5, 8, 40));
    repo.serverHolds(bucketsFrom(5, 10, 40));
    // Bucket 8 is missing locally although the server has it. A group chosen for local reading is
    // not filled up from the server; the resume fails instead.
    expectError<orvik::exception::Exception>([&] { resume(repo, rangeOf(5, 9), 1); },
                                             "Cannot read meta for [5][8], is local read[1]");
    // The working directory must be emptied on the failing path as well.
    expectResumeCheckpointEmpty(repo);
}

namespace {

// Counts the syncs of the file system through a descriptor of `dir`; fails them with `error`.
struct SyncRecorder {
    static int inject(orvik::os::IoCall call, orvik::os::FileHandle fd, size_t&)
    {
        if (call != orvik::os::IoCall::Syncfs) {
            return 0;
        }
        // The link under /proc names the path behind the descriptor, so syncs made through other
        // directories are not counted.
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (fs::read_symlink(link).string() == dir) {
            ++syncs;
            // Zero lets the sync go ahead and is merely counted; another value makes the call fail
            // with that errno.
            return error;
        }
        return 0;
    }

    // The hook receives no context of its own, so the directory, the counter and the error to
    // inject are shared through statics and must be set before the hook is installed.
    static inline std::string dir;
    static inline int syncs = 0;
    static inline int error = 0;
};

} // namespace

// Nothing is synced file by file: one sync of the write area's file system ends the resume, and
// a failed one fails it.
TEST(CheckpointResumerTest, OneSyncOfTheWriteAreaEndsTheResume)
{
    for (const int error : {0, EIO}) {
        SCOPED_TRACE(error);
        ResumeRepository repo(Stream, 5, {});
        repo.serverHolds(bucketsFrom(5, 8, 40));
        // The links in /proc hold resolved paths. Without canonical, a symlink in the temporary
        // path would make the comparison fail and the count stay 0.
        SyncRecorder::dir = fs::canonical(repo.repo.getDataWritePath().str()).string();
        SyncRecorder::syncs = 0;
        SyncRecorder::error = error;
        const orvik::os::IoFaultHook previous = orvik::os::setIoFaultHook(&SyncRecorder::inject);
        if (error == 0) {
            EXPECT_FALSE(resume(repo, rangeOf(5, 7), 1).empty());
        } else {
            expectError<orvik::exception::Exception>([&] { resume(repo, rangeOf(5, 7), 1); },
                                                     "errno=[5/Input/output error]");
        }
        // The hook is process-wide, so the previous one is put back before the next round builds
        // its repository.
        orvik::os::setIoFaultHook(previous);
        // One sync is expected in both rounds: a failed sync is reported at once and not tried
        // again.
        EXPECT_EQ(SyncRecorder::syncs, 1);
    }
}
