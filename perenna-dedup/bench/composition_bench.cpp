// Composition throughput: writing and CRC-checked sequential reading of records (maps/s), seekMap
// latency inside a record of one million maps, and the eight-worker unlink walk over 100k records
// (records/s, reference tables flushed every ten records as in production). The memory-copy and
// SHA-256 limits of bucket_bench run in the same program.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvik/authinfo.h"
#include "orvik/dir_util.h"
#include "repository/composition_unlink.h"
#include "repository/server_repository.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/repository/bucket_refcount.h"
#include "zelmdedup-engine/repository/composition_read.h"
#include "zelmdedup-engine/repository/composition_write.h"

using namespace DedupEngine;

namespace {

constexpr uint8_t Stream = 1;

// Owns a temporary directory and deletes the whole tree when destroyed. The benchmarks declare it
// first, so writers and readers are gone before their files are.
class BenchDir {
public:
    BenchDir()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/composition_bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        _path = pattern;
    }
    ~BenchDir() { std::filesystem::remove_all(_path); }
    orvik::Path make(const std::string& relative) const
    {
        return orvik::mkdirRecursive(orvik::Path(_path), orvik::Path(relative));
    }
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

std::shared_ptr<IoHelper> localIo()
{
    return IoHelper::factory(orvik::AuthInfo::createLocalAuthInfoWithDefaultAccount(), orvik::Path(),
                             IoHelper::Mode::Default);
}

// Map i covers block 2i (holes between), one chunk of bucket i % 64.
ChunkMapRead mapAt(uint64_t i)
{
    // For i = 65 this gives block 130 and chunk 1 of bucket 1. Chunk addresses repeat after 64 *
    // 8192 = 524288 maps, while offsets keep rising.
    return ChunkMapRead(2 * i * FIXED_CHUNK_LENGTH,
                        ChunkAddress(Stream, i % 64, static_cast<uint16_t>((i / 64) % 8192)), 1, 0, false);
}

// Writes one record in the order start, step for each map, finish. The head returned by start is
// what a reader's prepare later takes to find the record.
uint64_t writeRecord(CompositionWrite& writer, uint64_t maps)
{
    const uint64_t head = writer.start();
    for (uint64_t i = 0; i < maps; ++i) {
        writer.step(mapAt(i));
    }
    writer.finish(Json::Value());
    return head;
}

void BM_CompositionWrite(benchmark::State& state)
{
    const BenchDir dir;
    const orvik::Path root = dir.make("Composition");
    uint64_t session = 0;
    for (auto _ : state) {
        // Every iteration writes under a new session number and so does not add to the composition
        // of the one before. Creating and destroying the writer is part of the measured time.
        CompositionWrite writer(root, Stream, ++session);
        writeRecord(writer, static_cast<uint64_t>(state.range(0)));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompositionWrite)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CompositionReadChecked(benchmark::State& state)
{
    const BenchDir dir;
    const orvik::Path root = dir.make("Composition");
    uint64_t head = 0;
    {
        // The inner block destroys the writer before the reader is opened on the same session.
        CompositionWrite writer(root, Stream, 1);
        head = writeRecord(writer, static_cast<uint64_t>(state.range(0)));
    }
    CompositionRead reader(root, Stream, 1, false, true, localIo());
    for (auto _ : state) {
        // Goes back to the head of the record, so each iteration reads all maps again with the
        // same reader.
        reader.prepare(head);
        uint64_t count = 0;
        // An empty map marks the end of the record.
        for (ChunkMapRead map = reader.readMap(); !map.empty(); map = reader.readMap()) {
            ++count;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CompositionReadChecked)->Arg(100000)->Unit(benchmark::kMillisecond);

// A random-access reader on a one-million-map record; every seek lands on a random map.
void BM_CompositionSeekMap(benchmark::State& state)
{
    constexpr uint64_t Maps = 1000000;
    const BenchDir dir;
    const orvik::Path root = dir.make("Composition");
    uint64_t head = 0;
    {
        CompositionWrite writer(root, Stream, 1);
        head = writeRecord(writer, Maps);
    }
    CompositionRead reader(root, Stream, 1, true, false, localIo());
    reader.prepare(head);
    std::mt19937_64 random(7);
    for (auto _ : state) {
        // mapAt recomputes the offset of a map that was written, always an even block, so no seek
        // lands in one of the holes between maps.
        benchmark::DoNotOptimize(reader.seekMap(mapAt(random() % Maps).getOffset()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompositionSeekMap)->Unit(benchmark::kMicrosecond);

// 100k deleted records of four maps each in ten compositions; each run starts from the committed
// counts again.
void BM_CompositionUnlinkWalk(benchmark::State& state)
{
    constexpr uint64_t Records = 100000;
    const BenchDir dir;
    const ServerRepository repo{orvik::Path(dir.path()), std::nullopt};
    dir.make("@data/Composition");
    dir.make("@data/Pool");
    const orvik::Path unlinkPool = dir.make("@data/@data_unlink/Pool");
    std::set<CompAddress> records;
    // Ten sessions of 10,000 records each. A record is addressed by stream, session and head
    // together, so equal heads in different sessions stay distinct in the set.
    for (uint64_t session = 1; session <= 10; ++session) {
        CompositionWrite writer(repo.getCompositionPath(), Stream, session);
        for (uint64_t r = 0; r < Records / 10; ++r) {
            records.insert({Stream, session, writeRecord(writer, 4)});
        }
    }
    ExtentRefChange change;
    // Covers the 64 buckets that mapAt can name. Every record holds the maps 0 to 3, so the first
    // chunks of buckets 0 to 3 are each named 100,000 times; a starting count of 200,000 stays
    // well above that.
    for (uint64_t bucket = 0; bucket < 64; ++bucket) {
        for (uint16_t extent = 0; extent < 256; ++extent) {
            change[ExtentAddress(Stream, bucket, extent).exportData()] = 2 * Records;
        }
    }
    ExtentRefTableWrite table(repo.getIndexPoolPath(), GroupID(Stream, 0));
    table.addCount(change);
    // The starting counts must be on disk in the index pool before the first walk.
    table.writeTo(prepareRefTablePath(repo.getIndexPoolPath(), GroupID(Stream, 0)), false);

    for (auto _ : state) {
        benchmark::DoNotOptimize(unlinkByComposition(repo, records, localIo()));
        // Clearing the unlink pool is kept out of the measurement. The directory is made again at
        // once, so each walk finds it empty, as the first one did.
        state.PauseTiming();
        std::filesystem::remove_all(unlinkPool.str());
        dir.make("@data/@data_unlink/Pool");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Records);
}
// Wall-clock time is used because the work runs on several threads, and the CPU time of the
// calling thread would leave out the workers. Two fixed iterations keep the long run bounded.
BENCHMARK(BM_CompositionUnlinkWalk)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
