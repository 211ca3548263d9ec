/*
 * Checks duplicate lookup end to end and the vote counting behind it. The lookup tests build
 * batches with batchOf, pass them to Deduplication::dedup together with a read handle and a sample
 * rate from a SampleIndex over the repository's data directory, and then read the verdict that
 * dedup left in each chunk. One lookup object serves every batch of a test, as it would in a
 * running backup. Where data is stored first, the addresses handed out at that time are the
 * reference for the ones found later. The last test skips the repository and feeds hand-made vote
 * maps to the selection functions.
 */
#include "zelmdedup-engine/deduplication/deduplication.h"

#include <gtest/gtest.h>

#include <map>

#include "palisor/testing/expect_error.h"
#include "support/sampled_stream.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;

using namespace dedup_test;
namespace dedup = orvik::exception::DedupEngine;

namespace {

constexpr uint8_t StreamA = 1;
constexpr uint8_t StreamB = 2;
constexpr size_t Batch = 2048;

// firstOffset counts chunks, not bytes: with firstOffset 2048 the third chunk starts at 2050 *
// FIXED_CHUNK_LENGTH. The batch is shorter than count when prints runs out, so the last batch of a
// loop needs no special case.
std::vector<ChunkInfo> batchOf(const std::vector<FingerprintBytes>& prints, size_t from, size_t count,
                               uint64_t firstOffset)
{
    std::vector<ChunkInfo> batch;
    batch.reserve(count);
    for (size_t i = 0; i < count && from + i < prints.size(); ++i) {
        Chunk empty;
        ChunkInfo& chunk = batch.emplace_back((firstOffset + i) * FIXED_CHUNK_LENGTH, empty);
        chunk.setFingerprintData(reinterpret_cast<const uint8_t*>(prints[from + i].data()));
    }
    return batch;
}

std::array<char, CHUNK_HASH_LENGTH> fingerprintOf(const ChunkInfo& chunk)
{
    std::array<char, CHUNK_HASH_LENGTH> bytes;
    std::memcpy(bytes.data(), chunk.getFingerprint().data(), bytes.size());
    return bytes;
}

} // namespace

// Stream A stores 50 full buckets; stream B replays them with repeats of its own new chunks mixed
// in: the replay must come back as duplicates with A's addresses, the repeats through B's table.
TEST(DeduplicationTest, SecondBackupFindsTheFirstOnesAddresses)
{
    SampledRepository repo;
    const auto printsA = randomFingerprints(50 * BUCKET_MAX_CHUNK_NUM, 1);
    const std::vector<StoredChunk> storedA = repo.writeStream(StreamA, 0, printsA, BUCKET_MAX_CHUNK_NUM);
    // Buckets and positions both count from 0, so 50 full buckets end at bucket 49, position
    // BUCKET_MAX_CHUNK_NUM - 1.
    ASSERT_EQ(storedA.back().address, ChunkAddress(StreamA, 49, BUCKET_MAX_CHUNK_NUM - 1));

    // B: A's chunks in order, with a run of B's own new chunks after every 10000, repeated once later.
    const auto ownB = randomFingerprints(400, 2);
    std::vector<FingerprintBytes> printsB;
    // Tells the checking loop which positions of B are not A's; a position without an entry holds
    // the next chunk of A.
    std::map<size_t, size_t> ownAt; // position in B -> index into ownB
    for (size_t i = 0; i < printsA.size(); ++i) {
        printsB.push_back(printsA[i]);
        if (i % 10000 == 9999) {
            // Runs start 20 apart but are 40 long, so each shares half with the one before: i =
            // 9999 inserts 0 to 39, i = 19999 inserts 20 to 59, and 20 to 39 are the repeats. The
            // twentieth run starts at 380 and wraps round to 0 to 19.
            const size_t run = (i / 10000) % 20 * 20;
            for (size_t k = 0; k < 40; ++k) {
                // The size before the push is the position the chunk is about to take, so this
                // must come first.
                ownAt[printsB.size()] = (run + k) % ownB.size();
                printsB.push_back(ownB[(run + k) % ownB.size()]);
            }
        }
    }

    SampleIndex sampleIndex(repo.data, SampledRepository::MAX_HASH_NUM);
    const SampleIndexRead read = sampleIndex.getRead();
    Deduplication lookup(repo.control(StreamA, 50));
    ChunkAddressDispatcher dispatcherB(StreamB, 0);
    std::map<size_t, ChunkAddress> firstOwnAddress; // index into ownB -> its address in B
    size_t foundA = 0;
    size_t wrongA = 0;
    size_t repeatsFound = 0;
    size_t repeatsExpected = 0;
    size_t indexA = 0;
    for (size_t from = 0; from < printsB.size(); from += Batch) {
        auto batch = batchOf(printsB, from, Batch, from);
        lookup.dedup(batch, read, sampleIndex.refData().getSampleRate());
        for (size_t i = 0; i < batch.size(); ++i) {
            ChunkInfo& chunk = batch[i];
            const auto own = ownAt.find(from + i);
            if (own == ownAt.end()) {
                // Advances for found and missed chunks alike; otherwise one miss would shift every
                // later comparison.
                const StoredChunk& expected = storedA[indexA++];
                if (chunk.getChunkType() == ChunkType::Dup) {
                    ++foundA;
                    // A miss only lowers the hit rate, but a duplicate with a wrong address would
                    // restore other data, so those are counted apart and must be zero.
                    wrongA += chunk.getChunkAddress() == expected.address ? 0 : 1;
                }
                continue;
            }
            // Holds for repeats too: the lookup knows only what A stored, and B's earlier chunks
            // are found through dispatcherB below.
            ASSERT_EQ(chunk.getChunkType(), ChunkType::New) << "B's own chunks are not in the repository";
            const auto [dup, addr] = dispatcherB.isDup(fingerprintOf(chunk));
            const auto first = firstOwnAddress.find(own->second);
            if (first != firstOwnAddress.end()) {
                ++repeatsExpected;
                repeatsFound += dup && addr == first->second ? 1 : 0;
                continue;
            }
            EXPECT_FALSE(dup);
            // The room check has to precede the write, which needs a free place in the current
            // bucket.
            if (dispatcherB.isCurrentBucketFull()) {
                dispatcherB.initNewBucket();
            }
            firstOwnAddress.emplace(own->second, dispatcherB.write(fingerprintOf(chunk).data()));
        }
    }
    // Proves that each of A's chunks was compared, so the rates below cover the whole stream.
    ASSERT_EQ(indexA, storedA.size());
    // Up to one percent of A may be missed, since sampling need not find everything; the integer
    // form avoids rounding.
    EXPECT_GE(foundA * 100, storedA.size() * 99) << foundA << " of " << storedA.size();
    EXPECT_EQ(wrongA, 0U);
    EXPECT_GT(repeatsExpected, 0U);
    EXPECT_EQ(repeatsFound, repeatsExpected);
}

// Duplicates in random order are found through votes alone, each bucket loaded at most once.
TEST(DeduplicationTest, ShuffledDuplicatesAndNewChunks)
{
    SampledRepository repo;
    const auto printsA = randomFingerprints(8 * 2048, 3);
    const auto storedA = repo.writeStream(StreamA, 0, printsA, 2048);
    std::map<std::string, ChunkAddress> where;
    for (const StoredChunk& chunk : storedA) {
        where.emplace(std::string(chunk.fingerprint.data(), chunk.fingerprint.size()), chunk.address);
    }
    // Each batch: one stored bucket's chunks reversed, then as many never stored ones.
    const auto fresh = randomFingerprints(8 * 2048, 4);
    SampleIndex sampleIndex(repo.data, SampledRepository::MAX_HASH_NUM);
    Deduplication lookup(repo.control(StreamA, 8));
    size_t dups = 0;
    for (size_t b = 0; b < 8; ++b) {
        // Counting from the back, b = 0 takes reverse positions 14336 to 16383, which are prints
        // 2047 down to 0: bucket 0 reversed.
        std::vector<FingerprintBytes> prints(printsA.rbegin() + static_cast<long>((7 - b) * 2048),
                                             printsA.rbegin() + static_cast<long>((8 - b) * 2048));
        prints.insert(prints.end(), fresh.begin() + static_cast<long>(b * 2048),
                      fresh.begin() + static_cast<long>((b + 1) * 2048));
        auto batch = batchOf(prints, 0, prints.size(), b * prints.size());
        lookup.dedup(batch, sampleIndex.getRead(), sampleIndex.refData().getSampleRate());
        for (size_t i = 0; i < batch.size(); ++i) {
            const ChunkInfo& chunk = batch[i];
            const auto stored = where.find(std::string(prints[i].data(), prints[i].size()));
            if (stored == where.end()) {
                EXPECT_EQ(chunk.getChunkType(), ChunkType::New);
            } else if (chunk.getChunkType() == ChunkType::Dup) {
                EXPECT_EQ(chunk.getChunkAddress(), stored->second);
                ++dups;
            }
        }
    }
    // Of 16384 stored chunks at least 16221 must be found, which leaves room for 163 misses.
    EXPECT_GE(dups * 100, printsA.size() * 99);
}

TEST(DeduplicationTest, ZeroChunksEmptyBatchesAndBadTypes)
{
    SampledRepository repo;
    SampleIndex sampleIndex(repo.data, SampledRepository::MAX_HASH_NUM);
    Deduplication lookup(repo.control(StreamA, 0));
    std::vector<ChunkInfo> none;
    // An empty batch must simply return; the check is that nothing is thrown.
    lookup.dedup(none, sampleIndex.getRead(), 16);

    std::vector<ChunkInfo> zero;
    Chunk empty;
    // The all-zero fingerprint goes through the lookup like another and must stay New here, where
    // nothing is stored.
    zero.emplace_back(0, empty).setFingerprintData(Fingerprint::ZeroFingerprintData.data());
    lookup.dedup(zero, sampleIndex.getRead(), 16);
    EXPECT_EQ(zero[0].getChunkType(), ChunkType::New);

    std::vector<ChunkInfo> hole;
    hole.emplace_back(0, ChunkType::Hole);
    // The expected text contains the numeric value of the type, so renumbering ChunkType means
    // changing it here.
    expectError<dedup::DedupException>([&] { lookup.dedup(hole, sampleIndex.getRead(), 16); }, "Invalid ChunkType[6]");
}

// A damaged sample pointing at a bucket that does not exist costs a load, not the backup.
TEST(DeduplicationTest, VoteForAMissingBucketIsSkipped)
{
    SampledRepository repo;
    const auto prints = randomFingerprints(64, 5);
    {
        SampleIndex index(repo.data, SampledRepository::MAX_HASH_NUM);
        for (size_t i = 0; i < prints.size(); ++i) {
            // Every sample names bucket 77, which this test never writes; only the position
            // differs, from 0 to 63.
            index.add(prints[i].data(), ChunkAddress(StreamA, 77, static_cast<uint16_t>(i)));
        }
        index.refData().flush({}, repo.write);
        // The flush writes the sample file into the write area, while the index opened below reads
        // the data directory, so the file has to be moved first.
        fs::rename(getSamplePath(repo.write).str(), getSamplePath(repo.data).str());
    }
    SampleIndex sampleIndex(repo.data, SampledRepository::MAX_HASH_NUM);
    Deduplication lookup(repo.control(StreamA, 100));
    auto batch = batchOf(prints, 0, prints.size(), 0);
    lookup.dedup(batch, sampleIndex.getRead(), 16);
    for (const ChunkInfo& chunk : batch) {
        EXPECT_EQ(chunk.getChunkType(), ChunkType::New);
    }
}

TEST(PopularSelectTest, MergesNeighboursUntilOneLeads)
{
    struct Case {
        // Maps an address id to a pair: the second number is the vote count that decides, the
        // first is handed back with the winner.
        CandidateMap votes;
        std::pair<uint64_t, uint32_t> winner;
    };
    const std::vector<Case> cases = {
        {{{100, {5, 3}}, {101, {9, 3}}, {200, {1, 3}}}, {100, 5}},
        {{{100, {1, 2}}, {102, {2, 2}}, {104, {3, 2}}}, {100, 1}},
        {{{100, {7, 2}}, {101, {1, 2}}, {103, {2, 2}}, {104, {3, 2}}}, {100, 7}},
    };
    for (const Case& c : cases) {
        // Each case is a tie, so the plain search finds no leader and popular_select has to settle
        // it.
        EXPECT_FALSE(find_popular_addr_id(c.votes));
        EXPECT_EQ(popular_select(c.votes), c.winner);
    }
    const CandidateMap unique = {{100, {0, 1}}, {300, {4, 2}}};
    // Two votes beat one, so 300 wins outright and its first number, 4, comes back.
    EXPECT_EQ(find_popular_addr_id(unique), std::make_pair(uint64_t{300}, uint32_t{4}));
}
