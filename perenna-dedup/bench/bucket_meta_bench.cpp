// Bucket meta and reference counts: appending one full bucket's meta (8192 fingerprints, bytes/s
// count fingerprint bytes), flushing the reference counts of one group of full buckets, and
// fingerprint lookups by chunk address, served from loaded buckets or loading a bucket each time.
// The SHA-256 and memory-copy limits of bucket_bench run in the same program.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/fingerprint_read.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/util/chunk_map.h"

using namespace DedupEngine;

namespace {

constexpr uint8_t Stream = 4;
constexpr size_t RunLeng = BUCKET_MAX_CHUNK_NUM * CHUNK_HASH_LENGTH;

// A private pool with its write area, removed at the end of the benchmark.
class MetaBenchPool {
public:
    MetaBenchPool()
    {
        char pattern[] = "/var/tmp/bucket_meta_bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        root = pattern;
        std::filesystem::create_directories(root + "/Pool");
        std::filesystem::create_directories(root + "/Write");
    }
    ~MetaBenchPool() { std::filesystem::remove_all(root); }

    PoolControl control(uint64_t commitID) const
    {
        CommitIDArray ids{};
        ids[Stream] = commitID;
        return {pool(), write(), pool(), write(), 1, ids};
    }
    orvik::Path pool() const { return root + "/Pool"; }
    orvik::Path write() const { return root + "/Write"; }

    std::string root;
};

std::string randomRun(uint32_t seed)
{
    std::string run(RunLeng, '\0');
    std::mt19937_64 random(seed);
    for (size_t i = 0; i < run.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(run.data() + i, &value, 8);
    }
    return run;
}

void BM_BucketMetaAppend(benchmark::State& state)
{
    const MetaBenchPool bench;
    const PoolControl pc = bench.control(0);
    const std::string run = randomRun(1);
    std::vector<uint16_t> samples;
    for (uint16_t i = 3; i < BUCKET_MAX_CHUNK_NUM; i += 64) {
        samples.push_back(i);
    }
    BucketMetaAppend meta(Stream, {});
    uint64_t bukID = 0;
    for (auto _ : state) {
        meta.append(pc, bukID, 0x0B, 1, bukID, BUCKET_MAX_CHUNK_NUM, run.data(), samples);
        if (++bukID % GROUP_BUCKET_NUM == 0) {
            meta.flush();
        }
    }
    meta.flush();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RunLeng));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// One group: 256 MiB of fingerprints.
BENCHMARK(BM_BucketMetaAppend)->Iterations(GROUP_BUCKET_NUM)->Unit(benchmark::kMicrosecond);

void BM_ExtentRefWriteFlushPerGroup(benchmark::State& state)
{
    const MetaBenchPool bench;
    ExtentRefWrite refs(bench.pool(), bench.write(), true);
    for (auto _ : state) {
        state.PauseTiming();
        refs.begin(Stream);
        for (uint64_t b = 0; b < GROUP_BUCKET_NUM; ++b) {
            refs.setChunkMap(Stream, ChunkMapRead(0, ChunkAddress(Stream, b, 0), BUCKET_MAX_CHUNK_NUM, 0, false));
        }
        refs.end(Stream);
        state.ResumeTiming();
        benchmark::DoNotOptimize(refs.flush(false));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ExtentRefWriteFlushPerGroup)->Unit(benchmark::kMillisecond);

// `bucketNum` full committed buckets, each referenced once.
std::unique_ptr<MetaBenchPool> lookupPool(uint64_t bucketNum)
{
    auto bench = std::make_unique<MetaBenchPool>();
    const PoolControl pc = bench->control(0);
    BucketMetaAppend meta(Stream, {});
    for (uint64_t b = 0; b < bucketNum; ++b) {
        meta.append(pc, b, 0x0B, 1, b, BUCKET_MAX_CHUNK_NUM, randomRun(static_cast<uint32_t>(b)).data(), {});
    }
    meta.flush();
    std::filesystem::remove_all(bench->pool().str());
    std::filesystem::rename(bench->write().str(), bench->pool().str());
    std::filesystem::create_directories(bench->write().str());
    ExtentRefWriteBase refs(bench->pool(), bench->pool(), false);
    auto all = std::make_unique<ExtentSet>();
    for (uint64_t b = 0; b < bucketNum; ++b) {
        all->set(ChunkAddress::makeAddrID(Stream, b), true);
    }
    refs.addRefCount(std::move(all));
    refs.flushBase(false);
    return bench;
}

// Random chunks of 16 buckets: every lookup is served from memory.
void BM_FingerprintLookupLoaded(benchmark::State& state)
{
    const auto bench = lookupPool(FingerprintLRU::CAPACITY);
    FingerprintRead reader(bench->pool());
    std::mt19937 random(5);
    for (auto _ : state) {
        const ChunkAddress addr(Stream, random() % FingerprintLRU::CAPACITY,
                                static_cast<uint16_t>(random() % BUCKET_MAX_CHUNK_NUM));
        benchmark::DoNotOptimize(reader.getFingerprintData(addr));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FingerprintLookupLoaded);

// 32 buckets in turn: every lookup loads a bucket's fingerprints (page cache) and checks them.
void BM_FingerprintLookupLoading(benchmark::State& state)
{
    const uint64_t bucketNum = 2 * FingerprintLRU::CAPACITY;
    const auto bench = lookupPool(bucketNum);
    FingerprintRead reader(bench->pool());
    uint64_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.getFingerprintData(ChunkAddress(Stream, next++ % bucketNum, 17)));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RunLeng));
}
BENCHMARK(BM_FingerprintLookupLoading)->Unit(benchmark::kMicrosecond);

} // namespace
