// Whole-pipeline throughput of Normal-mode streams: MiB/s of source data through the real stage
// list on shared stage pools, for 1, 4 and 16 concurrent streams. The stand-in backup server runs
// as a program of its own in benchmark mode (uploads counted and dropped), so this process holds
// only the client; the Local kind writes buckets to a private tmpfs over /pv (see main.cpp).
// Counters: CPU-seconds per GB of source for each stage's threads (work, not waiting: the
// threads' own CPU time), for the session's feeder (the thread that reads the source into pooled
// buffers and cuts the jobs), for the rest of the process (gRPC) and for threads that ended within
// the run ("ended_threads": a grown pool's extra threads); the cores the client and the
// stand-in used and the stand-in's share of both; the share of the run the feeder was blocked (on
// the stages); peak and starting RSS; the host's busy cores, steal share and load (host_load.h).
// Every case runs quiet and then beside a fixed load ("/quiet", "/loaded"). The BM_Limit_* cases (and
// BM_Limit_Sha256_4KiB in the chunking benchmark) are the machine's one-core rates to read them against.
#include <benchmark/benchmark.h>
#include <linux/magic.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_load.h"
#include "orvik/crc32.h"
#include "orvik/env_settings.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/temp_dir.h"
#include "repo.pb.h"
#include "stand_in_process.h"
#include "support/agent_destination.h"
#include "support/pipeline.h"
#include "support/source_images.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace {

using namespace DedupAgent;
using agent_test::SourceImage;
using DedupEngine::CompressAlgorithm;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Block = SourceImage::BlockSize;
constexpr const char* LocalAccount = "bench-account";
constexpr const char* LocalPool = "/pv/bench-account/@data/@data_write/Pool";

enum class Content { Random, Zero, HalfDuplicate, Repeated, HalfDuplicateSecondVersion };

// The source of one stream's file, made block by block as the feeder reads it: unique random blocks
// get a seed of their run and stream, so the server has never seen them.
agent_test::SourceReader sourceOf(Content content, uint64_t bytes, uint64_t seedBase)
{
    return {bytes, {}, [content, seedBase](uint64_t offset, char* out, uint64_t length) {
                for (uint64_t at = 0; at < length; at += Block) {
                    const uint64_t block = (offset + at) / Block;
                    char* data = out + at;
                    switch (content) {
                    case Content::Random:
                        agent_test::fillRandomBlock(data, seedBase + block);
                        break;
                    case Content::Zero:
                        std::memset(data, 0, Block);
                        break;
                    case Content::HalfDuplicate:
                    case Content::HalfDuplicateSecondVersion:
                        // Every other block repeats one of the 16 blocks before it.
                        agent_test::fillRandomBlock(data, seedBase + (block % 2 == 0 ? block : block - 1 - block % 16));
                        break;
                    case Content::Repeated:
                        agent_test::fillRandomBlock(data, 42);
                        break;
                    }
                }
            }};
}

struct Case {
    CompressAlgorithm codec;
    bool encrypted;
    Content content;
    orvik::AuthInfo::AuthType kind;
    uint64_t streams;
    uint64_t bytes;
    bool loaded = false;
};

// One repository, stand-in and set of stage pools per benchmark case; new streams and files every run.
class PipelineBench {
public:
    explicit PipelineBench(const Case& c)
        : _case(c),
          _standIn(c.kind == orvik::AuthInfo::Local ? std::vector<std::string>{"--benchmark", "--account", LocalAccount}
                                                    : std::vector<std::string>{"--benchmark"}),
          _grpcPort(orvik::DefaultGrpcPortEnvKey, std::to_string(_standIn.port()))
    {
        if (c.kind == orvik::AuthInfo::Local) {
            std::filesystem::create_directories(LocalPool);
        }
        const DedupEngine::StorageAlgorithm algorithm{c.codec, c.encrypted ? DedupEngine::EncryptAlgorithm::X25519
                                                                           : DedupEngine::EncryptAlgorithm::NONE};
        DedupEngine::RepositoryAgent(orvik::Path(_root.path()))
            .create(algorithm, orvik::AgentRepoType::FS, c.kind, DedupEngine::DedupSource::Server);
        // A worker that may serve several streams: the per-stream stages get their two threads. The
        // first case of the process fixes the stage list for all, so every case says the same.
        _es = std::make_unique<EngineState>(orvik::Path(_root.path()),
                                            StreamOperationMode{false, BackupFileMode::Normal}, c.kind, [](bool) {});
    }
    ~PipelineBench()
    {
        _es->releaseBeforeExit();
        if (_case.kind == orvik::AuthInfo::Local) {
            std::filesystem::remove_all("/pv/bench-account");
        }
    }

    pid_t standInPid() const { return _standIn.pid(); }

    // Backs up one file per stream, each a new version of the file of the same stream when `reference`
    // names the run it follows; returns the source bytes.
    struct Files {
        std::vector<std::unique_ptr<StreamState>> streams;
        std::vector<OpenedFilePtr> files;
    };
    Files open(uint64_t run, std::optional<uint64_t> reference)
    {
        Files opened;
        for (uint64_t s = 0; s < _case.streams; ++s) {
            CryptoKeyWrapPtr key;
            if (_es->agentRepoInfo().isRepoEncrypted()) {
                key = std::make_unique<CryptoKeyWrap>();
                key->plainKey = std::make_unique<DedupEngine::Aes256CryptoKey>(std::string(32, 'k'));
            }
            auto& stream = *opened.streams.emplace_back(std::make_unique<StreamState>(
                *_es, agent_test::destinationOf(_case.kind, _standIn.port()), std::move(key)));
            const std::string path = _path(run, s);
            const std::string last = reference ? _path(*reference, s) : std::string();
            Grpc::BackupApi api(stream.auth(), stream.getRetryPolicy());
            const auto file = api.openForWrite(orvik::Path(path), orvik::Path(last), 0, orvik::TargetInfo(), {});
            stream.progress().add(orvik::Path(path));
            opened.files.push_back(std::make_shared<OpenedFile>(orvik::Path(path), orvik::Path(last), file.file_id(),
                                                                DedupEngine::FileExtraFlag(), OpenedFile::Defragments{},
                                                                stream.isLastVersionDedupDataExist(file)));
        }
        return opened;
    }
    void backup(Files& opened, Content content, uint64_t seedRun)
    {
        std::vector<std::unique_ptr<agent_test::OrderedJobs>> jobs;
        std::vector<agent_test::StreamRun> runs;
        for (uint64_t s = 0; s < _case.streams; ++s) {
            auto& cut = *jobs.emplace_back(std::make_unique<agent_test::OrderedJobs>(
                sourceOf(content, _case.bytes, (seedRun << 40) + (s << 32)), opened.files[s], _buffers));
            runs.push_back({*opened.streams[s], cut.count(), [&cut](uint64_t n) { return cut.job(n); }});
        }
        const auto errors = agent_test::runStreams(_owner, _pools, runs, std::chrono::minutes(30));
        if (!errors.empty()) {
            throw std::runtime_error(errors.front());
        }
        for (uint64_t s = 0; s < _case.streams; ++s) {
            Grpc::BackupApi(opened.streams[s]->auth(), opened.streams[s]->getRetryPolicy())
                .close(*opened.files[s]->fileID, static_cast<int64_t>(_case.bytes));
        }
    }
    // Buckets a Local run wrote go, so the runs do not add up in memory.
    void dropLocalBuckets() const
    {
        if (_case.kind == orvik::AuthInfo::Local) {
            for (const auto& entry : std::filesystem::directory_iterator(LocalPool)) {
                std::filesystem::remove_all(entry.path());
            }
        }
    }

private:
    static std::string _path(uint64_t run, uint64_t stream)
    {
        return "bench/" + std::to_string(run) + "/" + std::to_string(stream) + ".img";
    }

    const Case _case;
    palisor::testing::TempDir _root;
    agent_bench::StandInProcess _standIn;
    palisor::testing::ScopedEnv _grpcPort;
    boost::asio::io_context _owner;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _ownerKeptOpen{_owner.get_executor()};
    agent_test::StagePools _pools{_owner};
    const std::shared_ptr<DedupEngine::ChunkBufferPool> _buffers =
        DedupEngine::ChunkBufferPool::create(agent_test::OrderedJobs::JobBytes, 64);
    std::unique_ptr<EngineState> _es;
};

void BM_Pipeline(benchmark::State& state, Case c)
{
    struct statfs pv {};
    if (c.kind == orvik::AuthInfo::Local && (::statfs("/pv", &pv) != 0 || pv.f_type != TMPFS_MAGIC)) {
        state.SkipWithError("the Local kind needs the private /pv that main sets up as root");
        return;
    }
    PipelineBench bench(c);
    const agent_bench::FixedLoad load(c.loaded);
    const agent_bench::HostWindow host;
    const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const uint64_t baseRssKiB = agent_bench::processStatusKiB(::getpid(), "VmRSS:");
    agent_bench::resetPeakRss();
    std::map<std::string, uint64_t> ticks;
    uint64_t standInTicks = 0;
    uint64_t clientTicks = 0;
    uint64_t endedTicks = 0;
    double seconds = 0;
    uint64_t feederActiveNs = 0;
    uint64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t thisRun = run++;
        std::optional<uint64_t> reference;
        if (c.content == Content::HalfDuplicateSecondVersion) {
            auto first = bench.open(thisRun * 2, std::nullopt);
            bench.backup(first, Content::HalfDuplicate, thisRun);
            bench.dropLocalBuckets();
            reference = thisRun * 2;
        }
        auto files = bench.open(thisRun * 2 + 1, reference);
        const auto before = agent_bench::cpuTicksByThread(::getpid(), ::gettid(), "feeder");
        const uint64_t clientBefore = agent_bench::processCpuTicks(::getpid());
        const uint64_t standInBefore = agent_bench::processCpuTicks(bench.standInPid());
        const agent_bench::ThreadSchedule feederBefore = agent_bench::ThreadSchedule::now();
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        bench.backup(files, c.content, thisRun);
        state.PauseTiming();
        const agent_bench::ThreadSchedule feederAfter = agent_bench::ThreadSchedule::now();
        feederActiveNs += feederAfter.ranNs + feederAfter.queuedNs - feederBefore.ranNs - feederBefore.queuedNs;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        standInTicks += agent_bench::processCpuTicks(bench.standInPid()) - standInBefore;
        const uint64_t clientGained = agent_bench::processCpuTicks(::getpid()) - clientBefore;
        clientTicks += clientGained;
        uint64_t namedGained = 0;
        for (const auto& [name, value] :
             agent_bench::ticksGained(before, agent_bench::cpuTicksByThread(::getpid(), ::gettid(), "feeder"))) {
            ticks[name] += value;
            namedGained += value;
        }
        // Threads that ended within the run (a grown pool's extra threads) count only in the process.
        endedTicks += clientGained > namedGained ? clientGained - namedGained : 0;
        bench.dropLocalBuckets();
        state.ResumeTiming();
    }
    const uint64_t sourceBytes = state.iterations() * c.streams * c.bytes;
    const double gigabytes = static_cast<double>(sourceBytes) / 1e9;
    for (const auto& [name, value] : ticks) {
        // Stages of other modes and idle library threads stay out of the table.
        if (value != 0) {
            state.counters["cpu_s/GB_" + name] = static_cast<double>(value) / ticksPerSecond / gigabytes;
        }
    }
    state.counters["cpu_s/GB_ended_threads"] = static_cast<double>(endedTicks) / ticksPerSecond / gigabytes;
    state.counters["MiB/s"] = static_cast<double>(sourceBytes) / MiB / seconds;
    state.counters["client_cores"] = static_cast<double>(clientTicks) / ticksPerSecond / seconds;
    state.counters["standin_cores"] = static_cast<double>(standInTicks) / ticksPerSecond / seconds;
    state.counters["standin_share"] =
        static_cast<double>(standInTicks) / static_cast<double>(standInTicks + clientTicks);
    // The feeder is the writer: the share of the run it was blocked, neither running nor runnable.
    state.counters["feeder_wait_share"] = 1 - static_cast<double>(feederActiveNs) / 1e9 / seconds;
    host.report(state);
    state.counters["peak_rss_MiB"] = static_cast<double>(agent_bench::processStatusKiB(::getpid(), "VmHWM:")) / 1024;
    state.counters["start_rss_MiB"] = static_cast<double>(baseRssKiB) / 1024;
    state.SetBytesProcessed(static_cast<int64_t>(sourceBytes));
}

const bool pipelineCasesRegistered = [] {
    const std::pair<const char*, Content> contents[] = {{"random", Content::Random},
                                                        {"zero", Content::Zero},
                                                        {"half_duplicate", Content::HalfDuplicate},
                                                        {"repeated", Content::Repeated},
                                                        {"half_duplicate_v2", Content::HalfDuplicateSecondVersion}};
    // Each case quiet, then beside the fixed load.
    const auto add = [](const std::string& name, const Case& c) {
        for (const auto& [loadName, loaded] : agent_bench::HostLoads) {
            Case run = c;
            run.loaded = loaded;
            benchmark::RegisterBenchmark((name + "/" + loadName).c_str(), BM_Pipeline, run)
                ->UseRealTime()
                ->Iterations(c.bytes * c.streams >= 1024 * MiB ? 1 : 2)
                ->Unit(benchmark::kMillisecond);
        }
    };
    // Every data kind with LZ4 and encryption, on both kinds, 1, 4 and 16 streams, 256 MiB and 1 GiB.
    // A Local run keeps its buckets in the tmpfs until it ends: 16 streams would hold 16 GiB there.
    for (const auto& [kindName, kind] :
         {std::pair{"standin", orvik::AuthInfo::Krt}, {"local", orvik::AuthInfo::Local}}) {
        for (const uint64_t streams : {1, 4, 16}) {
            if (kind == orvik::AuthInfo::Local && streams > 4) {
                continue;
            }
            for (const uint64_t bytes : {256 * MiB, 1024 * MiB}) {
                for (const auto& [contentName, content] : contents) {
                    add(std::string("BM_Pipeline/") + kindName + "/lz4_encrypted/" + contentName +
                            "/streams:" + std::to_string(streams) + "/MiB:" + std::to_string(bytes / MiB),
                        Case{CompressAlgorithm::LZ4, true, content, kind, streams, bytes});
                }
            }
        }
    }
    // The other codec settings, one stream of 256 MiB.
    for (const auto& [codecName, codec, encrypted] : {std::tuple{"lz4_plain", CompressAlgorithm::LZ4, false},
                                                      {"zstd_plain", CompressAlgorithm::ZSTD, false},
                                                      {"zstd_encrypted", CompressAlgorithm::ZSTD, true}}) {
        for (const auto& [contentName, content] : contents) {
            add(std::string("BM_Pipeline/standin/") + codecName + "/" + contentName + "/streams:1/MiB:256",
                Case{codec, encrypted, content, orvik::AuthInfo::Krt, 1, 256 * MiB});
        }
    }
    return true;
}();

std::string randomBlock()
{
    std::string block(Block, '\0');
    agent_test::fillRandomBlock(block.data(), 1);
    return block;
}

void BM_Limit_Lz4_4KiB(benchmark::State& state)
{
    const std::string block = randomBlock();
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(Block))), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            LZ4_compress_default(block.data(), out.data(), static_cast<int>(Block), static_cast<int>(out.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
}
BENCHMARK(BM_Limit_Lz4_4KiB);

// The key schedule once, a new counter block per 4 KiB chunk: as the encrypting stage does.
void BM_Limit_Aes256Ctr_4KiB(benchmark::State& state)
{
    const std::string key(32, 'k');
    const std::string iv(16, 'i');
    std::string block = randomBlock();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_ctr(), reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
    int written = 0;
    for (auto _ : state) {
        EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &written,
                          reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(Block));
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
}
BENCHMARK(BM_Limit_Aes256Ctr_4KiB);

void BM_Limit_Crc32_4KiB(benchmark::State& state)
{
    const std::string block = randomBlock();
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvik::crc32(0, block.data(), block.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
}
BENCHMARK(BM_Limit_Crc32_4KiB);

// Copies 4 KiB blocks out of a 4 MiB buffer, as a feeder that copied every block would.
void BM_Limit_Memcpy_4KiB(benchmark::State& state)
{
    std::string source(4 * MiB, 'x');
    std::string target(Block, '\0');
    uint64_t at = 0;
    for (auto _ : state) {
        std::memcpy(target.data(), source.data() + at, Block);
        benchmark::DoNotOptimize(target.data());
        at = (at + Block) % source.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
}
BENCHMARK(BM_Limit_Memcpy_4KiB);

} // namespace
