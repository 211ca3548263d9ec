// The real service daemon on a presented host, as the daemon end-to-end test runs it, measured: one backup-now as
// the figures of a pass (time to idle, the part spent preparing, CPU and peak RSS of the daemon, snaptool and
// PalisorProxy apart, sampled from /proc among the daemon's descendants only, since the host runs other programs
// too; what the appliance received), the machine's own limits to read them beside, and the host with its volume.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "palisor/testing/block_image.h"
#include "palisor/testing/command.h"
#include "palisor/testing/disk_host.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/process_table.h"
#include "private_tmp_of_program.h"
#include "records/json_text.h"
#include "support/backup_end_to_end_fixture.h"
#include "support/service_daemon_host.h"

namespace daemon_bench {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBlock = 4096;
constexpr int kIdle = 0x2000;
constexpr int kPreparing = 0x3002;
constexpr int kBackingUp = 0x3003;

inline uint64_t splitMix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

inline void fillRandom(std::string& buffer, uint64_t seed)
{
    uint64_t state = seed;
    for (size_t at = 0; at + 8 <= buffer.size(); at += 8) {
        const uint64_t value = splitMix(state);
        std::memcpy(buffer.data() + at, &value, 8);
    }
}

inline void writeAll(int fd, const std::string& data, uint64_t offset)
{
    if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(data.size())) {
        throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    }
}

// What the daemon and its descendants used, sampled from /proc: CPU ticks and peak RSS per program.
class ProcessSampler {
public:
    struct Usage {
        double cpuSeconds = 0;
        uint64_t peakRssKiB = 0;
    };

    explicit ProcessSampler(pid_t daemon) : _daemon(daemon), _thread([this] { _run(); }) {}
    ~ProcessSampler()
    {
        _stop = true;
        _thread.join();
    }
    ProcessSampler(const ProcessSampler&) = delete;
    ProcessSampler& operator=(const ProcessSampler&) = delete;

    // CPU since the last `restart`, and the peak RSS over it, of "daemon", "snaptool", "PalisorProxy" and "other".
    std::map<std::string, Usage> usage()
    {
        _sample();
        std::lock_guard lock(_mutex);
        std::map<std::string, Usage> byProgram;
        for (const auto& [pid, seen] : _seen) {
            Usage& usage = byProgram[seen.program];
            usage.cpuSeconds += static_cast<double>(seen.ticks - seen.startTicks) / _ticksPerSecond;
            usage.peakRssKiB = std::max(usage.peakRssKiB, seen.peakRssKiB);
        }
        return byProgram;
    }
    // Counts from now on: what ran before counts from its present CPU time, and peaks start again.
    void restart()
    {
        _sample();
        std::lock_guard lock(_mutex);
        for (auto it = _seen.begin(); it != _seen.end();) {
            if (!std::filesystem::exists("/proc/" + std::to_string(it->first))) {
                it = _seen.erase(it);
                continue;
            }
            it->second.startTicks = it->second.ticks;
            it->second.peakRssKiB = 0;
            ++it;
        }
    }

private:
    struct Seen {
        std::string program;
        uint64_t startTicks = 0;
        uint64_t ticks = 0;
        uint64_t peakRssKiB = 0;
    };
    struct Stat {
        std::string comm;
        pid_t parent = 0;
        uint64_t ticks = 0;
    };

    static bool readStat(pid_t pid, Stat& stat)
    {
        const std::string line = palisor::testing::statLine("/proc/" + std::to_string(pid) + "/stat");
        if (line.rfind(')') == std::string::npos) {
            return false;
        }
        stat.comm = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        uint64_t skip = 0;
        uint64_t user = 0;
        uint64_t system = 0;
        fields >> state >> stat.parent;
        for (int i = 0; i < 9; ++i) {
            fields >> skip;
        }
        fields >> user >> system;
        stat.ticks = user + system;
        return static_cast<bool>(fields);
    }

    // The resident set's high-water mark, which the kernel keeps per process.
    static uint64_t peakRss(pid_t pid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::strtoull(line.c_str() + 6, nullptr, 10);
            }
        }
        return 0;
    }

    void _sample()
    {
        std::map<pid_t, Stat> stats;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            Stat stat;
            if (readStat(std::stoi(name), stat)) {
                stats[std::stoi(name)] = stat;
            }
        }
        std::lock_guard lock(_mutex);
        for (const auto& [pid, stat] : stats) {
            pid_t up = pid;
            for (int depth = 0; up > 1 && up != _daemon && depth < 16; ++depth) {
                const auto parent = stats.find(up);
                up = parent == stats.end() ? 0 : parent->second.parent;
            }
            if (up != _daemon) {
                continue;
            }
            auto [it, added] = _seen.try_emplace(pid);
            Seen& seen = it->second;
            if (added) {
                seen.program = pid == _daemon                ? "daemon"
                               : stat.comm == "snaptool"     ? "snaptool"
                               : stat.comm == "PalisorProxy" ? "PalisorProxy"
                                                             : "other";
            }
            seen.ticks = std::max(seen.ticks, stat.ticks);
            // A process seen first after a restart counts its peak from its start.
            seen.peakRssKiB = std::max(seen.peakRssKiB, peakRss(pid));
        }
    }

    void _run()
    {
        while (!_stop) {
            _sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const pid_t _daemon;
    const double _ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::mutex _mutex;
    std::map<pid_t, Seen> _seen;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The steps of a backup, each ended by the first line of the daemon's log that holds its text after the previous
// step's line: those before its data, the data itself, which ends as a stream's does with its last checkpoint
// answered, and those after it; the pass ends with the daemon's idle status.
struct PassStep {
    const char* name;
    const char* logText;
};
inline constexpr PassStep kPassSteps[] = {
    {"backup-now handled, event queued", "Add event: "},
    {"worker's pass takes the event", "BackupRestoreWorker: event info: "},
    {"connection test", "Complete test connection"},
    {"chain to the stream-token request", "Return event: "},
    {"appliance's running-task update", "status changed into running"},
    {"worker's pass takes it again", "BackupRestoreWorker: event info: "},
    {"connection test again", "Complete test connection"},
    {"chain again to the worker's launch", "Launch worker"},
    {"worker's launch to the data", "Start to upload snapshot"},
    {"the data, to its last checkpoint", "checkpoint done"},
    {"upload stage's end", "BackupUploadWorker: stop"},
    {"pipeline's end to the completion jobs", "UpdateDeviceSpecBootableJob"},
    {"completion jobs to the finish report", "recv [POST](/agent-backup/v1/backup/finish)"},
    {"snapshot's transition, the task's end", "Remove event: "},
};
inline constexpr size_t kPassStepCount = std::size(kPassSteps);
inline constexpr size_t kBeforeDataStepCount = 9;
static_assert(std::string_view(kPassSteps[kBeforeDataStepCount].logText) == "checkpoint done");

// One backup as the figures of a pass, written by the measuring child into memory the benchmark shares.
struct Pass {
    // From the backup-now to the status's bare "Idle".
    double seconds = 0;
    // From the backup-now to the result read ("Idle - Successful" of `-s`): what an administrator waits for.
    double resultSeconds = 0;
    double preparingSeconds = 0;
    // Seconds after backup-now at which each step ended, as the log shows it (0: not seen); the last one before the
    // data starts the data phase, the data's own step ends it.
    double stepEnds[kPassStepCount] = {};
    // The snapshot stand-in's own work (its copies of the volume and its changed-unit maps), before the data and
    // during it: not the product's time.
    double standInBeforeData = 0;
    double standInInData = 0;
    double daemonCpu = 0;
    double snaptoolCpu = 0;
    double proxyCpu = 0;
    double otherCpu = 0;
    uint64_t daemonRssKiB = 0;
    uint64_t snaptoolRssKiB = 0;
    uint64_t proxyRssKiB = 0;
    uint64_t sentBytes = 0;
    uint64_t readBytes = 0;
    uint64_t newChunks = 0;
    uint64_t changedBytes = 0;
    bool completed = false;
};

// "stats sent-bytes <n> stored-chunks <n> read-bytes <n>"
inline std::map<std::string, uint64_t> applianceStats(service_test::ApplianceProgram& appliance)
{
    std::istringstream words(appliance.run("stats", "stats").back());
    std::map<std::string, uint64_t> stats;
    std::string word;
    words >> word;
    for (std::string key; words >> key;) {
        words >> stats[key];
    }
    return stats;
}

inline double dataStart(const Pass& pass)
{
    return pass.stepEnds[kBeforeDataStepCount - 1];
}

// The product's own time of a pass: the snapshot stand-in's own work left out.
inline double productSeconds(const Pass& pass)
{
    return pass.seconds - pass.standInBeforeData - pass.standInInData;
}
inline double beforeDataSeconds(const Pass& pass)
{
    return dataStart(pass) > 0 ? dataStart(pass) - pass.standInBeforeData : 0;
}
inline double dataEnd(const Pass& pass)
{
    return pass.stepEnds[kBeforeDataStepCount] > 0 ? pass.stepEnds[kBeforeDataStepCount] : pass.seconds;
}
inline double dataPhaseSeconds(const Pass& pass)
{
    return dataStart(pass) > 0 ? dataEnd(pass) - dataStart(pass) - pass.standInInData : 0;
}
inline double afterDataSeconds(const Pass& pass)
{
    return dataStart(pass) > 0 ? pass.seconds - dataEnd(pass) : 0;
}

// The text a file has grown by since the last read.
class GrowingFile {
public:
    explicit GrowingFile(std::string path) : _path(std::move(path)), _read(fileSize()) {}
    std::string readNew()
    {
        std::ifstream file(_path, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(_read));
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Only whole lines: a line being written is read with the next call.
        text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        _read += text.size();
        return text;
    }

private:
    uint64_t fileSize() const
    {
        std::error_code error;
        const uint64_t size = std::filesystem::file_size(_path, error);
        return error ? 0 : size;
    }
    const std::string _path;
    uint64_t _read;
};

// Stamps the end of each step as its log line appears, and the snapshot stand-in's own work as each of its lines
// appears.
class PassWatcher {
public:
    PassWatcher(Pass& pass, Clock::time_point start)
        : _pass(pass), _start(start), _log(service_test::kServiceLog),
          _standIn(std::string(kServiceWorkingDir) + "/driver/" + palisor::testing::kStandInSecondsFile)
    {}
    void look()
    {
        const double now = std::chrono::duration<double>(Clock::now() - _start).count();
        _pending += _log.readNew();
        const std::string_view pending(_pending);
        size_t at = 0;
        for (size_t end; _step < kPassStepCount && (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
            if (pending.substr(at, end - at).find(kPassSteps[_step].logText) != std::string::npos) {
                _pass.stepEnds[_step++] = now;
            }
        }
        _pending.erase(0, _step < kPassStepCount ? at : _pending.size());
        std::istringstream standIn(_standIn.readNew());
        for (double seconds = 0; standIn >> seconds;) {
            (dataStart(_pass) > 0 ? _pass.standInInData : _pass.standInBeforeData) += seconds;
        }
    }

private:
    Pass& _pass;
    const Clock::time_point _start;
    GrowingFile _log;
    GrowingFile _standIn;
    std::string _pending;
    size_t _step = 0;
};

// Whether the service settles before a backup is measured.
enum class Settle { First, No };
// How long after its bare "Idle" a backup's result may take to be read.
inline constexpr std::chrono::seconds kResultWait{60};

// The time of the last backup result the status holds ("last_backup_result"), empty while it has none.
inline std::string lastResultTime(const Json::Value& status)
{
    const Json::Value& result = status["content"]["last_backup_result"];
    return result.isObject() && result["last_backup_time"].isConvertibleTo(Json::stringValue)
               ? result["last_backup_time"].asString()
               : std::string();
}

// backup-now through the command socket, then the daemon's status every 100 ms until it is idle after a backup and
// has read the backup's result; the log and the stand-in's map times every 10 ms between. Settled first, it starts as
// a planned backup does, with the service settled into a long poll that the appliance holds; else as the demo's
// backups go, right after the one before.
inline void measureBackup(service_test::ApplianceProgram& appliance, ProcessSampler& sampler, Pass& pass,
                          Settle settle = Settle::First)
{
    if (settle == Settle::First) {
        appliance.run("settle 3000", "settled");
    }
    const Json::Value request = parseJson(R"({"action": "get_status"})");
    const std::string resultBefore = lastResultTime(service_test::askJson(request));
    const auto before = applianceStats(appliance);
    sampler.restart();
    const Clock::time_point start = Clock::now();
    PassWatcher watcher(pass, start);
    service_test::askJson(parseJson(R"({"action": "backup_now"})"));
    bool started = false;
    Clock::time_point preparing{};
    Clock::time_point backingUp{};
    Clock::time_point idleAt{};
    while (Clock::now() - start < std::chrono::hours(1)) {
        for (int look = 0; look < 10; ++look) {
            watcher.look();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const Json::Value status = service_test::askJson(request);
        const int code = status["status"].asInt();
        if (code == kPreparing && preparing == Clock::time_point{}) {
            preparing = Clock::now();
        }
        if (code == kBackingUp && backingUp == Clock::time_point{}) {
            backingUp = Clock::now();
        }
        started = started || code == kPreparing || code == kBackingUp;
        if (started && code == kIdle && !pass.completed) {
            pass.completed = true;
            idleAt = Clock::now();
            pass.seconds = std::chrono::duration<double>(idleAt - start).count();
        }
        const std::string result = lastResultTime(status);
        if (pass.completed && code == kIdle && !result.empty() && result != resultBefore) {
            pass.resultSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        // A result the service never reads leaves resultSeconds at 0.
        if (pass.completed && Clock::now() - idleAt > kResultWait) {
            break;
        }
    }
    // The log's last lines first, so that no step is stamped after the pass's end.
    watcher.look();
    if (preparing != Clock::time_point{} && backingUp != Clock::time_point{}) {
        pass.preparingSeconds = std::chrono::duration<double>(backingUp - preparing).count();
    }
    const auto usage = sampler.usage();
    const auto of = [&](const char* program) {
        const auto it = usage.find(program);
        return it == usage.end() ? ProcessSampler::Usage{} : it->second;
    };
    pass.daemonCpu = of("daemon").cpuSeconds;
    pass.snaptoolCpu = of("snaptool").cpuSeconds;
    pass.proxyCpu = of("PalisorProxy").cpuSeconds;
    pass.otherCpu = of("other").cpuSeconds;
    pass.daemonRssKiB = of("daemon").peakRssKiB;
    pass.snaptoolRssKiB = of("snaptool").peakRssKiB;
    pass.proxyRssKiB = of("PalisorProxy").peakRssKiB;
    const auto after = applianceStats(appliance);
    pass.sentBytes = after.at("sent-bytes") - before.at("sent-bytes");
    pass.newChunks = after.at("stored-chunks") - before.at("stored-chunks");
    pass.readBytes = after.at("read-bytes") - before.at("read-bytes");
}

// Sequential reads of the device, 1 MiB at a time past the page cache.
inline double deviceReadMBps(const std::string& device, uint64_t bytes)
{
    const int fd = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    void* buffer = nullptr;
    if (::posix_memalign(&buffer, 4096, kMiB) != 0) {
        ::close(fd);
        return 0;
    }
    const Clock::time_point start = Clock::now();
    uint64_t done = 0;
    for (ssize_t got; done < bytes && (got = ::pread(fd, buffer, kMiB, static_cast<off_t>(done))) > 0;) {
        done += static_cast<uint64_t>(got);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::free(buffer);
    ::close(fd);
    return static_cast<double>(done) / 1e6 / seconds;
}

// The machine's own rates on 4 KiB blocks over 256 MiB, in MB/s: SHA-256, AES-256-CTR, memcpy.
struct MachineLimits {
    double sha256 = 0;
    double aes256Ctr = 0;
    double memcpy = 0;

    static MachineLimits measure()
    {
        constexpr uint64_t total = 256 * kMiB;
        std::string source(64 * kMiB, '\0');
        fillRandom(source, 7);
        std::string target(kBlock, '\0');
        const auto rate = [&](const auto& perBlock) {
            const Clock::time_point start = Clock::now();
            for (uint64_t at = 0; at < total; at += kBlock) {
                perBlock(source.data() + at % source.size());
            }
            benchmark::DoNotOptimize(target.data());
            return static_cast<double>(total) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
        };
        MachineLimits limits;
        unsigned char digest[EVP_MAX_MD_SIZE];
        limits.sha256 = rate([&](const char* block) {
            unsigned int length = 0;
            EVP_Digest(block, kBlock, digest, &length, EVP_sha256(), nullptr);
        });
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        const unsigned char key[32] = {1};
        const unsigned char iv[16] = {2};
        EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_ctr(), key, iv, nullptr);
        limits.aes256Ctr = rate([&](const char* block) {
            int written = 0;
            EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, iv, nullptr);
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(target.data()), &written,
                              reinterpret_cast<const unsigned char*>(block), kBlock);
        });
        limits.memcpy = rate([&](const char* block) { std::memcpy(target.data(), block, kBlock); });
        return limits;
    }

    void report(benchmark::State& state, double deviceReadMBps) const
    {
        state.counters["limit_sha256_4KiB_MBps"] = sha256;
        state.counters["limit_aes256ctr_4KiB_MBps"] = aes256Ctr;
        state.counters["limit_memcpy_4KiB_MBps"] = memcpy;
        state.counters["limit_device_read_MBps"] = deviceReadMBps;
    }
};

inline void reportPass(benchmark::State& state, const std::string& name, const Pass& pass, double gigabytes)
{
    state.counters[name + "_seconds"] = pass.seconds;
    state.counters[name + "_result_seconds"] = pass.resultSeconds;
    state.counters[name + "_preparing_seconds"] = pass.preparingSeconds;
    state.counters[name + "_before_data_seconds"] = beforeDataSeconds(pass);
    state.counters[name + "_data_phase_seconds"] = dataPhaseSeconds(pass);
    state.counters[name + "_after_data_seconds"] = afterDataSeconds(pass);
    state.counters[name + "_snapshot_stand_in_seconds"] = pass.standInBeforeData + pass.standInInData;
    state.counters[name + "_read_MB"] = static_cast<double>(pass.readBytes) / 1e6;
    state.counters[name + "_sent_MB"] = static_cast<double>(pass.sentBytes) / 1e6;
    state.counters[name + "_new_chunks"] = static_cast<double>(pass.newChunks);
    state.counters[name + "_daemon_cpu_s_per_GB"] = pass.daemonCpu / gigabytes;
    state.counters[name + "_snaptool_cpu_s_per_GB"] = pass.snaptoolCpu / gigabytes;
    state.counters[name + "_proxy_cpu_s_per_GB"] = pass.proxyCpu / gigabytes;
    state.counters[name + "_other_cpu_s_per_GB"] = pass.otherCpu / gigabytes;
    state.counters[name + "_daemon_peak_rss_MiB"] = static_cast<double>(pass.daemonRssKiB) / 1024;
    state.counters[name + "_snaptool_peak_rss_MiB"] = static_cast<double>(pass.snaptoolRssKiB) / 1024;
    state.counters[name + "_proxy_peak_rss_MiB"] = static_cast<double>(pass.proxyRssKiB) / 1024;
}

// Whether the volumes' file fits in memory beside the rest of a run: it holds the disk's used blocks and the
// snapshots' changes, less than `bytes` for the images measured, which leaves as much again for the page cache.
inline bool volumesFitInMemory(uint64_t bytes)
{
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        uint64_t kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %lu kB", &kib) == 1) {
            return kib * 1024 >= 2 * bytes + 1024 * kMiB;
        }
    }
    return false;
}

// Runs `body` on a presented host whose one disk "sda" of `bytes` holds the root ext4 file system, filled by `fill`
// first, with the daemon started and registered with the appliance program (started with `applianceOptions`). The
// disk image and the snapshot stand-in's images live on a reflink XFS of their own, made in a sparse file, so that
// the stand-in's snapshot is a clone of the disk image and its changed blocks come from the clones' extent maps:
// both cost next to nothing beside the backup measured. That file is on a tmpfs when it fits in memory (below
// `scratch` otherwise): on a cloud disk the two loop devices under a snapshot serve scattered small reads at a few
// thousand a second, which an incremental would measure instead of the product. The appliance's repository folder
// lives below `scratch`, on disk. Runs in forked children: the figures go back through memory the caller shares
// (SharedFigures).
inline void onDaemonHost(uint64_t bytes, const std::string& scratch, const std::vector<std::string>& applianceOptions,
                         const std::function<void()>& fill,
                         const std::function<void(service_test::ApplianceProgram&, service_test::ServiceHost&)>& body)
{
    const std::string volumes = scratch + "/volumes";
    const std::string inMemory = scratch + "/volumes-memory";
    const bool fitsInMemory = volumesFitInMemory(bytes);
    std::filesystem::create_directories(volumes);
    std::filesystem::create_directories(inMemory);
    std::printf("volumes' file %s\n", fitsInMemory ? "in memory" : "on disk");
    palisor::testing::runInPrivateMounts(service_test::kServicePaths, [&] {
        std::optional<palisor::testing::ScopedMount> memory;
        if (fitsInMemory) {
            memory.emplace("tmpfs", inMemory, "tmpfs", 0, "mode=0700");
        }
        const std::string volumesImage = (fitsInMemory ? inMemory : scratch) + "/volumes.img";
        palisor::testing::makeSparseFile(volumesImage, 2 * bytes + 1024 * kMiB);
        const palisor::testing::LoopDevice volumesDevice(volumesImage);
        palisor::testing::runChecked({"mkfs.xfs", "-q", "-m", "reflink=1", volumesDevice.path()});
        const palisor::testing::ScopedMount volumesMount(volumesDevice.path(), volumes, "xfs", 0);
        const std::string snapshots = volumes + "/snapshots";
        std::filesystem::create_directories(snapshots);
        palisor::testing::DiskHost disk(volumes);
        disk.addDisk("sda", bytes);
        disk.format("sda", {"mkfs.ext4", "-q", "-F"});
        disk.mountAt("sda", "/", "ext4");
        const service_test::BuildTree build;
        disk.run([&] {
            build.show();
            fill();
            service_test::ServiceHost host;
            host.driver.set("mode", "live");
            const std::string images = std::string(kServiceWorkingDir) + "/driver/images";
            std::filesystem::create_directories(images);
            if (::mount(snapshots.c_str(), images.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return;
            }
            std::filesystem::create_directories(std::string(kServiceWorkingDir) + "/bin");
            std::filesystem::copy_file(SNAPTOOL_BIN, std::string(kServiceWorkingDir) + "/bin/snaptool");
            // Its long polls are held until an event comes, as a real appliance's are: polls answered a second
            // after they went out would go once every 10 s, and a backup's events would wait for that pace.
            std::vector<std::string> options = {"--poll-wait", "120"};
            options.insert(options.end(), applianceOptions.begin(), applianceOptions.end());
            service_test::ApplianceProgram appliance(scratch + "/appliance", options);
            ::setenv("DEDUP_SERVER_ADDRESS", appliance.address("dedup-address").c_str(), 1);
            host.start();
            if (host.pid <= 0) {
                return;
            }
            service_test::registerWith(appliance);
            body(appliance, host);
            host.stop();
        });
    });
    std::filesystem::remove_all(volumes);
    std::filesystem::remove_all(inMemory);
    std::filesystem::remove(scratch + "/volumes.img");
    std::filesystem::remove_all(scratch + "/appliance");
}

// Root, for loop devices and private mount namespaces, with a /tmp of the program's own, where the programs a run
// starts put their temporary files; the benchmark is skipped otherwise.
inline bool runsHere(benchmark::State& state)
{
    if (!pipeline_bench::programHasPrivateTmp()) {
        state.SkipWithError("needs root for loop devices, private mount namespaces and a /tmp of the program's own");
        return false;
    }
    return true;
}

// Figures a forked child writes and the benchmark reads once the child is gone.
template <typename T> class SharedFigures {
public:
    SharedFigures()
        : _memory(::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)),
          _figures(new (_memory) T)
    {}
    ~SharedFigures() { ::munmap(_memory, sizeof(T)); }
    SharedFigures(const SharedFigures&) = delete;
    SharedFigures& operator=(const SharedFigures&) = delete;
    T& operator*() const { return *_figures; }
    T* operator->() const { return _figures; }

private:
    void* _memory;
    T* _figures;
};

} // namespace daemon_bench
