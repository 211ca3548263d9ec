// Chunk compression cost: one 4 KiB chunk per iteration, so the time per iteration is the time
// per chunk; bytes/s counts uncompressed bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "util/compression_codec.h"

using namespace DedupEngine;

namespace {

constexpr size_t kChunk = 4096;

// The numbers travel as benchmark arguments and are cast back from state.range(0), so they must
// stay distinct.
enum Content : int { Random = 0, Zero = 1, Text = 2 };

// Zero content needs no branch, as the string starts out filled with zero bytes.
std::string chunkOf(Content content)
{
    std::string chunk(kChunk, '\0');
    if (content == Random) {
        // The fixed seed gives the same bytes in every run, which keeps results comparable.
        std::mt19937 generator(42);
        for (auto& byte : chunk) {
            byte = static_cast<char>(generator());
        }
    } else if (content == Text) {
        std::string text;
        // Whole lines are added until the text reaches 4096 bytes, so it may overshoot and is cut
        // to size below.
        for (int line = 0; text.size() < kChunk; ++line) {
            text += "record " + std::to_string(line) + ": file version, offset, length, attributes\n";
        }
        chunk = text.substr(0, kChunk);
    }
    return chunk;
}

const char* contentName(Content content)
{
    return content == Random ? "random" : content == Zero ? "zero" : "text";
}

// Must run after the timing loop, when the iteration count is final. Any type other than Lz4 is
// labelled "zstd-1".
void report(benchmark::State& state, CompressType type, const std::string& chunk)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
    state.SetLabel(std::string(type == CompressType::Lz4 ? "lz4 " : "zstd-1 ") +
                   contentName(static_cast<Content>(state.range(0))));
}

void compressChunk(benchmark::State& state, CompressType type)
{
    const std::string chunk = chunkOf(static_cast<Content>(state.range(0)));
    const auto codec = CompressionCodec::Factory(type);
    for (auto _ : state) {
        auto compressed = codec->compress(chunk.data(), chunk.size());
        // Marks the result as used, so the compiler cannot drop the compression.
        benchmark::DoNotOptimize(compressed.first.get());
    }
    report(state, type, chunk);
}

void decompressChunk(benchmark::State& state, CompressType type)
{
    const std::string chunk = chunkOf(static_cast<Content>(state.range(0)));
    const auto codec = CompressionCodec::Factory(type);
    // Packed once before the loop, so only decompression is timed.
    const auto [packed, size] = codec->compress(chunk.data(), chunk.size());
    std::string output(kChunk, '\0');
    for (auto _ : state) {
        codec->decompress(packed.get(), size, kChunk, output.data());
        benchmark::DoNotOptimize(output.data());
    }
    report(state, type, chunk);
}

// Applied to each benchmark below, giving it one run per content kind.
void contents(benchmark::internal::Benchmark* bench)
{
    bench->ArgName("content")->Arg(Random)->Arg(Zero)->Arg(Text);
}

} // namespace

BENCHMARK_CAPTURE(compressChunk, lz4, CompressType::Lz4)->Apply(contents);
BENCHMARK_CAPTURE(compressChunk, zstd, CompressType::ZSTD)->Apply(contents);
BENCHMARK_CAPTURE(decompressChunk, lz4, CompressType::Lz4)->Apply(contents);
BENCHMARK_CAPTURE(decompressChunk, zstd, CompressType::ZSTD)->Apply(contents);
