// An agent-style index pool with its write area for the bucket meta and reference-count tests:
// deterministic fingerprints, buckets appended through the fingerprint index writer, and the
// commit step that moves written files into the pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orvik/path.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace meta_test {

using namespace DedupEngine;
namespace fs = std::filesystem;

// 32 bytes that differ for every (bucket, chunk).
inline std::string fingerprintOf(uint64_t bukID, uint32_t chunk)
{
    std::string bytes(CHUNK_HASH_LENGTH, '\0');
    uint64_t state = (bukID << 16 | chunk) * 0x9E3779B97F4A7C15ull + 7;
    for (auto& byte : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

inline std::string fingerprintsOf(uint64_t bukID, uint32_t chunkNum)
{
    std::string run;
    for (uint32_t i = 0; i < chunkNum; ++i) {
        run += fingerprintOf(bukID, i);
    }
    return run;
}

// Chunk counts that spread the fingerprint runs over several segments without writing gigabytes.
inline uint16_t chunkNumOf(uint64_t bukID)
{
    return bukID % 97 == 0 ? static_cast<uint16_t>(BUCKET_MAX_CHUNK_NUM) : static_cast<uint16_t>(1 + bukID * 37 % 900);
}

inline bool isSampled(uint32_t chunk)
{
    return chunk % 64 == 3;
}

class IndexPool {
public:
    IndexPool() : pool(dir / "Pool"), write(dir / "Pool_write")
    {
        fs::create_directories(pool.str());
        fs::create_directories(write.str());
    }

    PoolControl control(uint8_t stream, uint64_t commitID) const
    {
        CommitIDArray ids{};
        ids[stream] = commitID;
        return {pool, write, pool, write, 77, ids};
    }

    // Buckets [from, to) of the stream through the fingerprint index writer.
    void appendBuckets(const PoolControl& pc, BucketMetaAppend& meta, uint64_t from, uint64_t to) const
    {
        for (uint64_t b = from; b < to; ++b) {
            BucketIndexWrite index(77, meta.getStreamId(), b, 1000 + b, 0x0B, false);
            for (uint32_t i = 0; i < chunkNumOf(b); ++i) {
                index.write(fingerprintOf(b, i).data(), isSampled(i));
            }
            index.flush(pc, meta);
        }
    }

    // The commit: files of new groups and every written segment move from the write area into the
    // pool (".inf" files of committed groups are already in place).
    void commitMeta(const BucketMetaAppend::FlushResult& result) const
    {
        const auto& [infMod, infNew, fgpMod, fgpNew] = result;
        for (const GroupID& gid : infNew) {
            moveIntoPool(getBucketInfoPath(write, gid), prepareBucketInfoPath(pool, gid));
        }
        for (const auto* segments : {&fgpMod, &fgpNew}) {
            for (const GroupSegID& gs : *segments) {
                moveIntoPool(getFingerprintPath(write, gs), prepareFingerprintPath(pool, gs));
            }
        }
    }

    // Every extent of the buckets [from, to) counted once, committed into the pool.
    void referenceBuckets(uint8_t stream, uint64_t from, uint64_t to) const
    {
        ExtentRefWrite refs(pool, write, false);
        refs.begin(stream);
        for (uint64_t b = from; b < to; ++b) {
            refs.setChunkMap(stream, ChunkMapRead(0, ChunkAddress(stream, b, 0), chunkNumOf(b), 0, false));
        }
        refs.end(stream);
        FileMovedList moves;
        refs.flush(true).getFileMoved(pool, write, moves);
        for (const FileMoved& move : moves) {
            moveFile(move, false);
        }
    }

    void clearWriteArea() const
    {
        fs::remove_all(write.str());
        fs::create_directories(write.str());
    }

    palisor::testing::TempDir dir;
    const orvik::Path pool;
    const orvik::Path write;

private:
    static void moveIntoPool(const orvik::Path& src, const orvik::Path& dst) { fs::rename(src.str(), dst.str()); }
};

} // namespace meta_test
