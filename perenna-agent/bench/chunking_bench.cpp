// Chunking throughput: the zero test and SHA-256 of 4 KiB blocks, one job of 1024 blocks per
// iteration on each benchmark thread. The machine's own SHA-256 rate of 4 KiB blocks is printed
// beside it as the limit.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <memory>
#include <random>

#include "module/chunking.h"
#include "zelmdedup-engine/module/job.h"

namespace {

using namespace DedupAgent;

constexpr uint64_t Block = 4096;
// One job carries 1024 * 4096 bytes = 4 MiB.
constexpr uint64_t JobBlocks = 1024;

std::unique_ptr<OrderedFileJob> randomJob(std::mt19937_64& random)
{
    // All jobs on all threads share this file object; the language guarantees that a local static
    // is initialised once even when threads race to it.
    static const auto file = std::make_shared<OpenedFile>(
        orvik::Path("bench.img"), orvik::Path(), 1, DedupEngine::FileExtraFlag(), OpenedFile::Defragments{}, false);
    auto job = std::make_unique<OrderedFileJob>(file, JobType::Data, 0, 0);
    for (uint64_t i = 0; i < JobBlocks; ++i) {
        DedupEngine::Chunk data(Block);
        // Fills the block with 512 random 8-byte words, so in practice no block is all zero or
        // equal to another.
        for (uint64_t word = 0; word < Block / 8; ++word) {
            reinterpret_cast<uint64_t*>(data.data())[word] = random();
        }
        job->_addChunk(i * Block, std::move(data));
    }
    return job;
}

void BM_Chunking(benchmark::State& state)
{
    ChunkingModule stage;
    // Seeding by thread index gives each thread different blocks, and the same ones on every run.
    std::mt19937_64 random(state.thread_index());
    Module::Report report;
    const Module::funcPushJob drop = [](std::unique_ptr<Job>&, int) {};
    for (auto _ : state) {
        // The stage takes ownership of the job, so each iteration needs a new one; generating its
        // 4 MiB is kept off the clock.
        state.PauseTiming();
        auto job = randomJob(random);
        state.ResumeTiming();
        benchmark::DoNotOptimize(stage.run(std::move(job), drop, report));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * JobBlocks * Block));
}
// Runs with 1, 2 and 4 threads; wall time is what shows whether throughput grows with them.
BENCHMARK(BM_Chunking)->ThreadRange(1, 4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Limit_Sha256_4KiB(benchmark::State& state)
{
    std::string block(Block, 'x');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
}
BENCHMARK(BM_Limit_Sha256_4KiB);

} // namespace
