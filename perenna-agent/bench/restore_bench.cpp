// Restore throughput of a 1 GiB file (LZ4-compressed data, zero runs, duplicate runs) through the
// whole-range restore: MB/s of file bytes delivered to a write callback that copies every data run,
// with the default options and with 8 read threads. Beside it the stand-in's raw ReadFile rate for
// the same 1 MiB ranges with as many reading threads, and this machine's one-core LZ4 decompression
// rate (BM_Limit_Sha256_4KiB, BM_Limit_Aes256Ctr_4KiB and BM_Limit_Memcpy_4KiB in the chunking and
// pipeline benchmarks are the other one-core limits). The file's buckets are written once with the
// engine's bucket writer and served by the stand-in program in benchmark mode, so this process holds
// only the client. Counters: CPU-seconds per GB of file for each restore stage's threads (read,
// decompress, write) and for the rest of the process (gRPC, the batch cutting), the cores the client
// and the stand-in used.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/path.h"
#include "palisor/testing/temp_dir.h"
#include "stand_in_process.h"
#include "support/agent_destination.h"
#include "support/source_images.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-agent/grpc/restore_api.h"
#include "zelmdedup-agent/restore/restorer.h"
#include "zelmdedup-engine/repository/bucket_file_write.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/bucket_writer.h"
#include "zelmdedup-engine/util/chunk_info.h"
#include "zelmdedup-engine/util/segment_info.h"

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using DedupEngine::SegmentInfo;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Block = 4096;
constexpr uint64_t FileBytes = 1024 * MiB;
constexpr uint64_t RunChunks = 256;
constexpr uint64_t RunBytes = RunChunks * Block;
constexpr uint32_t BucketChunks = 1024;
constexpr const char* FilePath = "bench/restore.img";

// Half random, half a repeating text: LZ4 stores it in about half its size.
void fillCompressible(char* block, uint64_t seed)
{
    agent_test::fillRandomBlock(block, seed);
    for (uint64_t at = Block / 2; at < Block; ++at) {
        block[at] = static_cast<char>('a' + (seed + at % 29) % 26);
    }
}

// 1 MiB runs in turn of new data, zeros, new data and a duplicate of the data run before.
enum class RunKind { Data, Zero, Duplicate };

RunKind kindOf(uint64_t run)
{
    return run % 4 == 1 ? RunKind::Zero : run % 4 == 3 ? RunKind::Duplicate : RunKind::Data;
}

// The file's bytes of block `index`.
std::string expectedBlock(uint64_t index)
{
    std::string block(Block, '\0');
    const uint64_t run = index / RunChunks;
    if (kindOf(run) != RunKind::Zero) {
        const uint64_t dataRun = kindOf(run) == RunKind::Duplicate ? run - 1 : run;
        fillCompressible(block.data(), dataRun * RunChunks + index % RunChunks);
    }
    return block;
}

// Writes the data runs into compressed buckets of `pool`; the file's segments.
std::list<SegmentInfo> writeBuckets(const std::string& pool)
{
    std::list<SegmentInfo> segments;
    std::unique_ptr<DedupEngine::BucketFileWrite> bucket;
    uint64_t bucketId = 100;
    ChunkAddress lastData;
    for (uint64_t run = 0; run * RunBytes < FileBytes; ++run) {
        const uint64_t offset = run * RunBytes;
        if (kindOf(run) == RunKind::Zero) {
            segments.emplace_back(ChunkType::Zero, offset, RunChunks);
            continue;
        }
        if (kindOf(run) == RunKind::Duplicate) {
            segments.emplace_back(ChunkType::Dup, offset, lastData, RunChunks);
            continue;
        }
        if (!bucket || bucket->getChunkNum() + RunChunks > BucketChunks) {
            if (bucket) {
                bucket->flush();
            }
            // Apart from the call: the file and the bucket must carry the same id.
            ++bucketId;
            bucket = std::make_unique<DedupEngine::BucketFileWrite>(
                1, bucketId, DedupEngine::BUCKET_MODE_COMPRESS | DedupEngine::BUCKET_MODE_CHUNK_CRC, std::nullopt,
                std::make_unique<DedupEngine::FileBucketWriter>(orvik::Path(pool), 1, bucketId, std::nullopt));
        }
        std::optional<uint16_t> first;
        for (uint64_t i = 0; i < RunChunks; ++i) {
            const std::string block = expectedBlock(offset / Block + i);
            DedupEngine::Chunk chunk(block.data(), block.size());
            const bool compressed = chunk.tryCompress(DedupEngine::CompressType::Lz4);
            const uint16_t index = bucket->writeBuf(
                compressed ? DedupEngine::CompressType::Lz4 : DedupEngine::CompressType::None, std::move(chunk));
            first = first.value_or(index);
        }
        lastData = ChunkAddress(1, bucketId, *first);
        segments.emplace_back(ChunkType::New, offset, lastData, RunChunks);
    }
    bucket->flush();
    return segments;
}

// The file, backed up to the stand-in program that serves its buckets; checked once by restoring
// a few unaligned ranges of every run kind, the last bucket's included.
class RestoreFixture {
public:
    static RestoreFixture& get()
    {
        static RestoreFixture fixture;
        return fixture;
    }

    orvik::AuthInfo streamAuth() const { return agent_test::krtDestination(_standIn.port(), ""); }
    pid_t standInPid() const { return _standIn.pid(); }

private:
    RestoreFixture() : _segments(writeBuckets(_pool.path())), _standIn({"--benchmark", "--buckets", _pool.path()})
    {
        DedupAgent::Grpc::BackupApi api(agent_test::krtDestination(_standIn.port()), nullptr);
        const uint64_t fid = api.openForWrite(orvik::Path(FilePath), orvik::Path(""), 0, {}, std::nullopt).file_id();
        std::vector<DedupAgent::Grpc::BackupApi::WriteFile_File> files{DedupAgent::Grpc::BackupApi::genWriteFile(
            fid, orvik::toBase64(SegmentInfo::serializeList(_segments), orvik::Base64Mode::STANDARD), FileBytes, {})};
        api.writeUpdate(DedupAgent::Grpc::BackupApi::genWriteFileRequest(FileBytes, std::move(files)));
        api.close(fid, static_cast<int64_t>(FileBytes));
        _checkSamples();
    }

    void _checkSamples() const
    {
        auto stream =
            DedupAgent::Restore::createAndInitStream(streamAuth(), {}, std::nullopt, std::nullopt, std::nullopt);
        const uint64_t lastRun = FileBytes / RunBytes - 1;
        for (const uint64_t run : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, lastRun - 1, lastRun}) {
            const uint64_t start = run * RunBytes + 100;
            const uint64_t len = 3 * Block;
            std::string restored(len, '\1');
            DedupAgent::Restore::Restorer(
                stream, orvik::Path(FilePath), start, len,
                [&](const DedupAgent::Restore::ReadResult& result) {
                    if (result.type == DedupAgent::Restore::ReadResult::Type::Data) {
                        std::memcpy(restored.data() + (result.offset - start), result.data, result.len);
                    } else if (result.type == DedupAgent::Restore::ReadResult::Type::Zero) {
                        std::memset(restored.data() + (result.offset - start), 0, result.len);
                    }
                },
                nullptr, nullptr)
                .restore();
            std::string expected;
            for (uint64_t index = start / Block; index * Block < start + len; ++index) {
                expected += expectedBlock(index);
            }
            if (restored != expected.substr(start % Block, len)) {
                throw std::runtime_error("restored bytes of run " + std::to_string(run) + " differ from the file");
            }
        }
    }

    palisor::testing::TempDir _pool;
    const std::list<SegmentInfo> _segments;
    agent_bench::StandInProcess _standIn;
};

// Scheduler run time (nanoseconds) of one of this process's threads; 0 once it has ended.
uint64_t threadRunNs(pid_t tid)
{
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t ns = 0;
    schedstat >> ns;
    return ns;
}

std::string threadName(pid_t tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::set<pid_t> threadIds()
{
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return ids;
}

// Run times of the threads that start while it runs, sampled every 2 ms: a restore's stage threads
// end with it, and each keeps its last sample (at most 2 ms short).
class NewThreadSampler {
public:
    struct Thread {
        std::string name;
        uint64_t ns = 0;
    };

    NewThreadSampler() : _before(threadIds()), _thread([this] { _run(); }) {}
    ~NewThreadSampler() { stop(); }
    NewThreadSampler(const NewThreadSampler&) = delete;
    NewThreadSampler& operator=(const NewThreadSampler&) = delete;

    // The new threads by id, in the order they started; the sampler itself left out.
    const std::map<pid_t, Thread>& stop()
    {
        if (_thread.joinable()) {
            _stop = true;
            _thread.join();
        }
        return _seen;
    }
    const std::set<pid_t>& before() const { return _before; }

private:
    void _run()
    {
        const pid_t self = ::gettid();
        for (bool last = false; !last;) {
            last = _stop;
            for (const pid_t tid : threadIds()) {
                if (tid == self || _before.count(tid) != 0) {
                    continue;
                }
                // Read every time: a thread that names itself starts with its maker's name.
                Thread& thread = _seen[tid];
                if (std::string name = threadName(tid); !name.empty()) {
                    thread.name = std::move(name);
                }
                thread.ns = std::max(thread.ns, threadRunNs(tid));
            }
            if (!last) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }

    const std::set<pid_t> _before;
    std::map<pid_t, Thread> _seen;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// Arg: read threads (0 for the defaults).
void BM_Restore(benchmark::State& state)
{
    RestoreFixture& fixture = RestoreFixture::get();
    DedupAgent::Restore::ExtraOpt opt;
    if (state.range(0) > 0) {
        opt.threadNum.vyreRead = static_cast<int>(state.range(0));
    }
    const auto stageThreads =
        static_cast<size_t>(opt.threadNum.write + opt.threadNum.decompress + opt.threadNum.vyreRead);
    // Pipeline workers keep the name of the thread that made them; gRPC names its own.
    const std::string workerName = threadName(::gettid());
    std::map<std::string, double> stageNs;
    double seconds = 0;
    uint64_t standInTicks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto stream = DedupAgent::Restore::createAndInitStream(fixture.streamAuth(), {}, std::nullopt, std::nullopt,
                                                               std::nullopt);
        std::atomic<uint64_t> delivered{0};
        std::mutex writersLock;
        std::set<pid_t> writers;
        DedupAgent::Restore::Restorer restorer(
            stream, orvik::Path(FilePath),
            [&](const DedupAgent::Restore::ReadResult& result) {
                // A restoring program copies each data run out (into its page cache or socket).
                if (result.type == DedupAgent::Restore::ReadResult::Type::FileEnd) {
                    return;
                }
                thread_local std::vector<char> sink(8 * MiB);
                thread_local bool known = false;
                if (!known) {
                    known = true;
                    std::lock_guard guard(writersLock);
                    writers.insert(::gettid());
                }
                if (result.type == DedupAgent::Restore::ReadResult::Type::Data) {
                    std::memcpy(sink.data(), result.data, std::min<uint64_t>(result.len, sink.size()));
                    benchmark::DoNotOptimize(sink.data());
                }
                delivered += result.len;
            },
            nullptr, &opt);
        NewThreadSampler sampler;
        std::map<pid_t, uint64_t> oldThreads;
        for (const pid_t tid : sampler.before()) {
            oldThreads[tid] = threadRunNs(tid);
        }
        const uint64_t standInBefore = agent_bench::processCpuTicks(fixture.standInPid());
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        restorer.restore();
        state.PauseTiming();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        standInTicks += agent_bench::processCpuTicks(fixture.standInPid()) - standInBefore;
        const auto& started = sampler.stop();
        if (delivered != FileBytes) {
            state.SkipWithError("the restore delivered a wrong byte count");
            return;
        }
        // The stages start last to first, each its threads in turn: write, decompress, read.
        std::vector<pid_t> workers;
        for (const auto& [tid, thread] : started) {
            if (thread.name == workerName) {
                workers.push_back(tid);
            }
        }
        const auto firstDecompress = static_cast<size_t>(opt.threadNum.write);
        const auto firstRead = firstDecompress + static_cast<size_t>(opt.threadNum.decompress);
        if (workers.size() != stageThreads ||
            std::set<pid_t>(workers.begin(), workers.begin() + static_cast<long>(firstDecompress)) != writers) {
            state.SkipWithError("the stage threads were not recognised");
            return;
        }
        for (size_t i = 0; i < workers.size(); ++i) {
            const char* stage = i < firstDecompress ? "write" : i < firstRead ? "decompress" : "read";
            stageNs[stage] += static_cast<double>(started.at(workers[i]).ns);
        }
        for (const auto& [tid, thread] : started) {
            if (thread.name != workerName) {
                stageNs["rest"] += static_cast<double>(thread.ns);
            }
        }
        for (const auto& [tid, ns] : oldThreads) {
            // A thread that ended since reads 0; its time is lost, not negative.
            stageNs["rest"] += static_cast<double>(std::max(threadRunNs(tid), ns) - ns);
        }
        state.ResumeTiming();
    }
    const double gigabytes = static_cast<double>(state.iterations() * FileBytes) / 1e9;
    double clientNs = 0;
    for (const auto& [stage, ns] : stageNs) {
        state.counters["cpu_s/GB_" + stage] = ns / 1e9 / gigabytes;
        clientNs += ns;
    }
    state.counters["MB/s"] = gigabytes * 1000 / seconds;
    state.counters["client_cores"] = clientNs / 1e9 / seconds;
    state.counters["standin_cores"] =
        static_cast<double>(standInTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes));
}
BENCHMARK(BM_Restore)->Arg(0)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 1 MiB ranges read with ReadFile alone by Arg threads, each on its own client.
void BM_RawReadFile(benchmark::State& state)
{
    RestoreFixture& fixture = RestoreFixture::get();
    const auto threads = static_cast<uint64_t>(state.range(0));
    double seconds = 0;
    std::atomic<uint64_t> readerNs{0};
    uint64_t standInTicks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto stream = DedupAgent::Restore::createAndInitStream(fixture.streamAuth(), {}, std::nullopt, std::nullopt,
                                                               std::nullopt);
        DedupAgent::Restore::FragmentRestorer opener(stream, orvik::Path(FilePath));
        const uint64_t standInBefore = agent_bench::processCpuTicks(fixture.standInPid());
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        std::vector<std::thread> readers;
        for (uint64_t t = 0; t < threads; ++t) {
            readers.emplace_back([&, t] {
                const DedupAgent::Grpc::RestoreApi api(stream->auth(), nullptr);
                const uint64_t before = threadRunNs(::gettid());
                for (uint64_t offset = t * MiB; offset < FileBytes; offset += threads * MiB) {
                    benchmark::DoNotOptimize(api.read(opener.getFd(), offset, offset + MiB).size());
                }
                readerNs += threadRunNs(::gettid()) - before;
            });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        state.PauseTiming();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        standInTicks += agent_bench::processCpuTicks(fixture.standInPid()) - standInBefore;
        state.ResumeTiming();
    }
    const double gigabytes = static_cast<double>(state.iterations() * FileBytes) / 1e9;
    state.counters["MB/s"] = gigabytes * 1000 / seconds;
    state.counters["cpu_s/GB_read"] = static_cast<double>(readerNs) / 1e9 / gigabytes;
    state.counters["standin_cores"] =
        static_cast<double>(standInTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FileBytes));
}
BENCHMARK(BM_RawReadFile)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Limit_Lz4Decompress_4KiB(benchmark::State& state)
{
    std::string block(Block, '\0');
    fillCompressible(block.data(), 7);
    std::string packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(Block))), '\0');
    packed.resize(static_cast<size_t>(
        LZ4_compress_default(block.data(), packed.data(), static_cast<int>(Block), static_cast<int>(packed.size()))));
    std::string out(Block, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            LZ4_decompress_safe(packed.data(), out.data(), static_cast<int>(packed.size()), static_cast<int>(Block)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
}
BENCHMARK(BM_Limit_Lz4Decompress_4KiB);

} // namespace
