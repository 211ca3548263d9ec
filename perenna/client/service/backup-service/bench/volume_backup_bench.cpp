// The backup pipeline as the pipeline run job runs it: the real prepare, align and upload stages reading an ext4
// volume of a presented host (one unpartitioned loop-device disk, /dev/sda) through its used-block filter and writing
// it through the service's stream and a real PalisorProxy child into the stand-in server's benchmark mode (a process
// of its own), an LZ4 repository plain or encrypted. The volume is filled with incompressible unique files to 30% or
// 100% of its size and unmounted before the run. Counters: MB/s of the volume, MB/s of its used blocks, the device's
// own sequential read rate (1 MiB reads, its cache dropped first, as the run reads it), CPU-seconds per GB of the
// volume for the prepare, align and upload threads, the rest of this process, the worker and the server, and the
// host's load. Compare with the stream API's and the engine pipeline's rates, taken in the same session:
//   perenna-agent-bench --benchmark_filter='BM_ImageBackup/lz4_encrypted/full/quiet|BM_Pipeline/standin/lz4_encrypted'
// PALISOR_BENCH_DEVICE_MIB sets the volume size in MiB (default 4096). Needs root and loop devices.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "backup_target.h"
#include "event-handlers/backup/pipeline/backup_prepare_worker.h"
#include "palisor/testing/disk_host.h"
#include "support/build_tree.h"
#include "support/source_images.h"

namespace {

using namespace pipeline_bench;

constexpr const char* kVolume = "/dev/sda";
constexpr const char* kMountPoint = "/mnt";
constexpr uint64_t kFileBytes = 64 * kMiB;

// Files of unique random blocks under the mount point until `target` bytes of the file system are in use or it is
// full.
void fill(uint64_t target)
{
    std::vector<char> chunk(kMiB);
    uint64_t block = 0;
    for (int file = 0;; ++file) {
        struct statvfs fs {};
        ::statvfs(kMountPoint, &fs);
        if ((fs.f_blocks - fs.f_bfree) * fs.f_frsize >= target) {
            return;
        }
        const std::string path = std::string(kMountPoint) + "/fill-" + std::to_string(file);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw std::runtime_error("cannot create " + path);
        }
        for (uint64_t written = 0; written < kFileBytes; written += kMiB) {
            for (uint64_t at = 0; at < kMiB; at += agent_test::SourceImage::BlockSize) {
                agent_test::fillRandomBlock(chunk.data() + at, ++block);
            }
            if (::write(fd, chunk.data(), kMiB) != static_cast<ssize_t>(kMiB)) {
                const int error = errno;
                ::close(fd);
                if (error == ENOSPC || error == 0) {
                    return;
                }
                throw std::runtime_error("cannot write " + path);
            }
        }
        ::close(fd);
    }
}

uint64_t usedBytes()
{
    struct statvfs fs {};
    ::statvfs(kMountPoint, &fs);
    return (fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

void dropCache(int fd)
{
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
}

// MB/s of 1 MiB reads over the whole device, its cache dropped first; the cache dropped again after.
double deviceReadRate()
{
    const int fd = ::open(kVolume, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open the volume");
    }
    dropCache(fd);
    std::vector<char> buffer(kMiB);
    uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        bytes += static_cast<uint64_t>(got);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dropCache(fd);
    ::close(fd);
    return static_cast<double>(bytes) / 1e6 / seconds;
}

DiskInterval volumeInterval(uint64_t size)
{
    DiskInterval interval;
    interval.device_name = kVolume;
    interval.path = kVolume;
    interval.file_system = "ext4";
    interval.type = 1; // a snapshot of a volume: read through its used blocks
    interval.source_end = interval.destination_end = interval.disk_end = size;
    return interval;
}

// What the presented host's run hands back.
struct VolumeFigures {
    RunFigures run;
    double deviceMBs = 0;
    uint64_t used = 0;
};

// Runs in the presented host; a failure comes back as the status.
VolumeFigures backUpVolume(const BenchmarkServer& server, const service_test::BuildTree& build, uint64_t size,
                           int percent, bool encrypted)
{
    VolumeFigures figures;
    build.show();
    fill(size * static_cast<uint64_t>(percent) / 100);
    figures.used = usedBytes();
    ::sync();
    if (::umount(kMountPoint) != 0) {
        throw std::runtime_error("cannot unmount the volume");
    }
    figures.deviceMBs = deviceReadRate();
    StreamTarget target(server, encrypted);
    BackupContext context;
    StreamTarget::startRun(context, size, {volumeInterval(size)});
    Timed<BackupPrepareWorker> prepare(&context);
    figures.run = runPipeline(context, prepare, target.worker(), server.pid());
    return figures;
}

std::string serialised(const VolumeFigures& f)
{
    std::ostringstream out;
    out << f.run.seconds << ' ' << f.run.firstStageCpu << ' ' << f.run.alignCpu << ' ' << f.run.uploadCpu << ' '
        << f.run.restCpu << ' ' << f.run.workerCpu << ' ' << f.run.serverCpu << ' ' << f.deviceMBs << ' ' << f.used
        << ' ' << (f.run.status.empty() ? "-" : f.run.status);
    for (const auto& [name, ticks] : f.run.workerTicks) {
        std::string word = name;
        std::replace(word.begin(), word.end(), ' ', '_');
        out << ' ' << word << ' ' << ticks;
    }
    return out.str();
}

VolumeFigures parsed(const std::string& text)
{
    VolumeFigures f;
    std::istringstream in(text);
    in >> f.run.seconds >> f.run.firstStageCpu >> f.run.alignCpu >> f.run.uploadCpu >> f.run.restCpu >>
        f.run.workerCpu >> f.run.serverCpu >> f.deviceMBs >> f.used >> f.run.status;
    if (!in) {
        f.run.status = text.empty() ? "no answer from the presented host" : text;
    } else if (f.run.status == "-") {
        f.run.status.clear();
    }
    std::string name;
    uint64_t ticks = 0;
    while (in >> name >> ticks) {
        f.run.workerTicks[name] = ticks;
    }
    return f;
}

void BM_VolumeBackup(benchmark::State& state, int percent, bool encrypted)
{
    if (!programHasPrivateTmp() || ::access("/dev/loop-control", W_OK) != 0) {
        state.SkipWithError("needs root (a /tmp of the program's own, where the worker's sockets go) and loop devices");
        return;
    }
    const uint64_t size = sizeSetting("PALISOR_BENCH_DEVICE_MIB", 4096) * kMiB;
    palisor::testing::DiskHost host;
    host.addDisk("sda", size);
    host.format("sda", {"mkfs.ext4", "-q", "-F"});
    host.mountAt("sda", kMountPoint, "ext4");
    const BenchmarkServer server;
    const service_test::BuildTree build;
    const agent_bench::HostWindow window;
    for (auto _ : state) {
        int answer[2];
        if (::pipe2(answer, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        host.run([&] {
            std::string text;
            try {
                text = serialised(backUpVolume(server, build, size, percent, encrypted));
            } catch (const std::exception& e) {
                text = e.what();
            }
            (void)!::write(answer[1], text.data(), text.size());
        });
        ::close(answer[1]);
        std::string text;
        char buffer[512];
        for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<size_t>(got));
        }
        ::close(answer[0]);
        const VolumeFigures figures = parsed(text);
        if (!figures.run.status.empty()) {
            state.SkipWithError(("the backup failed: " + figures.run.status).c_str());
            return;
        }
        figures.run.report(state, "prepare", size);
        state.counters["used_MB"] = static_cast<double>(figures.used) / 1e6;
        state.counters["used_MB/s"] = static_cast<double>(figures.used) / 1e6 / figures.run.seconds;
        state.counters["device_MB/s"] = figures.deviceMBs;
    }
    window.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

const bool volumeCasesRegistered = [] {
    for (const int percent : {100, 30}) {
        for (const auto& [name, encrypted] : {std::pair{"plain", false}, {"encrypted", true}}) {
            benchmark::RegisterBenchmark(
                ("BM_VolumeBackup/lz4_" + std::string(name) + "/used:" + std::to_string(percent)).c_str(),
                [percent = percent, encrypted = encrypted](benchmark::State& state) {
                    BM_VolumeBackup(state, percent, encrypted);
                })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return true;
}();

} // namespace
