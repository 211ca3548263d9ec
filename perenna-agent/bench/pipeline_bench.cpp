// Whole-pipeline throughput of a Normal-mode stream against the loopback backup server (data
// channel kind): MB/s of source data through the real stage list with each stage's busy time
// (summed over its threads, per GB of source data) and the process's peak RSS. The machine's own
// rates for 4 KiB blocks (SHA-256 in the chunking benchmark; LZ4 and AES-256-CTR here) are the
// limits to read them against.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>

#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_destination.h"
#include "support/pipeline.h"
#include "support/source_images.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/repository/bucket_util.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace {

using namespace DedupAgent;
using agent_test::SourceImage;
using DedupEngine::CompressAlgorithm;

constexpr uint64_t ImageBytes = 256 * 1024 * 1024;
constexpr uint64_t Block = SourceImage::BlockSize;

enum class Content { Random, Zero, HalfDuplicate, Repeated };

// Unique random blocks get a fresh seed every run, so the server has never seen them.
SourceImage imageOf(Content content, uint64_t run)
{
    SourceImage image;
    image.bytes.assign(ImageBytes, '\0');
    for (uint64_t block = 0; block < ImageBytes / Block; ++block) {
        char* data = image.bytes.data() + block * Block;
        switch (content) {
        case Content::Random:
            agent_test::fillRandomBlock(data, (run << 32) + block);
            break;
        case Content::Zero:
            break;
        case Content::HalfDuplicate:
            // Every other block repeats one of the 16 blocks before it.
            agent_test::fillRandomBlock(data, (run << 32) + (block % 2 == 0 ? block : block - 1 - block % 16));
            break;
        case Content::Repeated:
            agent_test::fillRandomBlock(data, 42);
            break;
        }
    }
    return image;
}

uint64_t peakRssKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One repository, server and set of pools per benchmark; a new stream and file every run.
class PipelineBench {
public:
    PipelineBench(CompressAlgorithm codec, bool encrypted)
    {
        const DedupEngine::StorageAlgorithm algorithm{codec, encrypted ? DedupEngine::EncryptAlgorithm::X25519
                                                                       : DedupEngine::EncryptAlgorithm::NONE};
        DedupEngine::RepositoryAgent(orvik::Path(_root.path()))
            .create(algorithm, orvik::AgentRepoType::FS, orvik::AuthInfo::Krt, DedupEngine::DedupSource::Server);
        _es =
            std::make_unique<EngineState>(orvik::Path(_root.path()), StreamOperationMode{true, BackupFileMode::Normal},
                                          orvik::AuthInfo::Krt, [](bool) {});
    }
    ~PipelineBench() { _es->releaseBeforeExit(); }

    // Backs the image up as a new file; returns the stages' busy milliseconds.
    std::map<std::string, uint64_t> backup(const SourceImage& image, uint64_t run)
    {
        CryptoKeyWrapPtr key;
        if (_es->agentRepoInfo().isRepoEncrypted()) {
            key = std::make_unique<CryptoKeyWrap>();
            key->plainKey = std::make_unique<DedupEngine::Aes256CryptoKey>(std::string(32, 'k'));
        }
        StreamState stream(*_es, agent_test::krtDestination(_server.port()), std::move(key));
        const std::string path = "bench/" + std::to_string(run) + ".img";
        Grpc::BackupApi api(stream.auth(), stream.getRetryPolicy());
        const auto opened = api.openForWrite(orvik::Path(path), orvik::Path(), 0, orvik::TargetInfo(), {});
        stream.progress().add(orvik::Path(path));
        const auto file = std::make_shared<OpenedFile>(orvik::Path(path), orvik::Path(), opened.file_id(),
                                                       DedupEngine::FileExtraFlag(), OpenedFile::Defragments{}, false);
        const agent_test::OrderedJobs jobs(image, file);
        const auto before = busyMilliseconds();
        const auto errors =
            agent_test::runStream(_owner, _pools, stream, jobs.count(), [&jobs](uint64_t n) { return jobs.job(n); });
        if (!errors.empty()) {
            throw std::runtime_error(errors.front());
        }
        auto busy = busyMilliseconds();
        for (auto& [stage, ms] : busy) {
            ms -= before.count(stage) ? before.at(stage) : 0;
        }
        api.close(opened.file_id(), static_cast<int64_t>(image.size()));
        _dropStoredBuckets(path, stream.getSequenceID());
        return busy;
    }

private:
    std::map<std::string, uint64_t> busyMilliseconds() const
    {
        std::map<std::string, uint64_t> busy;
        for (const auto& [type, pool] : _pools.all()) {
            const auto perThread = pool->getRunningMilliSeconds();
            busy[strModuleType(type)] = std::accumulate(perThread.begin(), perThread.end(), uint64_t{0});
        }
        return busy;
    }
    // The loopback server keeps uploads in memory; the runs would otherwise add up.
    void _dropStoredBuckets(const std::string& path, uint64_t sequenceId)
    {
        const auto stored = _service.file(path);
        std::set<uint64_t> dropped;
        for (const auto& segment : stored.value().segments) {
            if (segment.hasAddress() && dropped.insert(segment.getAddress().getAddrID()).second) {
                const auto& address = segment.getAddress();
                _server.dataChannel().eraseFile(
                    DedupEngine::getBucketRelativePath(address.getStreamID(), address.getBucketID()).str() + "." +
                    std::to_string(sequenceId));
            }
        }
    }

    palisor::testing::TempDir _root;
    palisor::testing::LoopbackBackupServer _server;
    palisor::testing::StatefulBackupService _service{_server};
    boost::asio::io_context _owner;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _ownerKeptOpen{_owner.get_executor()};
    agent_test::StagePools _pools{_owner};
    std::unique_ptr<EngineState> _es;
};

void BM_Pipeline(benchmark::State& state, CompressAlgorithm codec, bool encrypted, Content content)
{
    PipelineBench bench(codec, encrypted);
    resetPeakRss();
    std::map<std::string, uint64_t> busy;
    uint64_t run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const SourceImage image = imageOf(content, run);
        state.ResumeTiming();
        for (const auto& [stage, ms] : bench.backup(image, run++)) {
            busy[stage] += ms;
        }
    }
    const double gigabytes = static_cast<double>(state.iterations() * ImageBytes) / 1e9;
    for (const auto& [stage, ms] : busy) {
        state.counters["ms/GB_" + stage] = static_cast<double>(ms) / gigabytes;
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ImageBytes));
}

const bool pipelineCasesRegistered = [] {
    const std::pair<const char*, CompressAlgorithm> codecs[] = {{"lz4", CompressAlgorithm::LZ4},
                                                                {"zstd", CompressAlgorithm::ZSTD}};
    const std::pair<const char*, Content> contents[] = {{"random", Content::Random},
                                                        {"zero", Content::Zero},
                                                        {"half_duplicate", Content::HalfDuplicate},
                                                        {"repeated", Content::Repeated}};
    for (const auto& [codecName, codec] : codecs) {
        for (const bool encrypted : {false, true}) {
            for (const auto& [contentName, content] : contents) {
                const std::string name =
                    std::string("BM_Pipeline/") + codecName + (encrypted ? "_encrypted_" : "_plain_") + contentName;
                benchmark::RegisterBenchmark(name.c_str(), BM_Pipeline, codec, encrypted, content)
                    ->UseRealTime()
                    ->MinTime(2)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return true;
}();

void BM_Limit_Lz4_4KiB(benchmark::State& state)
{
    std::string block(Block, '\0');
    agent_test::fillRandomBlock(block.data(), 1);
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(Block))), '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            LZ4_compress_default(block.data(), out.data(), static_cast<int>(Block), static_cast<int>(out.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
}
BENCHMARK(BM_Limit_Lz4_4KiB);

void BM_Limit_Aes256Ctr_4KiB(benchmark::State& state)
{
    const std::string key(32, 'k');
    const std::string iv(16, 'i');
    std::string block(Block, 'x');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0;
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()));
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &written,
                          reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(Block));
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Block));
}
BENCHMARK(BM_Limit_Aes256Ctr_4KiB);

} // namespace
