/*
 * Exercises two repairs of bucket metadata: zeroing fingerprints that are already committed, and
 * rebuilding a group's metadata from its bucket files. The tests fill an IndexPool through the
 * ordinary writers, run the repair and read successful results back with BucketMetaRead. Metadata
 * has to be flushed and committed before an erase, because the erase works on the files in the
 * pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "recover/recover_dummy_bucket_meta.h"
#include "support/bucket_meta_test_support.h"
#include "support/bucket_test_support.h"
#include "support/local_io.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/engine_exception.h"

using namespace meta_test;
using palisor::testing::expectError;
namespace ex = orvik::exception;

namespace {

constexpr uint8_t Stream = 3;

// An empty run also passes as all zero, so a caller that expects fingerprints has to check the
// count in second as well.
bool allZero(const BucketMetaRead::Fingerprints& run)
{
    const char* bytes = run.first.get();
    return std::all_of(bytes, bytes + size_t{run.second} * CHUNK_HASH_LENGTH, [](char b) { return b == 0; });
}

} // namespace

// Group 5120 committed with a small first bucket and 16 full ones, so that bucket 5136's run
// crosses from segment 0 into segment 1.
TEST(BucketMetaFixTest, ErasesCommittedFingerprintsInPlaceAcrossSegments)
{
    IndexPool repo;
    const PoolControl pc = repo.control(Stream, 5120);
    BucketMetaAppend meta(Stream, {});
    // These 100 fingerprints of 32 bytes shift the later runs by 3200 bytes. Buckets 5121 to 5135
    // add 15 * 262144 bytes, so the run of 5136 starts at 3935360 and ends 3200 bytes past the
    // 4194304-byte segment limit.
    const std::string small = fingerprintsOf(5120, 100);
    meta.append(pc, 5120, 0x0B, 1, 11, 100, small.data(), {3, 67});
    const std::string full = fingerprintsOf(1, 8192);
    for (uint64_t b = 5121; b <= 5136; ++b) {
        meta.append(pc, b, 0x0B, 1, 11, 8192, full.data(), {});
    }
    repo.commitMeta(meta.flush());
    repo.clearWriteArea();

    BucketMetaFix fix;
    fix.eraseFingerprint(repo.pool, Stream, 5136, 99, 0x01, 7);
    fix.eraseFingerprint(repo.pool, Stream, 5120, 98, 0x01, 7);
    fix.flush();

    EXPECT_NO_THROW(BucketMeta::CheckBucketMetaCrc(getBucketInfoPath(repo.pool, GroupID(Stream, 5120))));
    BucketMetaRead reader(localIo());
    for (const uint64_t erased : {5120, 5136}) {
        const auto run = reader.loadFingerprint(repo.pool, Stream, erased);
        EXPECT_TRUE(allZero(run)) << erased;
    }
    EXPECT_EQ(reader.loadFingerprint(repo.pool, Stream, 5136).second, 8192);
    EXPECT_EQ(reader.loadSeqID(repo.pool, Stream, 5136), 99U);
    EXPECT_EQ(std::get<0>(reader.loadInfo(repo.pool, Stream, 5120)), 0x01U);
    // Bucket 5135 ends where the erased run of 5136 begins, so an erase that starts too early
    // would damage it.
    const auto untouched = reader.loadFingerprint(repo.pool, Stream, 5135);
    EXPECT_EQ(std::string(untouched.first.get(), full.size()), full);
    // No write area copy: the repair happens in the pool itself.
    EXPECT_TRUE(fs::is_empty(repo.write.str()));
}

TEST(BucketMetaFixTest, ErasingAnEmptySlotFails)
{
    IndexPool repo;
    BucketMetaAppend meta(Stream, {});
    repo.appendBuckets(repo.control(Stream, 5120), meta, 5120, 5122);
    repo.commitMeta(meta.flush());
    BucketMetaFix fix;
    // The end bound of appendBuckets is exclusive, so slots 0 and 1 are filled and slot 5 has no
    // run to erase.
    EXPECT_THROW(fix.eraseFingerprint(repo.pool, Stream, 5125, 1, 0, 0), ex::DedupEngine::DedupException);
}

TEST(RecoverDummyBucketMetaTest, RebuildsPlaceholderMetaFromBucketFiles)
{
    IndexPool repo;
    for (const uint64_t id : {5120, 5121}) {
        BucketFileWrite writer(Stream, id, bucket_test::CompressCrc, std::nullopt,
                               std::make_unique<FileBucketWriter>(repo.pool, Stream, id, std::nullopt));
        // The parity term gives 5120 ten chunks and 5121 eleven, so the count read later shows
        // which bucket file it came from.
        for (uint32_t i = 0; i < 10 + id % 2; ++i) {
            writer.writeBuf(CompressType::None, bucket_test::chunkOf(bucket_test::plainChunk(i)));
        }
        writer.flush();
    }
    const orvik::Path indexPool = orvik::Path(repo.dir.path()).join("Index");
    fs::create_directories(indexPool.str());
    const GroupSegIDSet segments =
        recoverDummyBucketMeta(localIo(), repo.pool, indexPool, GroupID(Stream, 5120), {5120, 5121});
    EXPECT_EQ(segments, (GroupSegIDSet{GroupSegID(GroupID(Stream, 5120), 0)}));
    BucketMetaRead reader(localIo());
    const auto run = reader.loadFingerprint(indexPool, Stream, 5121);
    EXPECT_EQ(run.second, 11);
    EXPECT_TRUE(allZero(run));

    // An empty id list flushes no group, so the flushed id stays 0 and differs from the target
    // 6144.
    expectError<ex::DedupEngine::DedupException>(
        [&] { recoverDummyBucketMeta(localIo(), repo.pool, indexPool, GroupID(Stream, 6144), {}); },
        "Impossible that flushed group id [0] and target group id [" + GroupID(Stream, 6144).getRelPath().str() +
            "] is different");
}
