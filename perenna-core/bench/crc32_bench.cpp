#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "orvik/crc32.h"

namespace {

std::vector<unsigned char> randomBuffer(size_t size)
{
    std::vector<unsigned char> buffer(size);
    std::mt19937 generator(42);
    for (auto& byte : buffer) {
        byte = static_cast<unsigned char>(generator());
    }
    return buffer;
}

template <typename Checksum> void runOverBuffer(benchmark::State& state, Checksum checksum)
{
    const auto buffer = randomBuffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(checksum(buffer.data(), buffer.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The call the code uses (libdeflate's), beside the table-driven variants and zlib's.
void BM_Crc32(benchmark::State& state)
{
    runOverBuffer(state, [](const unsigned char* data, size_t size) { return orvik::crc32(0, data, size); });
}

void BM_Crc32_16bytes(benchmark::State& state)
{
    runOverBuffer(state, [](const unsigned char* data, size_t size) { return orvik::crc32_16bytes(data, size, 0); });
}

void BM_Crc32_8bytes(benchmark::State& state)
{
    runOverBuffer(state, [](const unsigned char* data, size_t size) { return orvik::crc32_8bytes(data, size, 0); });
}

void BM_Crc32_16bytesPrefetch(benchmark::State& state)
{
    runOverBuffer(state, [](const unsigned char* data, size_t size) {
        return orvik::crc32_16bytes_prefetch(data, size, 0, 256);
    });
}

void BM_ZlibCrc32(benchmark::State& state)
{
    runOverBuffer(state, [](const unsigned char* data, size_t size) { return ::crc32_z(0, data, size); });
}

// Reads every byte once and nothing more: the upper limit for any checksum over the buffer.
void BM_MemoryRead(benchmark::State& state)
{
    runOverBuffer(state, [](const unsigned char* data, size_t size) {
        uint64_t folded = 0;
        for (size_t offset = 0; offset + sizeof(uint64_t) <= size; offset += sizeof(uint64_t)) {
            uint64_t word;
            std::memcpy(&word, data + offset, sizeof(word));
            folded ^= word;
        }
        return folded;
    });
}

constexpr int64_t FourKiB = 4 << 10;
constexpr int64_t OneMiB = 1 << 20;

BENCHMARK(BM_Crc32)->Arg(FourKiB)->Arg(OneMiB);
BENCHMARK(BM_Crc32_16bytes)->Arg(FourKiB)->Arg(OneMiB);
BENCHMARK(BM_Crc32_8bytes)->Arg(FourKiB)->Arg(OneMiB);
BENCHMARK(BM_Crc32_16bytesPrefetch)->Arg(FourKiB)->Arg(OneMiB);
BENCHMARK(BM_ZlibCrc32)->Arg(FourKiB)->Arg(OneMiB);
BENCHMARK(BM_MemoryRead)->Arg(FourKiB)->Arg(OneMiB);

} // namespace
