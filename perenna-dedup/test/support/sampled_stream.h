// A repository as a backup stream of the agent leaves it: buckets of random fingerprints written
// through the address dispatcher and the fingerprint index writer, sampled into the sample index,
// with bucket meta, extent references and the sample index committed into place.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/path.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/file_moved.h"
#include "zelmdedup-engine/repository/intra_stream_dup.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/sample_index.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace dedup_test {

using namespace DedupEngine;
namespace fs = std::filesystem;

using FingerprintBytes = std::array<char, CHUNK_HASH_LENGTH>;

// Fills each print with successive 64-bit words of one generator, so the same count and seed give
// the same prints again. The copy takes eight bytes at a time, so CHUNK_HASH_LENGTH must be a
// multiple of eight or the last word would run past the array.
inline std::vector<FingerprintBytes> randomFingerprints(size_t count, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::vector<FingerprintBytes> prints(count);
    for (auto& print : prints) {
        for (size_t i = 0; i < print.size(); i += 8) {
            const uint64_t word = generator();
            std::memcpy(print.data() + i, &word, 8);
        }
    }
    return prints;
}

struct StoredChunk {
    FingerprintBytes fingerprint;
    ChunkAddress address;
};

// Keeps two trees side by side: writers put their output under @data_write, and writeStream then
// renames the results into @data. Both lie in one scratch directory, because a rename can't cross
// file systems.
class SampledRepository {
public:
    static constexpr uint32_t MAX_HASH_NUM = 2097152;

    SampledRepository()
        : data(dir / "@data"), write(dir / "@data_write"), pool(dir / "@data/Pool"), poolWrite(dir / "@data_write/Pool")
    {
        for (const auto* path : {&data, &write, &pool, &poolWrite}) {
            fs::create_directories(path->str());
        }
        // writeStream opens the index from this directory, so an empty one has to exist before the
        // first stream is written.
        SampleIndex::create(data);
    }

    std::shared_ptr<PoolControl> control(uint8_t stream, uint64_t commitID) const
    {
        // Every stream but the given one keeps commit id 0. The stream indexes the array
        // unchecked, so it must be below the array's size.
        CommitIDArray ids{};
        ids[stream] = commitID;
        return std::make_shared<PoolControl>(pool, poolWrite, pool, poolWrite, 9, ids);
    }

    // Writes the fingerprints as new chunks of `stream` from bucket `firstBucket` on, `perBucket`
    // chunks a bucket, sampling at the index's rate; commits everything. The stored addresses.
    std::vector<StoredChunk> writeStream(uint8_t stream, uint64_t firstBucket,
                                         const std::vector<FingerprintBytes>& prints, uint32_t perBucket)
    {
        // Opened anew on each call, so a later stream starts from the sample index that the call
        // before it renamed into place.
        SampleIndex index(data, MAX_HASH_NUM);
        SampleIndexWrite sampler(index);
        const auto pc = control(stream, firstBucket);
        BucketMetaAppend meta(stream, {});
        ChunkAddressDispatcher dispatcher(stream, firstBucket);
        std::vector<StoredChunk> stored;
        uint64_t counter = 0;
        size_t next = 0;
        std::vector<uint16_t> chunkNums;
        // One pass fills one bucket: 10 prints at 4 a bucket give buckets of 4, 4 and 2 chunks.
        // perBucket must be at least 1, since with 0 the position never moves and the loop doesn't
        // end.
        while (next < prints.size()) {
            if (!dispatcher.isCurrentBucketEmpty()) {
                dispatcher.initNewBucket();
            }
            // Read once a bucket, so that its candidates are picked and added under the same rate.
            // The counter, by contrast, runs on across buckets.
            const uint32_t rate = index.refData().getSampleRate();
            BucketIndexWrite bucket(9, stream, dispatcher.getCurrentBucketId(), 100, 0x01, false);
            SampleCandidateList candidates;
            for (uint32_t i = 0; i < perBucket && next < prints.size(); ++i, ++next, ++counter) {
                const FingerprintBytes& print = prints[next];
                const bool sampled = SampleIndexWrite::IsSampleCandidate(rate, counter);
                const ChunkAddress addr = dispatcher.write(print.data());
                // Dispatcher and bucket writer each work out the address on their own. The samples
                // and the returned list use the dispatcher's, so a mismatch would make them point
                // at the wrong chunk.
                if (bucket.write(print.data(), sampled) != addr) {
                    throw std::logic_error("dispatcher and bucket index disagree");
                }
                if (sampled) {
                    SampleKey key;
                    // The sample key is the leading part of the fingerprint, cut to the size of
                    // the key field.
                    std::memcpy(key._stKey, print.data(), sizeof(key._stKey));
                    candidates.emplace_back(key, addr);
                }
                stored.push_back({print, addr});
            }
            chunkNums.push_back(bucket.flush(*pc, meta));
            sampler.addSample(rate, candidates);
        }
        // Bucket files go into place first, then the references, and the sample index last, so its
        // entries name buckets that are already there.
        commitMeta(meta.flush());
        // Relies on consecutive bucket ids: entry i of chunkNums belongs to bucket firstBucket +
        // i.
        referenceBuckets(stream, firstBucket, chunkNums);
        index.refData().flush({}, write);
        fs::rename(getSamplePath(write).str(), getSamplePath(data).str());
        return stored;
    }

    // Must stay the first member, because the four paths below are built from it in order of
    // declaration.
    palisor::testing::TempDir dir;
    const orvik::Path data;
    const orvik::Path write;
    const orvik::Path pool;
    const orvik::Path poolWrite;

private:
    void commitMeta(const BucketMetaAppend::FlushResult& result) const
    {
        const auto& [infMod, infNew, fgpMod, fgpNew] = result;
        for (const GroupID& gid : infNew) {
            fs::rename(getBucketInfoPath(poolWrite, gid).str(), prepareBucketInfoPath(pool, gid).str());
        }
        // Modified and new fingerprint segments move alike, as a rename replaces a file of the
        // same name. A failed rename throws and leaves the remaining files where they are.
        for (const auto* segments : {&fgpMod, &fgpNew}) {
            for (const GroupSegID& gs : *segments) {
                fs::rename(getFingerprintPath(poolWrite, gs).str(), prepareFingerprintPath(pool, gs).str());
            }
        }
    }

    // Every chunk of the buckets from `first` on referenced once.
    void referenceBuckets(uint8_t stream, uint64_t first, const std::vector<uint16_t>& chunkNums) const
    {
        // Each bucket is one run from chunk 0 over its whole chunk count. With first 5 and counts
        // 4, 4 and 2, the runs start at buckets 5, 6 and 7.
        ExtentRefWrite refs(pool, poolWrite, false);
        refs.begin(stream);
        for (size_t i = 0; i < chunkNums.size(); ++i) {
            refs.setChunkMap(stream, ChunkMapRead(0, ChunkAddress(stream, first + i, 0), chunkNums[i], 0, false));
        }
        refs.end(stream);
        FileMovedList moves;
        // The flush leaves its files in the write pool and lists the moves; the references count
        // as stored once those moves are done.
        refs.flush(true).getFileMoved(pool, poolWrite, moves);
        for (const FileMoved& move : moves) {
            moveFile(move, false);
        }
    }
};

} // namespace dedup_test
