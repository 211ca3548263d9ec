// An agent repository with committed bucket metadata, and the server's copy of a stream's bucket
// metadata in the cache folder of a local I/O backend, as a stream resume finds them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/sample_index.h"

namespace resume_test {

using namespace DedupEngine;
namespace fs = std::filesystem;

inline constexpr uint64_t SessionId = 77;
inline constexpr uint32_t Mode = 0x0B;

struct Bucket {
    uint64_t id;
    uint16_t chunkNum;
};

// 32 bytes that differ for every (bucket, chunk, salt): a salt stands for other data in the same bucket.
inline std::string fingerprintOf(uint64_t bukId, uint32_t chunk, uint32_t salt = 0)
{
    std::string bytes(CHUNK_HASH_LENGTH, '\0');
    uint64_t state = ((bukId << 16 | chunk) + (uint64_t{salt} << 56)) * 0x9E3779B97F4A7C15ull + 7;
    for (auto& byte : bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        byte = static_cast<char>(state >> 56);
    }
    return bytes;
}

inline std::string fingerprintsOf(const Bucket& bucket, uint32_t salt = 0)
{
    std::string run;
    for (uint32_t i = 0; i < bucket.chunkNum; ++i) {
        run += fingerprintOf(bucket.id, i, salt);
    }
    return run;
}

inline std::vector<uint16_t> sampledOf(const Bucket& bucket)
{
    std::vector<uint16_t> sampled;
    for (uint16_t i = 3; i < bucket.chunkNum; i += 64) {
        sampled.push_back(i);
    }
    return sampled;
}

// Appends the buckets (ascending) as a backup stream does, sequence id 1000 + bucket id. Without
// the flush the last group is left as a killed writer leaves it: its header not updated.
inline void appendBuckets(const PoolControl& pc, uint8_t stream, const std::vector<Bucket>& buckets, uint32_t salt = 0,
                          bool flush = true)
{
    BucketMetaAppend meta(stream, UploadFunc());
    for (const Bucket& bucket : buckets) {
        meta.append(pc, bucket.id, Mode, SessionId, 1000 + bucket.id, bucket.chunkNum,
                    fingerprintsOf(bucket, salt).data(), sampledOf(bucket));
    }
    if (flush) {
        meta.flush();
    }
}

// Every file of the pool control lies in `pool`.
inline PoolControl poolIn(const orvik::Path& pool, const CommitIDArray& ids = {})
{
    return {pool, pool, pool, pool, SessionId, ids};
}

inline std::vector<Bucket> bucketsFrom(uint64_t first, uint64_t end, uint16_t chunkNum)
{
    std::vector<Bucket> buckets;
    for (uint64_t id = first; id < end; ++id) {
        buckets.push_back({id, chunkNum});
    }
    return buckets;
}

class ResumeRepository {
public:
    // Buckets [0, committed) of the stream are committed in the index pool.
    ResumeRepository(uint8_t stream, uint64_t committed, const std::set<uint64_t>& cachedFiles)
        : repo(orvik::Path(root.path())), stream(stream)
    {
        fs::create_directories(repo.getPoolPath().str());
        fs::create_directories(repo.getPoolWritePath().str());
        SampleIndex::create(repo.getDataPath());
        RepoCachedFiles(repo.getDataPath()).save(cachedFiles);
        fs::create_directories(cachePool().str());
        appendBuckets(poolIn(repo.getPoolPath()), stream, bucketsFrom(0, committed, 50));
        ids[stream] = committed;
    }

    PoolControl control() const { return {repo, SessionId, ids}; }

    // What the server holds for the stream, read through the I/O backend's cache.
    void serverHolds(const std::vector<Bucket>& buckets) const { appendBuckets(poolIn(cachePool()), stream, buckets); }
    orvik::Path cachePool() const { return orvik::Path(cache.path()).join("@data").join("Pool"); }
    std::shared_ptr<IoHelper> io() const
    {
        return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(cache.path()),
                                 IoHelper::Mode::Default);
    }

    palisor::testing::TempDir root;
    palisor::testing::TempDir cache;
    const RepositoryAgent repo;
    const uint8_t stream;
    CommitIDArray ids{};
};

} // namespace resume_test
