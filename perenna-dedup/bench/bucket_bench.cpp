// Bucket file throughput: one full bucket (8192 chunks) per iteration, written through the file
// sink (page cache) or into memory, and read back with checkRead. Bytes/s count stored bytes.
// SHA-256 and memory copy of 4 KiB blocks are printed beside them as the limits of the data path.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvik/object_pool.h"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "zelmdedup-engine/repository/bucket_file_read.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/chunk_address.h"
#include "zelmdedup-engine/util/chunk_info.h"

using namespace DedupEngine;

namespace {

constexpr uint32_t CompressCrcMode = BUCKET_MODE_COMPRESS | BUCKET_MODE_CHUNK_CRC;
constexpr uint32_t PlainParityMode = BUCKET_MODE_INPLACE_PARITY;
constexpr uint8_t Stream = 1;
constexpr uint64_t BucketId = 12345;

enum SinkKind : int { FileSink = 0, MemorySink = 1 };

// A private directory for the pool, removed at exit.
class BenchPool {
public:
    BenchPool()
    {
        char pattern[] = "/tmp/bucket_bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        _path = pattern;
    }
    ~BenchPool() { std::filesystem::remove_all(_path); }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

const BenchPool& benchPool()
{
    static const BenchPool pool;
    return pool;
}

// Chunk i: a random head of varying length and a repeated tail, so LZ4 gives a spread of sizes
// (about half the bytes overall).
std::string plainChunk(uint32_t seed)
{
    std::string bytes(FIXED_CHUNK_LENGTH, '\0');
    const size_t randomHead = (seed * 97u) % (FIXED_CHUNK_LENGTH + 1);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < bytes.size(); ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        bytes[i] = i < randomHead ? static_cast<char>(state >> 56) : static_cast<char>('a' + i % 7);
    }
    return bytes;
}

struct StoredChunk {
    CompressType type;
    std::string bytes;
};

// The bucket's chunks as the bucketing stage receives them.
const std::vector<StoredChunk>& storedChunks(uint32_t mode)
{
    static const auto build = [](bool compress) {
        std::vector<StoredChunk> chunks;
        for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
            Chunk chunk = Chunk(plainChunk(i).data(), FIXED_CHUNK_LENGTH);
            const bool compressed = compress && chunk.tryCompress(CompressType::Lz4);
            chunks.push_back(
                {compressed ? CompressType::Lz4 : CompressType::None, std::string(chunk.cdata(), chunk.size())});
        }
        return chunks;
    };
    static const std::vector<StoredChunk> compressed = build(true);
    static const std::vector<StoredChunk> plain = build(false);
    return (mode & BUCKET_MODE_COMPRESS) != 0 ? compressed : plain;
}

std::shared_ptr<MemoryBufferPool> memoryPool()
{
    static const auto pool = std::make_shared<MemoryBufferPool>(
        2, [] { return std::make_unique<orvik::ScopedMemoryFd>(BucketFileUtility::MemoryBufferSize); });
    return pool;
}

void removeBucketFile()
{
    std::filesystem::remove(getBucketFilePath(benchPool().path(), Stream, BucketId).str());
}

std::unique_ptr<BucketWriter> makeSink(SinkKind kind)
{
    if (kind == FileSink) {
        return std::make_unique<FileBucketWriter>(benchPool().path(), Stream, BucketId, std::nullopt);
    }
    return std::make_unique<InMemoryBucketWriter>(memoryPool());
}

// Writes one bucket from fresh chunks over no earlier file; returns the stored bytes.
uint32_t writeBucket(uint32_t mode, SinkKind kind, std::vector<Chunk>& chunks)
{
    const std::vector<StoredChunk>& stored = storedChunks(mode);
    BucketFileWrite writer(Stream, BucketId, mode, std::nullopt, makeSink(kind));
    for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
        writer.writeBuf(stored[i].type, std::move(chunks[i]));
    }
    return writer.flush().second;
}

void BM_BucketWrite(benchmark::State& state, uint32_t mode)
{
    const auto kind = static_cast<SinkKind>(state.range(0));
    const std::vector<StoredChunk>& stored = storedChunks(mode);
    std::vector<Chunk> chunks(BUCKET_MAX_CHUNK_NUM);
    int64_t bytes = 0;
    for (auto _ : state) {
        // The caller's chunk buffers are made outside the measurement.
        state.PauseTiming();
        for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
            chunks[i] = Chunk(stored[i].bytes.data(), stored[i].bytes.size());
        }
        removeBucketFile();
        state.ResumeTiming();
        bytes += writeBucket(mode, kind, chunks);
    }
    state.SetBytesProcessed(bytes);
    state.SetLabel(kind == FileSink ? "file sink" : "memory sink");
}
BENCHMARK_CAPTURE(BM_BucketWrite, CompressedCrc, CompressCrcMode)
    ->Arg(FileSink)
    ->Arg(MemorySink)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BucketWrite, UncompressedParity, PlainParityMode)
    ->Arg(FileSink)
    ->Arg(MemorySink)
    ->Unit(benchmark::kMillisecond);

// Restore-style reads: one checkRead per chunk, or per 16-chunk run; the CRC table loads once.
void BM_BucketCheckRead(benchmark::State& state, uint32_t mode)
{
    std::vector<Chunk> chunks(BUCKET_MAX_CHUNK_NUM);
    const std::vector<StoredChunk>& stored = storedChunks(mode);
    for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
        chunks[i] = Chunk(stored[i].bytes.data(), stored[i].bytes.size());
    }
    removeBucketFile();
    writeBucket(mode, FileSink, chunks);
    const BucketFileRead reader(benchPool().path(), Stream, BucketId);
    const auto run = static_cast<uint32_t>(state.range(0));
    std::vector<char> buffer(run * FIXED_CHUNK_LENGTH);
    int64_t bytes = 0;
    for (auto _ : state) {
        for (uint32_t first = 0; first < BUCKET_MAX_CHUNK_NUM; first += run) {
            for (const CompressInfo& info : reader.checkRead(buffer.data(), buffer.size(), first, run)) {
                bytes += info.size;
            }
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK_CAPTURE(BM_BucketCheckRead, CompressedCrc, CompressCrcMode)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BucketCheckRead, UncompressedParity, PlainParityMode)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond);

void BM_BucketCheckIntegrity(benchmark::State& state, uint32_t mode)
{
    std::vector<Chunk> chunks(BUCKET_MAX_CHUNK_NUM);
    const std::vector<StoredChunk>& stored = storedChunks(mode);
    for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
        chunks[i] = Chunk(stored[i].bytes.data(), stored[i].bytes.size());
    }
    removeBucketFile();
    const uint32_t storedBytes = writeBucket(mode, FileSink, chunks);
    const BucketFileRead reader(benchPool().path(), Stream, BucketId);
    for (auto _ : state) {
        reader.checkIntegrity();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * storedBytes);
}
BENCHMARK_CAPTURE(BM_BucketCheckIntegrity, CompressedCrc, CompressCrcMode)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BucketCheckIntegrity, UncompressedParity, PlainParityMode)->Unit(benchmark::kMillisecond);

// Limit: the fingerprint every new chunk needs before it reaches a bucket.
void BM_Limit_Sha256_4KiB(benchmark::State& state)
{
    ChunkInfo chunk(0, plainChunk(7).data(), FIXED_CHUNK_LENGTH);
    for (auto _ : state) {
        chunk.computeFingerprintInplace();
        benchmark::DoNotOptimize(chunk.getFingerprint());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FIXED_CHUNK_LENGTH));
}
BENCHMARK(BM_Limit_Sha256_4KiB);

// Limit: copying a bucket's worth of 4 KiB blocks (32 MiB, beyond the caches).
void BM_Limit_MemoryCopy_4KiB(benchmark::State& state)
{
    const size_t total = BUCKET_MAX_CHUNK_NUM * FIXED_CHUNK_LENGTH;
    std::vector<char> source(total, 'x');
    std::vector<char> target(total, 'y');
    for (auto _ : state) {
        for (size_t offset = 0; offset < total; offset += FIXED_CHUNK_LENGTH) {
            std::memcpy(target.data() + offset, source.data() + offset, FIXED_CHUNK_LENGTH);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Limit_MemoryCopy_4KiB)->Unit(benchmark::kMillisecond);

} // namespace
