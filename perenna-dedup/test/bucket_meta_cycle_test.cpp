// One backup cycle through the chunk storage: committed meta of group 4096, new buckets appended
// across into group 5120, a rollback of an interrupted commit, the rerun and its commit, reference
// counts, reloads by bucket and by chunk address, and the commit bucket ids.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvik/scoped_resource/scoped_fd.h"
#include "support/bucket_meta_test_support.h"
#include "support/local_io.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/fingerprint_read.h"

using namespace meta_test;

namespace {

constexpr uint8_t Stream = 3;
// First bucket ID not yet committed. Groups span 1024 buckets, so 5000 falls inside group 4096 and
// the append has to continue a partly filled group.
constexpr uint64_t Committed = 5000;
// Exclusive end: the last bucket written is 5130, the eleventh of group 5120.
constexpr uint64_t End = 5131;

// Reads the fixed-length header from the start of the file anew on every call, so two calls around
// a change can be compared.
MetaHeader headerOf(const orvik::Path& infPath)
{
    const orvik::ScopedFd fd(infPath, O_RDONLY);
    char buf[IndexHeader::LENGTH];
    fd.securePread(buf, sizeof(buf), 0);
    return {buf, infPath, OpenAction::Read};
}

std::string stored(const BucketIndexRead::FingerprintInfo& info)
{
    // The count is widened to size_t before the multiplication, and the bytes are copied into the
    // string, so the result does not depend on the loaded buffer.
    return {std::get<0>(info).get(), size_t{std::get<1>(info)} * CHUNK_HASH_LENGTH};
}

// Expected sample list of a bucket: the chunk indexes that isSampled picks, in ascending order, as
// the reader must return them.
std::vector<uint16_t> sampledOf(uint64_t b)
{
    std::vector<uint16_t> sampled;
    for (uint32_t i = 0; i < chunkNumOf(b); ++i) {
        if (isSampled(i)) {
            sampled.push_back(static_cast<uint16_t>(i));
        }
    }
    return sampled;
}

} // namespace

TEST(BucketMetaCycleTest, AppendRollbackCommitCountAndReload)
{
    IndexPool repo;
    const GroupID group4096(Stream, 4096);
    const GroupID group5120(Stream, 5120);

    // The committed state: buckets 4096..4999, referenced once each.
    {
        PoolControl pc = repo.control(Stream, 4096);
        BucketMetaAppend meta(Stream, {});
        repo.appendBuckets(pc, meta, 4096, Committed);
        repo.commitMeta(meta.flush());
        repo.referenceBuckets(Stream, 4096, Committed);
        repo.clearWriteArea();
    }
    // This control stays at bucket 5000 through the failed run and the rerun, and moves on only at
    // the commit near the end.
    PoolControl pc = repo.control(Stream, Committed);
    CommitBucketIdFile(repo.dir.path()).save(pc.getCommitIDArr());
    // Taken before anything is appended; the checks after the append and after the rollback
    // compare with these checksums.
    const MetaHeader committed = headerOf(getBucketInfoPath(repo.pool, group4096));
    const auto inUse = BucketMetaRead::getInUseFingerprintGroupSegID(repo.pool, Stream, Committed, localIo());

    // A first run whose commit never happens.
    {
        std::vector<std::string> uploaded;
        BucketMetaAppend meta(Stream, [&](const orvik::Path& path) { uploaded.push_back(path.str()); });
        repo.appendBuckets(pc, meta, Committed, End);
        // The four sets separate changed from new files, for bucket info and for fingerprints.
        // Group 4096 already had committed buckets and counts as changed, while group 5120 is new.
        const auto [infMod, infNew, fgpMod, fgpNew] = meta.flush();
        EXPECT_EQ(infMod, GroupIDSet{group4096});
        EXPECT_EQ(infNew, GroupIDSet{group5120});
        ASSERT_TRUE(inUse.first);
        EXPECT_EQ(fgpMod, GroupSegIDSet{inUse.second}) << "the committed segment is continued in a copy";
        EXPECT_TRUE(fgpNew.contains(GroupSegID(group5120, 0)));
        EXPECT_TRUE(std::find(uploaded.begin(), uploaded.end(), getBucketInfoPath(repo.pool, group4096).str()) !=
                    uploaded.end())
            << "group 4096 is handed on when group 5120 opens";

        // The changed info file is read from the pool although nothing is committed, which is why
        // an interrupted run needs a rollback. Its header keeps the committed checksums as the
        // previous ones.
        const MetaHeader appended = headerOf(getBucketInfoPath(repo.pool, group4096));
        EXPECT_EQ(appended.getInfoLastHeaderCrc(), committed.getInfoHeaderCrc());
        EXPECT_EQ(appended.getFingerprintLastHeaderCrc(), committed.getFingerprintHeaderCrc());
        EXPECT_NE(appended.getInfoHeaderCrc(), committed.getInfoHeaderCrc());
        // A new group is still in the write area and has no predecessor, so its previous checksums
        // are zero.
        const MetaHeader fresh = headerOf(getBucketInfoPath(repo.write, group5120));
        EXPECT_EQ(fresh.getInfoLastHeaderCrc(), 0u);
        EXPECT_EQ(fresh.getFingerprintLastHeaderCrc(), 0u);

        BucketIndexRead reader;
        for (uint64_t b = Committed; b < End; ++b) {
            // Loading through the control finds the appended buckets before their commit, on both
            // sides of the group boundary at 5120.
            const auto info = reader.load(pc, Stream, b, false);
            ASSERT_EQ(stored(info), fingerprintsOf(b, chunkNumOf(b))) << b;
            EXPECT_EQ(std::get<3>(info), sampledOf(b)) << b;
        }
    }
    rollbackBucketMeta(repo.pool, Stream, Committed);
    const MetaHeader rolledBack = headerOf(getBucketInfoPath(repo.pool, group4096));
    EXPECT_EQ(rolledBack.getInfoHeaderCrc(), committed.getInfoHeaderCrc());
    EXPECT_EQ(rolledBack.getFingerprintHeaderCrc(), committed.getFingerprintHeaderCrc());
    BucketMeta::CheckBucketMetaCrc(getBucketInfoPath(repo.pool, group4096));
    // Rollback restores the pool; the files of the new group are dropped here, so the rerun starts
    // from the same state as the first run.
    repo.clearWriteArea();

    // The rerun, committed this time.
    {
        BucketMetaAppend meta(Stream, {});
        repo.appendBuckets(pc, meta, Committed, End);
        repo.commitMeta(meta.flush());
    }
    repo.referenceBuckets(Stream, Committed, End);
    {
        // 256 more sessions reference the first extent of bucket 5000: its counter needs two bytes.
        ExtentRefWrite refs(repo.pool, repo.write, false);
        // Together with the single reference from referenceBuckets this makes 257, beyond the 255
        // one byte can hold. Each session maps 32 chunks, exactly one extent.
        for (int i = 0; i < 256; ++i) {
            refs.begin(Stream);
            refs.setChunkMap(Stream, ChunkMapRead(0, ChunkAddress(Stream, Committed, 0), 32, 0, false));
            refs.end(Stream);
        }
        const ExtentRefTempFile written = refs.flush(true);
        EXPECT_EQ(written.exportRef(), (std::set<GroupID>{group4096}));
        EXPECT_EQ(written.getCommitFile(repo.write), std::list<orvik::Path>{getRefTablePath(repo.write, group4096)});
        // The new table lies in the write area until these moves; the counts below are read from
        // the pool and would miss it otherwise.
        FileMovedList moves;
        written.getFileMoved(repo.pool, repo.write, moves);
        for (const FileMoved& move : moves) {
            moveFile(move, false);
        }
    }
    // The commit ID advances only after metadata and references are in the pool.
    pc.commit(Stream, End);
    CommitBucketIdFile(repo.dir.path()).save(pc.getCommitIDArr());

    ExtentRefRead counts(repo.pool);
    EXPECT_EQ(counts.getCount(ExtentAddress(Stream, Committed, 0).exportData()), 257u);
    // Extent 1 starts at chunk 32, so it is referenced only if the bucket has more than 32 chunks.
    // The 256 extra sessions must not have touched it.
    EXPECT_EQ(counts.getCount(ExtentAddress(Stream, Committed, 1).exportData()), chunkNumOf(Committed) > 32 ? 1u : 0u);
    EXPECT_EQ(counts.getCount(ExtentAddress(Stream, Committed - 1, 0).exportData()), 1u);
    EXPECT_EQ(counts.getCount(ExtentAddress(Stream, End, 0).exportData()), 0u);
    EXPECT_EQ(counts.getCount(ExtentAddress(Stream, 5130, 0).exportData()), 1u);
    // One-byte counters for 1024 buckets of 256 extents fill 64 x 4096 bytes; the widened segment
    // adds another 4096, hence the factor 65.
    EXPECT_EQ(fs::file_size(getRefTablePath(repo.pool, group4096).str()), 4096u + 4096u * 65)
        << "one segment widened to two bytes";

    // One reader serves all buckets, old and new, so the loop also checks that it switches
    // correctly between segments and groups.
    BucketIndexRead reader;
    FingerprintRead byAddress(repo.pool);
    for (uint64_t b = 4096; b < End; ++b) {
        const auto info = reader.load(repo.pool, Stream, b, false);
        ASSERT_EQ(stored(info), fingerprintsOf(b, chunkNumOf(b))) << b;
        EXPECT_EQ(std::get<3>(info), sampledOf(b)) << b;
        // The last chunk is the one most exposed to an off-by-one in the address lookup. The
        // subtraction needs at least one chunk per bucket.
        const auto last = static_cast<uint16_t>(chunkNumOf(b) - 1);
        EXPECT_EQ(std::memcmp(byAddress.getFingerprintData(ChunkAddress(Stream, b, last)),
                              fingerprintOf(b, last).data(), CHUNK_HASH_LENGTH),
                  0)
            << b;
    }
    EXPECT_THROW(reader.load(repo.pool, Stream, End, false), std::exception) << "nothing stored there";
    EXPECT_EQ(CommitBucketIdFile(repo.dir.path()).load(), pc.getCommitIDArr());
}
