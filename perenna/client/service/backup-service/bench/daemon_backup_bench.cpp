// The real palisor-agent-service backing up an ext4 volume on backup-now, as the daemon end-to-end test runs it: the
// volume (4 GiB, PALISOR_BENCH_VOLUME_MIB changes it) is 60% used by files of unique random data, copies of earlier
// files and zeros; a full backup, then one after 5% of the used blocks were rewritten in place. The loopback
// appliance runs in its benchmark mode, so uploads are counted and dropped. Reported per pass: the time from
// backup-now until the daemon is idle again (and the part spent preparing, the snapshot stand-in's copy of the volume
// included), MB/s of the volume's used bytes, CPU-seconds per GB read of the daemon, snaptool and PalisorProxy apart
// (sampled from /proc, descendants of the daemon only, since the host runs other helpers' programs), their peak RSS,
// MB sent beside MB changed, new chunks; beside the machine's SHA-256, AES-256-CTR and memcpy rates on 4 KiB blocks
// and the volume's sequential read rate, and the host's load. Needs root and loop devices; skips otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_run.h"
#include "host_load.h"
#include "palisor/testing/temp_dir.h"

namespace {

using namespace daemon_bench;

constexpr uint64_t kFileBytes = 8 * kMiB;
constexpr uint64_t kRunBlocks = 8;
constexpr const char* kDataDir = "/bench-data";

uint64_t volumeBytes()
{
    const char* mib = std::getenv("PALISOR_BENCH_VOLUME_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 4096) * kMiB;
}

// Files of 8 MiB up to `bytes`: of each ten, six unique random, two copies of an earlier random file, two zeros.
std::vector<std::string> writeVolumeFiles(uint64_t bytes)
{
    std::filesystem::create_directories(kDataDir);
    std::vector<std::string> files;
    std::vector<uint64_t> randomSeeds;
    std::string content(kFileBytes, '\0');
    for (uint64_t i = 0; i * kFileBytes < bytes; ++i) {
        const uint64_t kind = i % 10;
        if (kind < 6 || randomSeeds.empty()) {
            randomSeeds.push_back(i + 1);
            fillRandom(content, i + 1);
        } else if (kind < 8) {
            fillRandom(content, randomSeeds[(i * 7919) % randomSeeds.size()]);
        } else {
            std::fill(content.begin(), content.end(), '\0');
        }
        const std::string path = std::string(kDataDir) + "/file" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        writeAll(fd, content, 0);
        ::close(fd);
        files.push_back(path);
    }
    ::sync();
    return files;
}

// Rewrites one run of eight blocks in each twenty runs of every file with new random data, in place; the bytes
// rewritten.
uint64_t changeFivePercent(const std::vector<std::string>& files)
{
    std::string run(kRunBlocks * kBlock, '\0');
    uint64_t changed = 0;
    uint64_t seed = 0xC0FFEE;
    for (const std::string& path : files) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const uint64_t runs = kFileBytes / run.size();
        for (uint64_t group = 0; group < runs / 20; ++group) {
            const uint64_t place = group * 20 + splitMix(seed) % 20;
            fillRandom(run, splitMix(seed));
            writeAll(fd, run, place * run.size());
            changed += run.size();
        }
        ::close(fd);
    }
    ::sync();
    return changed;
}

struct Figures {
    Pass full;
    Pass incremental;
    uint64_t usedBytes = 0;
    double deviceReadMBps = 0;
};

// The volume filled, the daemon registered with the appliance in benchmark mode; the two passes.
void runBothPasses(Figures& figures)
{
    const uint64_t bytes = volumeBytes();
    const palisor::testing::TempDir scratch("/var/tmp");
    std::vector<std::string> files;
    onDaemonHost(
        bytes, scratch.path(), {"--benchmark"},
        [&] {
            files = writeVolumeFiles(bytes * 6 / 10);
            figures.usedBytes = files.size() * kFileBytes;
            figures.deviceReadMBps = deviceReadMBps("/dev/sda", 1024 * kMiB);
        },
        [&](service_test::ApplianceProgram& appliance, service_test::ServiceHost& host) {
            ProcessSampler sampler(host.pid);
            measureBackup(appliance, sampler, figures.full);
            figures.incremental.changedBytes = changeFivePercent(files);
            measureBackup(appliance, sampler, figures.incremental);
        });
}

void BM_DaemonBackupNow(benchmark::State& state)
{
    if (!runsHere(state)) {
        return;
    }
    const MachineLimits limits = MachineLimits::measure();
    const SharedFigures<Figures> shared;
    Figures& figures = *shared;
    for (auto _ : state) {
        const agent_bench::HostWindow host;
        runBothPasses(figures);
        host.report(state);
        state.SetIterationTime(figures.full.seconds + figures.incremental.seconds);
    }
    if (!figures.full.completed || !figures.incremental.completed) {
        state.SkipWithError("a backup did not complete; the daemon's log is in the private namespace");
    }
    const double usedGB = static_cast<double>(figures.usedBytes) / 1e9;
    state.counters["volume_used_MB"] = usedGB * 1e3;
    state.counters["full_MBps"] = figures.full.seconds > 0 ? usedGB * 1e3 / figures.full.seconds : 0;
    state.counters["full_backing_up_MBps"] = figures.full.seconds > figures.full.preparingSeconds
                                                 ? usedGB * 1e3 / (figures.full.seconds - figures.full.preparingSeconds)
                                                 : 0;
    reportPass(state, "full", figures.full, std::max(usedGB, 1e-9));
    // The incremental reads the changed blocks' places; per GB of the bytes changed.
    state.counters["incr_changed_MB"] = static_cast<double>(figures.incremental.changedBytes) / 1e6;
    reportPass(state, "incr", figures.incremental,
               std::max(static_cast<double>(figures.incremental.changedBytes) / 1e9, 1e-9));
    limits.report(state, figures.deviceReadMBps);
}

BENCHMARK(BM_DaemonBackupNow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
