// The whole product beside restic and borg on one image: the seeded image of the agent's image benchmark (8 GiB,
// PALISOR_BENCH_IMAGE_MIB changes it; 60% used) as a sparse file on an ext4 volume of its size, backed up by the real
// daemon on backup-now (full, then after the image's second version was written over it in place: 5% of its blocks),
// against the appliance in its benchmark mode; then, against the stateful appliance, a full backup of the second
// version and its restore by palisor-restore-version, checked file for file after a read-only mount. restic and
// borg, when installed, back up the same two versions under one file name and restore the second, each restore
// timed until what it wrote is on disk (the restore program's fsync; a sync of the peers' files after them). One table
// of the run on standard output: per pass the wall time (the product's without the snapshot stand-in's own work, its
// copies of the volume and change maps, shown apart), the steps before the data, the data phase (to the upload's last
// checkpoint answered, as a stream's ends) and the steps after it apart, MB/s of the used bytes and of the image,
// CPU-seconds (daemon, snaptool and PalisorProxy apart; the peers' and the restore program's from wait4), peak RSS,
// bytes stored and the ratios to the peers; then the steps of each backup one by one, from the daemon's log. Each
// backup is measured after the service has settled into a held poll, and the full and the incremental once more back
// to back as the demo runs them: from the backup-now to the result read, as an administrator waits for it.
// PALISOR_BENCH_PASSES=backups runs only the daemon's full and incremental (the incremental's base), without the peers,
// the stateful full and the restore. Needs root and loop devices; skips otherwise.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon_run.h"
#include "host_load.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/temp_dir.h"
#include "seeded_image.h"

extern char** environ;

namespace {

using namespace daemon_bench;

// The image the agent's own image benchmark backs up.
constexpr uint64_t kImageSeed = 47;
constexpr const char* kImagePath = "/seeded.img";
constexpr const char* kPassword = "whole-product-bench-password";

// Only the daemon's two backups (PALISOR_BENCH_PASSES=backups).
bool backupsOnly()
{
    const char* passes = std::getenv("PALISOR_BENCH_PASSES");
    return passes != nullptr && std::string(passes) == "backups";
}

uint64_t imageBytes()
{
    const char* mib = std::getenv("PALISOR_BENCH_IMAGE_MIB");
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 8192) * kMiB;
}

// One run of a program to its end, as wait4 reports it.
struct ProgramRun {
    double seconds = 0;
    double cpuSeconds = 0;
    uint64_t peakRssKiB = 0;
    uint64_t storedBytes = 0;
    // Of `seconds`, the sync of a peer's restored files after it ended.
    double syncSeconds = 0;
    bool ok = false;
};

ProgramRun runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& settings,
                      const std::string& directory = "")
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : settings) {
        environment.push_back(name + "=" + value);
    }
    std::vector<std::string> arguments = argv;
    std::vector<char*> args;
    std::vector<char*> env;
    for (std::string& argument : arguments) {
        args.push_back(argument.data());
    }
    for (std::string& entry : environment) {
        env.push_back(entry.data());
    }
    args.push_back(nullptr);
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    ProgramRun run;
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) == 0) {
        int status = 0;
        struct rusage usage {};
        ::wait4(pid, &status, 0, &usage);
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        run.peakRssKiB = static_cast<uint64_t>(usage.ru_maxrss);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

uint64_t directoryBytes(const std::string& path)
{
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            bytes += entry.file_size();
        }
    }
    return bytes;
}

// Calls `each(offset, length)` for the data extents of an open sparse file.
template <typename Each> void forEachExtent(int fd, Each each)
{
    const off_t end = ::lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < end;) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        each(static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data));
        at = hole;
    }
}

// Writes the blocks of `from` that differ from `base` (zeros when `base` is empty) into `to` in place, as a program
// that updates a file would; the bytes written.
uint64_t writeDifferingBlocks(const std::string& from, const std::string& base, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int old = base.empty() ? -1 : ::open(base.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || (!base.empty() && old < 0)) {
        throw std::runtime_error("cannot open " + from + " or " + to);
    }
    ::ftruncate(out, ::lseek(in, 0, SEEK_END));
    std::string fresh(kMiB, '\0');
    std::string previous(kMiB, '\0');
    uint64_t written = 0;
    forEachExtent(in, [&](uint64_t offset, uint64_t length) {
        for (uint64_t at = offset; at < offset + length; at += kMiB) {
            const uint64_t size = std::min(kMiB, offset + length - at);
            fresh.resize(size);
            previous.assign(size, '\0');
            if (::pread(in, fresh.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size) ||
                (old >= 0 && ::pread(old, previous.data(), size, static_cast<off_t>(at)) < 0)) {
                throw std::runtime_error("cannot read " + from);
            }
            for (uint64_t block = 0; block < size; block += kBlock) {
                const uint64_t length = std::min(kBlock, size - block);
                // A first copy writes written zeros too: they are used blocks of the image.
                if (old < 0 || std::memcmp(fresh.data() + block, previous.data() + block, length) != 0) {
                    writeAll(out, fresh.substr(block, length), at + block);
                    written += length;
                }
            }
        }
    });
    ::fsync(out);
    ::close(out);
    ::close(in);
    if (old >= 0) {
        ::close(old);
    }
    return written;
}

// Seconds until every file under `directory` is on disk. A restore is timed until what it wrote is durable: the
// restore program ends with an fsync of its image, the peers end with their last write and leave the rest to the
// kernel's write-back.
double syncFilesUnder(const std::string& directory)
{
    const Clock::time_point start = Clock::now();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (!entry.is_regular_file() || entry.is_symlink()) {
            continue;
        }
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!synced) {
            throw std::runtime_error("cannot sync " + entry.path().string());
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Peer {
    bool installed = false;
    ProgramRun full;
    ProgramRun incremental;
    ProgramRun restore;
};

// The two versions backed up as one file name ("image.img" in `source`), then the second restored into `scratch`.
Peer runPeer(const std::string& tool, const std::string& scratch, const std::string& first, const std::string& second)
{
    Peer peer;
    peer.installed = std::filesystem::exists("/usr/bin/" + tool);
    if (!peer.installed) {
        return peer;
    }
    const std::string repo = scratch + "/" + tool + "-repo";
    const std::string source = scratch + "/" + tool + "-source";
    const std::string restored = scratch + "/" + tool + "-restored";
    std::filesystem::create_directories(source);
    std::filesystem::create_directories(restored);
    const std::map<std::string, std::string> settings = {{"RESTIC_PASSWORD", kPassword},
                                                         {"RESTIC_REPOSITORY", repo},
                                                         {"RESTIC_CACHE_DIR", scratch + "/" + tool + "-cache"},
                                                         {"BORG_PASSPHRASE", kPassword},
                                                         {"BORG_BASE_DIR", scratch + "/" + tool + "-base"}};
    const bool restic = tool == "restic";
    const auto backup = [&](const std::string& version, const std::string& name) {
        std::filesystem::remove(source + "/image.img");
        std::filesystem::create_hard_link(version, source + "/image.img");
        const uint64_t before = std::filesystem::exists(repo) ? directoryBytes(repo) : 0;
        ProgramRun run = restic ? runProgram({"restic", "backup", "image.img"}, settings, source)
                                : runProgram({"borg", "create", repo + "::" + name, "image.img"}, settings, source);
        run.storedBytes = directoryBytes(repo) - before;
        return run;
    };
    const ProgramRun init = restic ? runProgram({"restic", "init"}, settings)
                                   : runProgram({"borg", "init", "--encryption=repokey-blake2", repo}, settings);
    if (init.ok) {
        peer.full = backup(first, "v1");
        peer.incremental = backup(second, "v2");
        peer.restore = restic ? runProgram({"restic", "restore", "latest", "--target", restored}, settings)
                              : runProgram({"borg", "extract", "--sparse", repo + "::v2"}, settings, restored);
        peer.restore.syncSeconds = syncFilesUnder(restored);
        peer.restore.seconds += peer.restore.syncSeconds;
        peer.restore.storedBytes = peer.full.storedBytes + peer.incremental.storedBytes;
    }
    for (const std::string& made :
         {repo, source, restored, scratch + "/" + tool + "-cache", scratch + "/" + tool + "-base"}) {
        std::filesystem::remove_all(made);
    }
    return peer;
}

struct Figures {
    Pass full;
    Pass incremental;
    // The same two back to back as the demo runs them, without settling first.
    Pass backToBackFull;
    Pass backToBackIncremental;
    Pass statefulFull;
    uint64_t usedBytes = 0;
    uint64_t changedBytes = 0;
    uint64_t restoreFiles = 0;
    bool restoredIdentical = false;
    ProgramRun restore;
    double deviceReadMBps = 0;
};

// The stored version of the volume's image, the last one the appliance lists.
std::string storedImage(service_test::ApplianceProgram& appliance)
{
    std::string stored;
    for (const std::string& line : appliance.run("files", "end")) {
        if (line.rfind("file ", 0) == 0) {
            stored = line.substr(5, line.rfind(' ') - 5);
        }
    }
    return stored;
}

void runDaemon(Figures& figures, const std::string& scratch, const std::string& first, const std::string& second)
{
    const uint64_t bytes = imageBytes();
    onDaemonHost(
        bytes, scratch, {"--benchmark"},
        [&] {
            figures.usedBytes = writeDifferingBlocks(first, "", kImagePath);
            ::sync();
            figures.deviceReadMBps = deviceReadMBps("/dev/sda", 1024 * kMiB);
        },
        [&](service_test::ApplianceProgram& appliance, service_test::ServiceHost& host) {
            ProcessSampler sampler(host.pid);
            measureBackup(appliance, sampler, figures.full);
            figures.changedBytes = writeDifferingBlocks(second, first, kImagePath);
            ::sync();
            figures.incremental.changedBytes = figures.changedBytes;
            measureBackup(appliance, sampler, figures.incremental);
        });
    onDaemonHost(
        bytes, scratch, {"--benchmark"},
        [&] {
            writeDifferingBlocks(first, "", kImagePath);
            ::sync();
        },
        [&](service_test::ApplianceProgram& appliance, service_test::ServiceHost& host) {
            ProcessSampler sampler(host.pid);
            measureBackup(appliance, sampler, figures.backToBackFull, Settle::No);
            writeDifferingBlocks(second, first, kImagePath);
            ::sync();
            measureBackup(appliance, sampler, figures.backToBackIncremental, Settle::No);
        });
    if (backupsOnly()) {
        return;
    }
    const std::string restored = scratch + "/restored.img";
    onDaemonHost(
        bytes, scratch, {},
        [&] {
            writeDifferingBlocks(second, "", kImagePath);
            ::sync();
        },
        [&](service_test::ApplianceProgram& appliance, service_test::ServiceHost& host) {
            {
                // Ended before the restore: its scan of /proc takes a fifth of a core.
                ProcessSampler sampler(host.pid);
                measureBackup(appliance, sampler, figures.statefulFull);
            }
            const std::string stored = storedImage(appliance);
            appliance.run("serve-restore", "served");
            figures.restore = runProgram({RESTORE_VERSION_BIN, "--server", appliance.address("backup"), "--ca",
                                          appliance.address("backup-ca"), "--path", stored, "--out", restored},
                                         {});
            figures.restore.storedBytes = figures.statefulFull.sentBytes;
        });
    if (!std::filesystem::exists(restored)) {
        return;
    }
    // The restored volume's image file against the second version, after a read-only mount.
    palisor::testing::runInPrivateMounts({scratch + "/mnt"}, [&] {
        const palisor::testing::LoopDevice copy(restored);
        const palisor::testing::ScopedMount mounted(copy.path(), scratch + "/mnt", "ext4", MS_RDONLY, "noload");
        const std::string image = scratch + "/mnt" + kImagePath;
        figures.restoreFiles = std::filesystem::exists(image) ? 1 : 0;
        figures.restoredIdentical = figures.restoreFiles == 1 && runProgram({"cmp", "-s", image, second}, {}).ok;
    });
    std::filesystem::remove(restored);
}

double rate(uint64_t bytes, double seconds)
{
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

// One row of the table: a pass of the product or of a peer, its times already without the snapshot stand-in's own work.
struct Row {
    std::string name;
    double seconds = 0;
    std::optional<double> beforeData;
    std::optional<double> dataPhase;
    std::optional<double> afterData;
    double cpu = 0;
    std::optional<double> snaptoolCpu;
    std::optional<double> proxyCpu;
    uint64_t peakRssKiB = 0;
    uint64_t storedBytes = 0;
    // The peers' rows of the same kind of pass, for the ratios (none when not installed).
    const ProgramRun* restic = nullptr;
    const ProgramRun* borg = nullptr;
};

Row productRow(const std::string& name, const Pass& pass)
{
    Row row{name,
            productSeconds(pass),
            beforeDataSeconds(pass),
            dataPhaseSeconds(pass),
            afterDataSeconds(pass),
            pass.daemonCpu,
            pass.snaptoolCpu,
            pass.proxyCpu};
    row.peakRssKiB = std::max({pass.daemonRssKiB, pass.snaptoolRssKiB, pass.proxyRssKiB});
    row.storedBytes = pass.sentBytes;
    return row;
}

Row programRow(const std::string& name, const ProgramRun& run)
{
    Row row;
    row.name = name;
    row.seconds = run.seconds;
    row.cpu = run.cpuSeconds;
    row.peakRssKiB = run.peakRssKiB;
    row.storedBytes = run.storedBytes;
    return row;
}

void printRow(const Row& row, uint64_t usedBytes, uint64_t imageBytes)
{
    const auto optional = [](const std::optional<double>& value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value.value_or(0));
        return value ? std::string(text) : std::string("-");
    };
    const auto ratio = [&](const ProgramRun* peer) {
        return peer != nullptr && peer->seconds > 0 ? optional(row.seconds / peer->seconds) : std::string("-");
    };
    std::printf("%-22s %7.2f %7s %7s %7s %8.1f %8.1f %7.1f %8s %7s %8.0f %9.1f %7s %7s\n", row.name.c_str(),
                row.seconds, optional(row.beforeData).c_str(), optional(row.dataPhase).c_str(),
                optional(row.afterData).c_str(), rate(usedBytes, row.seconds), rate(imageBytes, row.seconds), row.cpu,
                optional(row.snaptoolCpu).c_str(), optional(row.proxyCpu).c_str(),
                static_cast<double>(row.peakRssKiB) / 1024, static_cast<double>(row.storedBytes) / 1e6,
                ratio(row.restic).c_str(), ratio(row.borg).c_str());
}

// The product's passes and the peers' of this run in one table, then the steps of each backup.
void printTable(const Figures& f, const Peer& restic, const Peer& borg)
{
    const auto of = [](const Peer& peer, const ProgramRun& run) { return peer.installed ? &run : nullptr; };
    std::vector<Row> rows = {productRow("palisor full", f.full), productRow("palisor incremental", f.incremental),
                             productRow("palisor stateful full", f.statefulFull),
                             programRow("palisor restore", f.restore)};
    rows[0].restic = rows[2].restic = of(restic, restic.full);
    rows[0].borg = rows[2].borg = of(borg, borg.full);
    rows[1].restic = of(restic, restic.incremental);
    rows[1].borg = of(borg, borg.incremental);
    rows[3].restic = of(restic, restic.restore);
    rows[3].borg = of(borg, borg.restore);
    for (const auto& [name, peer] : {std::pair<const char*, const Peer*>{"restic", &restic}, {"borg", &borg}}) {
        if (!peer->installed) {
            continue;
        }
        for (const auto& [pass, run, restics, borgs] :
             {std::tuple{"full", &peer->full, &restic.full, &borg.full},
              std::tuple{"incremental", &peer->incremental, &restic.incremental, &borg.incremental},
              std::tuple{"restore", &peer->restore, &restic.restore, &borg.restore}}) {
            Row row = programRow(std::string(name) + " " + pass, *run);
            row.restic = of(restic, *restics);
            row.borg = of(borg, *borgs);
            rows.push_back(row);
        }
    }
    std::printf("\nimage %.0f MB, %.0f MB used, %.0f MB changed for the incremental\n",
                static_cast<double>(imageBytes()) / 1e6, static_cast<double>(f.usedBytes) / 1e6,
                static_cast<double>(f.changedBytes) / 1e6);
    std::printf("%-22s %7s %7s %7s %7s %8s %8s %7s %8s %7s %8s %9s %7s %7s\n", "", "wall s", "before", "data s",
                "after", "MB/s use", "MB/s img", "CPU s", "snaptool", "Proxy", "peak MiB", "stored MB", "/restic",
                "/borg");
    for (const Row& row : rows) {
        printRow(row, f.usedBytes, imageBytes());
    }
    std::printf("wall s of the product's backups leaves out the snapshot stand-in's own work (its copies of the "
                "volume and change maps): %.2f s full, %.2f s "
                "incremental, %.2f s stateful full. CPU s: the daemon's, the peers' and the restore program's; a peak "
                "is the largest of the programs'; /peer: wall s over the peer's of the same kind (below 1: faster). "
                "A restore ends when what it wrote is on disk: the restore program's with its fsync, the peers' with "
                "a sync of their files after them (%.2f s restic, %.2f s borg). Restored image identical: %s\n",
                f.full.standInBeforeData + f.full.standInInData,
                f.incremental.standInBeforeData + f.incremental.standInInData,
                f.statefulFull.standInBeforeData + f.statefulFull.standInInData, restic.restore.syncSeconds,
                borg.restore.syncSeconds, f.restoredIdentical ? "yes" : "no");
    std::printf(
        "as an administrator waits, from the backup-now to the result read (\"Idle - Successful\"): full %.2f s, "
        "incremental %.2f s back to back as the demo runs them; %.2f s and %.2f s settled first\n",
        f.backToBackFull.resultSeconds, f.backToBackIncremental.resultSeconds, f.full.resultSeconds,
        f.incremental.resultSeconds);
    std::printf("\nsteps of each backup, s (the snapshot stand-in's own work included)\n%-40s %8s %8s %8s\n", "",
                "full", "incr", "st. full");
    const Pass* passes[] = {&f.full, &f.incremental, &f.statefulFull};
    const auto printStep = [&](const char* name, const auto& endOf, size_t step) {
        std::printf("%-40s", name);
        for (const Pass* pass : passes) {
            const double end = endOf(*pass);
            const double begin = step == 0 ? 0 : pass->stepEnds[step - 1];
            if (end > 0 && (step == 0 || begin > 0)) {
                std::printf(" %8.2f", end - begin);
            } else {
                std::printf(" %8s", "-");
            }
        }
        std::printf("\n");
    };
    for (size_t step = 0; step < kPassStepCount; ++step) {
        printStep(
            kPassSteps[step].name, [step](const Pass& pass) { return pass.stepEnds[step]; }, step);
    }
    printStep(
        "to the daemon's idle status", [](const Pass& pass) { return pass.seconds; }, kPassStepCount);
    std::printf("\n");
    std::fflush(stdout);
}

void reportPeer(benchmark::State& state, const std::string& name, const Peer& peer, const Figures& f)
{
    if (!peer.installed) {
        return;
    }
    const auto ratio = [](double peer, double ours) { return ours > 0 ? peer / ours : 0; };
    state.counters[name + "_full_seconds"] = peer.full.seconds;
    state.counters[name + "_full_cpu_s"] = peer.full.cpuSeconds;
    state.counters[name + "_full_stored_MB"] = static_cast<double>(peer.full.storedBytes) / 1e6;
    state.counters[name + "_incr_seconds"] = peer.incremental.seconds;
    state.counters[name + "_incr_stored_MB"] = static_cast<double>(peer.incremental.storedBytes) / 1e6;
    state.counters[name + "_restore_seconds"] = peer.restore.seconds;
    state.counters[name + "_restore_sync_seconds"] = peer.restore.syncSeconds;
    state.counters[name + "_peak_rss_MiB"] =
        static_cast<double>(std::max({peer.full.peakRssKiB, peer.incremental.peakRssKiB, peer.restore.peakRssKiB})) /
        1024;
    // How many times faster the product is (above 1: faster).
    state.counters["full_speedup_vs_" + name] = ratio(peer.full.seconds, productSeconds(f.full));
    state.counters["incr_speedup_vs_" + name] = ratio(peer.incremental.seconds, productSeconds(f.incremental));
    state.counters["restore_speedup_vs_" + name] = ratio(peer.restore.seconds, f.restore.seconds);
    state.counters["full_stored_share_of_" + name] =
        ratio(static_cast<double>(f.full.sentBytes), static_cast<double>(peer.full.storedBytes));
}

void BM_WholeProduct(benchmark::State& state)
{
    if (!runsHere(state)) {
        return;
    }
    const MachineLimits limits = MachineLimits::measure();
    const SharedFigures<Figures> shared;
    Figures& figures = *shared;
    Peer restic;
    Peer borg;
    for (auto _ : state) {
        const agent_bench::HostWindow host;
        const palisor::testing::TempDir scratch("/var/tmp");
        const agent_bench::SeededImage image(imageBytes(), kImageSeed);
        const std::string first = scratch.path() + "/image-v1.img";
        const std::string second = scratch.path() + "/image-v2.img";
        image.write(first, false);
        image.write(second, true);
        if (!backupsOnly()) {
            restic = runPeer("restic", scratch.path(), first, second);
            borg = runPeer("borg", scratch.path(), first, second);
        }
        runDaemon(figures, scratch.path(), first, second);
        host.report(state);
        state.SetIterationTime(productSeconds(figures.full) + productSeconds(figures.incremental) +
                               figures.restore.seconds);
    }
    printTable(figures, restic, borg);
    if (!figures.full.completed || !figures.incremental.completed || !figures.backToBackFull.completed ||
        !figures.backToBackIncremental.completed ||
        (!backupsOnly() && (!figures.statefulFull.completed || !figures.restore.ok))) {
        state.SkipWithError("a backup or the restore did not complete");
    }
    const double usedGB = std::max(static_cast<double>(figures.usedBytes) / 1e9, 1e-9);
    state.counters["image_used_MB"] = usedGB * 1e3;
    state.counters["full_MBps"] = rate(figures.usedBytes, productSeconds(figures.full));
    reportPass(state, "full", figures.full, usedGB);
    state.counters["back_to_back_full_result_seconds"] = figures.backToBackFull.resultSeconds;
    state.counters["back_to_back_incr_result_seconds"] = figures.backToBackIncremental.resultSeconds;
    state.counters["incr_changed_MB"] = static_cast<double>(figures.changedBytes) / 1e6;
    reportPass(state, "incr", figures.incremental, std::max(static_cast<double>(figures.changedBytes) / 1e9, 1e-9));
    reportPass(state, "stateful_full", figures.statefulFull, usedGB);
    state.counters["restore_seconds"] = figures.restore.seconds;
    state.counters["restore_MBps"] = rate(figures.usedBytes, figures.restore.seconds);
    state.counters["restore_cpu_s_per_GB"] = figures.restore.cpuSeconds / usedGB;
    state.counters["restore_peak_rss_MiB"] = static_cast<double>(figures.restore.peakRssKiB) / 1024;
    state.counters["restore_identical"] = figures.restoredIdentical ? 1 : 0;
    reportPeer(state, "restic", restic, figures);
    reportPeer(state, "borg", borg, figures);
    limits.report(state, figures.deviceReadMBps);
}

BENCHMARK(BM_WholeProduct)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
