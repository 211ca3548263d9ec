// Whole-image backup through the stream API as a backup client does it: a seeded disk image file
// (see seeded_image.h) read with its holes skipped, written with createAndInitStream and a
// ChunkedDedupFile through the real PalisorProxy (launched from this program's directory) to the
// stand-in backup server program in benchmark mode (LZ4 and encryption), over TLS as the worker speaks
// to an appliance (its encryption costs the upload stage as much again). BM_ImageBackup/full backs
// up the first version; BM_ImageBackup/incremental the second one (5% of the blocks changed) against
// it. Counters: wall time from stream creation to the answered checkpoint, MB/s of source, CPU
// seconds and peak RSS of the client (this process) and of the worker, the stand-in's cores, the
// stream's transferred bytes (stored) and new chunks (bytes left after dedup, in 4 KiB chunks), and
// the worker's stage use and CPU-seconds per GB of source by worker thread name, the cores of the
// client and worker together, the share of the run the writing thread was blocked (neither running
// nor runnable), the stand-in's share of all three processes' CPU, and the host's busy cores, steal
// share and load (host_load.h). Both cases run quiet and then beside a fixed load ("/quiet",
// "/loaded"), each load on a stand-in and repository of its own. Read them beside the machine's
// one-core rates:
//   --benchmark_filter='BM_ImageBackup|BM_Limit_(Sha256|Aes256Ctr|Memcpy)_4KiB'
// PALISOR_IMAGE_BENCH_MIB sets the image size in MiB (default 4096, a 4 GiB image) for a smaller run;
// PALISOR_IMAGE_BENCH_DIR keeps the two images there ("image-v1.img", "image-v2.img") for other tools
// (image_backup_others.py).
// Needs root: the worker's socket directory is root's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "benchmark_server.h"
#include "host_load.h"
#include "orvik/env_settings.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/temp_dir.h"
#include "seeded_image.h"
#include "stand_in_process.h"
#include "support/agent_destination.h"
#include "support/agent_repository.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-engine/worker/client.h"

namespace {

using DedupAgent::Backup::StreamAction;
using DedupAgent::Backup::StreamPtr;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Block = agent_bench::SeededImage::Block;
// One write slot.
constexpr uint64_t Piece = 2 * MiB;
constexpr uint64_t ImageSeed = 47;
constexpr const char* FirstVersion = "vm/image.img";
constexpr const char* SecondVersion = "vm/image-2.img";

uint64_t imageBytes()
{
    const char* setting = std::getenv("PALISOR_IMAGE_BENCH_MIB");
    return (setting != nullptr ? std::stoull(setting) : 4096) * MiB;
}

bool isZero(const char* block)
{
    return block[0] == 0 && std::memcmp(block, block + 1, Block - 1) == 0;
}

// Reads the image as a backup client does: holes found with SEEK_HOLE are written as holes, the
// data in pieces of one slot, zero blocks in it as zero runs.
void writeImage(DedupAgent::ChunkedDedupFile& file, const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        throw std::runtime_error("cannot open " + path);
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    std::string buffer(Piece, '\0');
    for (uint64_t offset = 0; offset < size;) {
        const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
        const uint64_t dataStart = data < 0 ? size : static_cast<uint64_t>(data);
        if (dataStart > offset) {
            file.writeHoleOrZero(DedupEngine::Hole, dataStart - offset, offset);
            offset = dataStart;
            continue;
        }
        const auto dataEnd = static_cast<uint64_t>(::lseek(fd, static_cast<off_t>(offset), SEEK_HOLE));
        const uint64_t length = std::min(Piece, dataEnd - offset);
        if (::pread(fd, buffer.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
            throw std::runtime_error("cannot read " + path);
        }
        for (uint64_t at = 0; at < length;) {
            const bool zero = isZero(buffer.data() + at);
            uint64_t end = at + Block;
            while (end < length && isZero(buffer.data() + end) == zero) {
                end += Block;
            }
            if (zero) {
                file.writeHoleOrZero(DedupEngine::Zero, end - at, offset + at);
            } else {
                file.writeBuffer(buffer.data() + at, end - at, offset + at);
            }
            at = end;
        }
        offset += length;
    }
    ::close(fd);
    file.close(DedupAgent::Backup::DedupFile::EndParams{size, ""});
    if (!file.waitClose(DedupAgent::Worker::Client::NoLimit)) {
        throw std::runtime_error("close of " + path + " not answered");
    }
}

// The two images, made once for all cases.
class ImageFiles {
public:
    ImageFiles() : _image(imageBytes(), ImageSeed)
    {
        const char* keep = std::getenv("PALISOR_IMAGE_BENCH_DIR");
        _imageDir = keep != nullptr ? keep : _images.path();
        _image.write(path(false), false);
        _image.write(path(true), true);
    }

    const agent_bench::SeededImage& image() const { return _image; }
    std::string path(bool second) const { return _imageDir + (second ? "/image-v2.img" : "/image-v1.img"); }

private:
    const agent_bench::SeededImage _image;
    palisor::testing::TempDir _images;
    std::string _imageDir;
};

// The stand-in, a working space for the worker's logs and an encrypted LZ4 repository: one for the
// full and the incremental backup under one load.
class ImageBench {
public:
    explicit ImageBench(const ImageFiles& files)
        : _files(files), _grpcPort(orvik::DefaultGrpcPortEnvKey, std::to_string(_standIn.port())),
          _workingSpace("VYRE_WORKING_SPACE", _workspace.path())
    {
        if (::mkdir((_workspace / "log").c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make the log directory");
        }
        agent_test::createAgentRepository(_root.path(), true);
        _keys->setPlainKey(std::string(32, 'k'));
    }

    struct Figures {
        double seconds = 0;
        double clientCpuSeconds = 0;
        double workerCpuSeconds = 0;
        double standInCpuSeconds = 0;
        double writerBlockedSeconds = 0;
        uint64_t clientPeakRssKiB = 0;
        uint64_t workerPeakRssKiB = 0;
        std::map<std::string, uint64_t> workerTicksByThread;
        DedupAgent::Backup::StreamStatistic statistic;
    };

    // One file through a new single-stream worker, from stream creation to the answered checkpoint.
    Figures backup(bool second)
    {
        const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
        Figures figures;
        agent_bench::resetPeakRss();
        const uint64_t clientBefore = agent_bench::processCpuTicks(::getpid());
        const uint64_t standInBefore = agent_bench::processCpuTicks(_standIn.pid());
        const agent_bench::ThreadSchedule writerBefore = agent_bench::ThreadSchedule::now();
        const auto start = std::chrono::steady_clock::now();
        StreamPtr stream = DedupAgent::Backup::createAndInitStream(
            orvik::Path(_root.path()),
            agent_test::krtDestination(_standIn.port(), agent_test::StreamToken, agent_test::Account,
                                       _standIn.caCertificate()),
            _keys, DedupAgent::StreamOperationMode{true, DedupAgent::BackupFileMode::Normal});
        {
            DedupAgent::ChunkedDedupFile file(
                stream, DedupAgent::Backup::DedupFile::BeginParams(orvik::Path(second ? SecondVersion : FirstVersion),
                                                                   "Linux", orvik::Path(second ? FirstVersion : ""),
                                                                   DedupEngine::FileExtraFlag(),
                                                                   orvik::TargetInfo{"vm", "image"}, {}, "chain-1"));
            writeImage(file, _files.path(second));
        }
        StreamAction::checkpoint(stream);
        auto [done, statistic] = StreamAction::waitCheckpoint(stream, DedupAgent::Worker::Client::NoLimit);
        figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const agent_bench::ThreadSchedule writerAfter = agent_bench::ThreadSchedule::now();
        if (!done || !statistic) {
            throw std::runtime_error("checkpoint not answered");
        }
        figures.writerBlockedSeconds =
            figures.seconds -
            static_cast<double>(writerAfter.ranNs + writerAfter.queuedNs - writerBefore.ranNs - writerBefore.queuedNs) /
                1e9;
        figures.statistic = *statistic;
        const pid_t worker = StreamAction::getProcessId(stream);
        figures.workerCpuSeconds = static_cast<double>(agent_bench::processCpuTicks(worker)) / ticksPerSecond;
        figures.workerTicksByThread = agent_bench::cpuTicksByThread(worker);
        figures.workerPeakRssKiB = agent_bench::processStatusKiB(worker, "VmHWM:");
        figures.clientCpuSeconds =
            static_cast<double>(agent_bench::processCpuTicks(::getpid()) - clientBefore) / ticksPerSecond;
        figures.standInCpuSeconds =
            static_cast<double>(agent_bench::processCpuTicks(_standIn.pid()) - standInBefore) / ticksPerSecond;
        figures.clientPeakRssKiB = agent_bench::processStatusKiB(::getpid(), "VmHWM:");
        return figures;
    }

    std::optional<Figures> full;

private:
    const ImageFiles& _files;
    const agent_bench::BenchmarkServer _standIn;
    palisor::testing::ScopedEnv _grpcPort;
    palisor::testing::TempDir _workspace;
    palisor::testing::ScopedEnv _workingSpace;
    palisor::testing::TempDir _root;
    const DedupAgent::CryptoKeyStorePtr _keys = std::make_shared<DedupAgent::CryptoKeyStore>();
};

std::unique_ptr<ImageFiles> imageFiles;
std::unique_ptr<ImageBench> imageBench;
// The load `imageBench` was made under: a full case run without its incremental leaves it behind.
bool imageBenchLoaded = false;

void report(benchmark::State& state, const ImageBench::Figures& figures, uint64_t sourceBytes)
{
    const DedupAgent::Backup::StreamProgress& progress = figures.statistic.getStreamProgress();
    const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double gigabytes = static_cast<double>(sourceBytes) / 1e9;
    const double clientCpu = figures.clientCpuSeconds + figures.workerCpuSeconds;
    state.SetIterationTime(figures.seconds);
    state.counters["wall_s"] = figures.seconds;
    state.counters["MB/s"] = static_cast<double>(sourceBytes) / 1e6 / figures.seconds;
    state.counters["client_cpu_s"] = figures.clientCpuSeconds;
    state.counters["worker_cpu_s"] = figures.workerCpuSeconds;
    state.counters["standin_cpu_s"] = figures.standInCpuSeconds;
    state.counters["client_cores"] = clientCpu / figures.seconds;
    state.counters["standin_share"] = figures.standInCpuSeconds / (clientCpu + figures.standInCpuSeconds);
    state.counters["writer_wait_share"] = figures.writerBlockedSeconds / figures.seconds;
    state.counters["client_peak_rss_MiB"] = static_cast<double>(figures.clientPeakRssKiB) / 1024;
    state.counters["worker_peak_rss_MiB"] = static_cast<double>(figures.workerPeakRssKiB) / 1024;
    state.counters["written_MB"] = static_cast<double>(progress.getTotalWrittenSize()) / 1e6;
    state.counters["stored_MB"] = static_cast<double>(progress.getTransferredSize()) / 1e6;
    state.counters["new_chunks"] = static_cast<double>(progress.getPostDedupedSize() / Block);
    for (const DedupAgent::Backup::ModuleProfiling& stage : figures.statistic.getModuleProfilings()) {
        state.counters["use_" + stage.moduleName] = stage.utilizeRatio;
    }
    for (const auto& [name, ticks] : figures.workerTicksByThread) {
        if (ticks != 0) {
            state.counters["cpu_s/GB_" + name] = static_cast<double>(ticks) / ticksPerSecond / gigabytes;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(sourceBytes));
}

void BM_ImageBackup(benchmark::State& state, bool incremental, bool loaded)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the worker's socket directory is root's");
        return;
    }
    if (!imageFiles) {
        imageFiles = std::make_unique<ImageFiles>();
    }
    if (imageBench && imageBenchLoaded != loaded) {
        imageBench.reset();
    }
    if (!imageBench) {
        imageBench = std::make_unique<ImageBench>(*imageFiles);
        imageBenchLoaded = loaded;
    }
    const agent_bench::FixedLoad load(loaded);
    const agent_bench::HostWindow host;
    for (auto _ : state) {
        if (!imageBench->full) {
            imageBench->full = imageBench->backup(false);
        }
        const ImageBench::Figures figures = incremental ? imageBench->backup(true) : *imageBench->full;
        report(state, figures, imageFiles->image().size());
    }
    host.report(state);
    if (!incremental) {
        state.counters["used_MB"] = static_cast<double>(imageFiles->image().usedBytes()) / 1e6;
        return;
    }
    state.counters["changed_blocks"] = static_cast<double>(imageFiles->image().changedBlocks());
    state.counters["changed_runs"] = static_cast<double>(imageFiles->image().changedRuns());
    // The incremental is the last case of its load; the loaded one the last to need the images.
    imageBench.reset();
    if (loaded) {
        imageFiles.reset();
    }
}

const bool imageCasesRegistered = [] {
    for (const auto& [loadName, loaded] : agent_bench::HostLoads) {
        for (const auto& [name, incremental] : {std::pair{"full", false}, {"incremental_5pct", true}}) {
            benchmark::RegisterBenchmark(
                (std::string("BM_ImageBackup/lz4_encrypted/") + name + "/" + loadName).c_str(),
                [incremental, loaded](benchmark::State& state) { BM_ImageBackup(state, incremental, loaded); })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

} // namespace
