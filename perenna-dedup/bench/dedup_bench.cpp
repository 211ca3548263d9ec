// The duplicate lookup on 2048-chunk batches against a committed repository of 64 full buckets:
// a sequential replay, a shuffled replay and never stored chunks; cache index lookups; and the
// sample index at the agent's size (load, flush, resident memory). The SHA-256 and memory-copy
// limits of bucket_bench run in the same program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "palisor/testing/random_bytes.h"
#include "zelmdedup-engine/deduplication/deduplication.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/file_moved.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/sample_index.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace {

using namespace DedupEngine;
namespace fs = std::filesystem;

// Times the duplicate lookup, the cache index and the sample index. A Repository is built on disk
// at the first call of repository() and shared by the lookup benchmarks, which take its
// fingerprints, in batches from makeBatch or one by one, and run Deduplication or CacheIndex
// against its PoolControl. The sample index benchmark works in a folder of its own and keeps its
// own clock for load and flush.
constexpr uint8_t Stream = 1;
constexpr uint64_t BucketNum = 64;
constexpr size_t ChunkNum = BucketNum * BUCKET_MAX_CHUNK_NUM;
// ChunkNum has to be a multiple of this, because batches are cut as [from, from + 2048) with no
// clamp at the end.
constexpr size_t Batch = 2048;

// Resident set size of this process in KiB.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    // Takes the first word of a line and skips the rest until it meets VmRSS:, whose next word is
    // the value. If the file cannot be opened or has no such line, the result is 0.
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(256, '\n');
    }
    return 0;
}

// A repository written once per process: bucket meta, references and the sample index committed.
struct Repository {
    // The process id in the folder name keeps two runs at the same time apart. The order of the
    // steps matters: files are written to the _write folders, moved to the folders that are read,
    // and only then is the PoolControl for the lookups made.
    Repository() : root(fs::temp_directory_path() / ("dedup-bench-" + std::to_string(::getpid())))
    {
        for (const char* sub : {"@data", "@data_write", "Pool", "Pool_write"}) {
            fs::create_directories(root / sub);
        }
        data = (root / "@data").string();
        SampleIndex::create(data);
        CommitIDArray ids{};
        // The control used for writing starts with id 0 for the stream; the one kept for the
        // lookups gets 64, the number of buckets written.
        ids[Stream] = 0;
        const PoolControl writing(path("Pool"), path("Pool_write"), path("Pool"), path("Pool_write"), 1, ids);
        prints = palisor::testing::randomWords(ChunkNum * CHUNK_HASH_LENGTH, 1);
        SampleIndex index(data, SampleIndex::AGENT_MAX_HASH_NUM);
        SampleIndexWrite sampler(index);
        BucketMetaAppend meta(Stream, {});
        for (uint64_t b = 0; b < BucketNum; ++b) {
            BucketIndexWrite bucket(1, Stream, b, 1, 0x01, false);
            SampleCandidateList candidates;
            // Read once per bucket, so that the candidate test and addSample below work with the
            // same rate.
            const uint32_t rate = index.refData().getSampleRate();
            for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
                const char* print = fingerprint(b * BUCKET_MAX_CHUNK_NUM + i);
                // The position counts through the whole repository, not within the bucket: chunk 5
                // of bucket 2 is tested as 2 * BUCKET_MAX_CHUNK_NUM + 5.
                const bool sampled = SampleIndexWrite::IsSampleCandidate(rate, b * BUCKET_MAX_CHUNK_NUM + i);
                const ChunkAddress addr = bucket.write(print, sampled);
                if (sampled) {
                    SampleKey key;
                    // The sample key is the leading part of the fingerprint, as many bytes as
                    // _stKey holds.
                    std::memcpy(key._stKey, print, sizeof(key._stKey));
                    candidates.emplace_back(key, addr);
                }
            }
            bucket.flush(writing, meta);
            sampler.addSample(rate, candidates);
        }
        // The lists name the files that were written; the renames below move them from Pool_write
        // to Pool, where the lookups read.
        const auto& [infMod, infNew, fgpMod, fgpNew] = meta.flush();
        for (const GroupID& gid : infNew) {
            fs::rename(getBucketInfoPath(path("Pool_write"), gid).str(),
                       prepareBucketInfoPath(path("Pool"), gid).str());
        }
        for (const auto* segments : {&fgpMod, &fgpNew}) {
            for (const GroupSegID& gs : *segments) {
                fs::rename(getFingerprintPath(path("Pool_write"), gs).str(),
                           prepareFingerprintPath(path("Pool"), gs).str());
            }
        }
        ExtentRefWrite refs(path("Pool"), path("Pool_write"), false);
        refs.begin(Stream);
        for (uint64_t b = 0; b < BucketNum; ++b) {
            // One map per bucket, starting at its chunk 0 and covering BUCKET_MAX_CHUNK_NUM
            // chunks, so the full bucket is referenced.
            refs.setChunkMap(Stream, ChunkMapRead(0, ChunkAddress(Stream, b, 0), BUCKET_MAX_CHUNK_NUM, 0, false));
        }
        refs.end(Stream);
        FileMovedList moves;
        // The references are also written to Pool_write first; the list tells moveFile what to put
        // in place.
        refs.flush(true).getFileMoved(path("Pool"), path("Pool_write"), moves);
        for (const FileMoved& move : moves) {
            moveFile(move, false);
        }
        // Flushed after the bucket loop, so the file holds the samples of all 64 buckets. The
        // lookup benchmarks open it from data, hence the rename.
        index.refData().flush({}, path("@data_write"));
        fs::rename(getSamplePath(path("@data_write")).str(), getSamplePath(data).str());
        ids[Stream] = BucketNum;
        control =
            std::make_shared<PoolControl>(path("Pool"), path("Pool_write"), path("Pool"), path("Pool_write"), 1, ids);
    }
    ~Repository() { fs::remove_all(root); }

    orvik::Path path(const char* sub) const { return (root / sub).string(); }
    const char* fingerprint(size_t chunk) const { return prints.data() + chunk * CHUNK_HASH_LENGTH; }

    fs::path root;
    orvik::Path data;
    std::vector<char> prints;
    std::shared_ptr<PoolControl> control;
};

Repository& repository()
{
    // Built on the first call, ahead of that benchmark's timed loop, and destroyed at normal exit,
    // which removes the folder.
    static Repository repo;
    return repo;
}

// Makes chunks without data and sets their fingerprints directly, so no hashing enters the
// measurement. Offsets run on from batch to batch: with firstOffset 2048, the third chunk lies at
// 2050 * FIXED_CHUNK_LENGTH.
std::vector<ChunkInfo> makeBatch(const std::vector<const char*>& prints, uint64_t firstOffset)
{
    std::vector<ChunkInfo> batch;
    batch.reserve(prints.size());
    for (size_t i = 0; i < prints.size(); ++i) {
        Chunk empty;
        batch.emplace_back((firstOffset + i) * FIXED_CHUNK_LENGTH, empty)
            .setFingerprintData(reinterpret_cast<const uint8_t*>(prints[i]));
    }
    return batch;
}

// arg 0: the stored chunks in order; 1: the stored chunks shuffled; 2: chunks never stored.
void BM_DedupBatch(benchmark::State& state)
{
    Repository& repo = repository();
    const int mode = static_cast<int>(state.range(0));
    // Seed 2, where the repository uses seed 1, gives fingerprints that were not stored.
    const std::vector<char> fresh = palisor::testing::randomWords(ChunkNum * CHUNK_HASH_LENGTH, 2);
    std::vector<const char*> order(ChunkNum);
    for (size_t i = 0; i < ChunkNum; ++i) {
        order[i] = mode == 2 ? fresh.data() + i * CHUNK_HASH_LENGTH : repo.fingerprint(i);
    }
    if (mode == 1) {
        std::shuffle(order.begin(), order.end(), std::mt19937(3));
    }
    std::vector<std::vector<ChunkInfo>> batches;
    for (size_t from = 0; from < ChunkNum; from += Batch) {
        batches.push_back(makeBatch(
            {order.begin() + static_cast<long>(from), order.begin() + static_cast<long>(from + Batch)}, from));
    }
    SampleIndex sampleIndex(repo.data, SampleIndex::AGENT_MAX_HASH_NUM);
    const SampleIndexRead read = sampleIndex.getRead();
    const uint32_t rate = sampleIndex.refData().getSampleRate();
    // A warm pass loads the buckets; the measured passes run on fresh copies of the batches.
    Deduplication lookup(repo.control);
    // Copies each batch, since dedup changes the chunks it is given and the originals are needed
    // again for the measured passes.
    for (auto batch : batches) {
        lookup.dedup(batch, read, rate);
    }
    size_t dups = 0;
    size_t processed = 0;
    for (auto _ : state) {
        // Copying the batches and counting the duplicates are kept out of the time.
        state.PauseTiming();
        auto work = batches;
        state.ResumeTiming();
        for (auto& batch : work) {
            lookup.dedup(batch, read, rate);
        }
        state.PauseTiming();
        for (const auto& batch : work) {
            for (const ChunkInfo& chunk : batch) {
                // dups and processed both grow over the passes, so dup_ratio is the share over the
                // whole run.
                dups += chunk.getChunkType() == ChunkType::Dup ? 1 : 0;
            }
        }
        processed += ChunkNum;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(processed));
    state.counters["dup_ratio"] = static_cast<double>(dups) / static_cast<double>(processed);
}
BENCHMARK(BM_DedupBatch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The first pass of a stream over cold buckets: every bucket loaded from its meta.
void BM_DedupColdSequential(benchmark::State& state)
{
    Repository& repo = repository();
    SampleIndex sampleIndex(repo.data, SampleIndex::AGENT_MAX_HASH_NUM);
    const SampleIndexRead read = sampleIndex.getRead();
    std::vector<const char*> order(ChunkNum);
    for (size_t i = 0; i < ChunkNum; ++i) {
        order[i] = repo.fingerprint(i);
    }
    size_t processed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<ChunkInfo>> batches;
        for (size_t from = 0; from < ChunkNum; from += Batch) {
            batches.push_back(makeBatch(
                {order.begin() + static_cast<long>(from), order.begin() + static_cast<long>(from + Batch)}, from));
        }
        // A new object per pass, made while the timer is paused; a reused one would still hold
        // buckets loaded by the pass before.
        Deduplication lookup(repo.control);
        state.ResumeTiming();
        for (auto& batch : batches) {
            lookup.dedup(batch, read, sampleIndex.refData().getSampleRate());
        }
        processed += ChunkNum;
    }
    state.SetItemsProcessed(static_cast<int64_t>(processed));
}
BENCHMARK(BM_DedupColdSequential)->Unit(benchmark::kMillisecond);

// Cache index lookups of cached fingerprints in random order.
void BM_CacheIndexLookup(benchmark::State& state)
{
    Repository& repo = repository();
    CacheIndex cache(CacheIndex::DEDUP_MAX_REC_NUM, CacheIndex::DEDUP_MAX_HASH_NUM);
    // Four loads of 16 buckets each, starting at buckets 0, 16, 32 and 48.
    for (uint64_t b = 0; b < BucketNum; b += 16) {
        std::list<CacheInfo> list;
        for (uint64_t k = b; k < b + 16; ++k) {
            list.push_back({ChunkAddress::makeAddrID(Stream, k), CacheType::SampleIndex});
        }
        cache.load(*repo.control, std::move(list), {});
    }
    std::vector<size_t> order(ChunkNum);
    for (size_t i = 0; i < ChunkNum; ++i) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(4));
    size_t hits = 0;
    for (auto _ : state) {
        for (const size_t i : order) {
            // Only BucketIndex counts as a hit, so a hit_ratio below 1 means that some stored
            // fingerprint was not answered from a cached bucket.
            hits += std::get<0>(cache.lookup(repo.fingerprint(i))) == HitType::BucketIndex ? 1 : 0;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ChunkNum));
    state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations() * ChunkNum);
}
BENCHMARK(BM_CacheIndexLookup)->Unit(benchmark::kMillisecond);

// A full index at the agent's capacity (8323072 records): load with its hash, then flush.
void BM_SampleIndexLoadFlush(benchmark::State& state)
{
    const fs::path dir = fs::temp_directory_path() / ("sample-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "write");
    const orvik::Path data = (dir / "data").string();
    const orvik::Path write = (dir / "write").string();
    SampleIndex::create(data);
    {
        // This index and its keys live in a block of their own, so they are destroyed before the
        // memory baseline is taken.
        SampleIndex index(data, SampleIndex::AGENT_MAX_HASH_NUM);
        const uint32_t capacity = index.refData().capacity();
        const std::vector<char> keys = palisor::testing::randomWords(capacity * CHUNK_HASH_LENGTH, 5);
        for (uint32_t i = 0; i < capacity; ++i) {
            // Spreads the records over made-up addresses, bucket i / 512 and chunk i % 8192:
            // record 8200 gets bucket 16, chunk 8.
            index.add(keys.data() + size_t{i} * CHUNK_HASH_LENGTH, ChunkAddress(Stream, i / 512, i % 8192));
        }
        index.refData().flush({}, write);
        fs::rename(getSamplePath(write).str(), getSamplePath(data).str());
    }
    const long before = residentKiB();
    double loadSeconds = 0;
    double flushSeconds = 0;
    long resident = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        SampleIndex index(data, SampleIndex::AGENT_MAX_HASH_NUM);
        auto loaded = std::chrono::steady_clock::now();
        // Taken right after the load, before the flush can add to it. The value of the last pass
        // is the one reported.
        resident = residentKiB() - before;
        // Clears the output of the pass before. On the first pass the file has been renamed away,
        // and fs::remove then just returns false. The loop writes nothing to data, so each pass
        // loads the same index.
        fs::remove(getSamplePath(write).str());
        index.refData().flush({}, write);
        auto flushed = std::chrono::steady_clock::now();
        loadSeconds += std::chrono::duration<double>(loaded - start).count();
        flushSeconds += std::chrono::duration<double>(flushed - loaded).count();
    }
    // Turns the summed seconds into a mean in milliseconds: 1.5 s over three passes gives 500.
    state.counters["load_ms"] = 1000 * loadSeconds / static_cast<double>(state.iterations());
    state.counters["flush_ms"] = 1000 * flushSeconds / static_cast<double>(state.iterations());
    state.counters["resident_MiB"] = static_cast<double>(resident) / 1024;
    fs::remove_all(dir);
}
BENCHMARK(BM_SampleIndexLoadFlush)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
