#include "zelmdedup-engine/deduplication/cache_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "support/sampled_stream.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;

using namespace dedup_test;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint8_t Stream = 3;
constexpr uint32_t MinRecords = 737280;
constexpr uint32_t MinHash = 1048576;

// Four committed buckets of 1000 chunks; bucket 2 repeats chunk 0 of bucket 0 at its chunk 5.
class CacheIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        prints = randomFingerprints(4000, 11);
        prints[2005] = prints[0];
        stored = repo.writeStream(Stream, 0, prints, 1000);
        pc = repo.control(Stream, 4);
    }

    std::pair<HitType, ChunkAddress> lookup(CacheIndex& index, size_t chunk)
    {
        const auto [type, addr, slot] = index.lookup(prints[chunk].data());
        return {type, addr};
    }

    SampledRepository repo;
    std::vector<FingerprintBytes> prints;
    std::vector<StoredChunk> stored;
    std::shared_ptr<PoolControl> pc;
};

CacheInfo info(uint64_t bucket, CacheType type = CacheType::SampleIndex)
{
    return {ChunkAddress::makeAddrID(Stream, bucket), type};
}

} // namespace

TEST_F(CacheIndexTest, LoadLookupAndNextChunk)
{
    CacheIndex index(MinRecords, MinHash);
    EXPECT_EQ(lookup(index, 10).first, HitType::NotFound);
    EXPECT_EQ(index.load(*pc, {info(0), info(0)}, {info(0, CacheType::SampleIndexNB)}), std::make_pair(1U, 0U));
    EXPECT_EQ(index.load(*pc, {info(0)}, {}), std::make_pair(0U, 0U)) << "already cached: nothing read";
    for (size_t c : {0, 10, 999}) {
        EXPECT_EQ(lookup(index, c), std::make_pair(HitType::BucketIndex, stored[c].address));
    }
    const auto [type, addr, slot] = index.lookup(prints[10].data());
    EXPECT_EQ(index.getSlotAddrID(slot), ChunkAddress::makeAddrID(Stream, 0));
    EXPECT_EQ(index.isNext(slot, ChunkAddress::makeAddrID(Stream, 0), prints[11].data()),
              std::make_tuple(true, stored[11].address));
    EXPECT_FALSE(std::get<0>(index.isNext(slot, ChunkAddress::makeAddrID(Stream, 0), prints[12].data())));
    EXPECT_FALSE(std::get<0>(index.isNext(slot, ChunkAddress::makeAddrID(Stream, 1), prints[11].data())));
    EXPECT_FALSE(index.isBucketTail(slot, 64));
    EXPECT_TRUE(index.isBucketTail(slot + 926, 64));

    // A fingerprint held by two buckets is found in the one loaded first.
    index.load(*pc, {info(2)}, {});
    EXPECT_EQ(lookup(index, 2005), std::make_pair(HitType::BucketIndex, stored[0].address));
}

TEST_F(CacheIndexTest, MissingNeighboursAndBadLists)
{
    CacheIndex index(MinRecords, MinHash);
    EXPECT_EQ(index.load(*pc, {}, {info(9, CacheType::LastHit)}), std::make_pair(0U, 0U));
    expectError<dedup::DataNotExist>([&] { index.load(*pc, {info(9)}, {}); }, "");
    expectError<orvik::exception::InvalidArgument>([&] { index.load(*pc, {}, {}); }, "invalid address list[0]");
    std::list<CacheInfo> many;
    for (uint64_t b = 0; b < 31; ++b) {
        many.push_back(info(b % 4));
    }
    expectError<orvik::exception::InvalidArgument>([&] { index.load(*pc, std::move(many), {}); },
                                                   "invalid address list[31]");
    for (const auto& [records, hash] :
         {std::pair{MinRecords - 1, MinHash}, std::pair{MinRecords, MinHash - 1}, std::pair{MinHash, MinHash}}) {
        expectError<dedup::DedupException>([&] { CacheIndex bad(records, hash); },
                                           "invalid max record and hash number[" + std::to_string(records) + "][" +
                                               std::to_string(hash) + "]");
    }
}

// With a budget of 737280 fingerprints, loading more evicts the eldest buckets; their fingerprints
// are no longer found, and freed positions are reused in the order they were freed.
TEST_F(CacheIndexTest, BudgetEvictsEldestBuckets)
{
    SampledRepository big;
    const auto bigPrints = randomFingerprints(92 * BUCKET_MAX_CHUNK_NUM, 12);
    const auto bigStored = big.writeStream(Stream, 0, bigPrints, BUCKET_MAX_CHUNK_NUM);
    const auto bigPc = big.control(Stream, 92);
    CacheIndex index(MinRecords, MinHash);
    for (uint64_t b = 0; b < 90; b += 30) {
        std::list<CacheInfo> list;
        for (uint64_t k = b; k < b + 30; ++k) {
            list.push_back(info(k));
        }
        EXPECT_EQ(index.load(*bigPc, std::move(list), {}), std::make_pair(30U, 0U));
    }
    // Bucket 0 becomes the newest; 1 and 2 are the eldest now.
    index.load(*bigPc, {info(0)}, {});
    EXPECT_EQ(index.load(*bigPc, {info(90), info(91)}, {}), std::make_pair(2U, 2U));
    const auto found = [&](uint64_t bucket) {
        const size_t c = bucket * BUCKET_MAX_CHUNK_NUM + 17;
        const auto [type, addr, slot] = index.lookup(bigPrints[c].data());
        return type == HitType::BucketIndex && addr == bigStored[c].address;
    };
    EXPECT_TRUE(found(0));
    EXPECT_FALSE(found(1));
    EXPECT_FALSE(found(2));
    EXPECT_TRUE(found(3));
    EXPECT_TRUE(found(91));
    // Bucket 90 took the position bucket 1 left, 91 that of bucket 2.
    const auto [t90, a90, slot90] = index.lookup(bigPrints[90 * BUCKET_MAX_CHUNK_NUM].data());
    const auto [t91, a91, slot91] = index.lookup(bigPrints[91 * BUCKET_MAX_CHUNK_NUM].data());
    EXPECT_EQ(slot90 >> 16, 1U);
    EXPECT_EQ(slot91 >> 16, 2U);
}

// The profiling switch counts only when root owns the flag file.
TEST(CacheIndexProfileTest, FlagFileMustBelongToRoot)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [] {
        const auto profiling = [] {
            CacheIndex index(MinRecords, MinHash);
            return index.data().isProfiling();
        };
        if (profiling()) {
            _exit(10);
        }
        ::mkdir("/tmp/kswflags", 0755);
        palisor::testing::writeFile(CacheData::PROFILE_FLAG_PATH, "");
        if (::chown(CacheData::PROFILE_FLAG_PATH, palisor::testing::kUnprivilegedId,
                    palisor::testing::kUnprivilegedId) != 0 ||
            profiling()) {
            _exit(11);
        }
        if (::chown(CacheData::PROFILE_FLAG_PATH, 0, 0) != 0 || !profiling()) {
            _exit(12);
        }
        ::unlink(CacheData::PROFILE_FLAG_PATH);
        if (::symlink("/etc/hostname", CacheData::PROFILE_FLAG_PATH) != 0 ||
            ::lchown(CacheData::PROFILE_FLAG_PATH, palisor::testing::kUnprivilegedId, 0) != 0 || profiling()) {
            _exit(13);
        }
    });
}
