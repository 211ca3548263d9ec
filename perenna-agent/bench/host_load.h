// A busy host made reproducible, and what the host did during a run: the benchmarks run each case
// once quiet and once beside `stress-ng --cpu` on three quarters of the cores, and report the
// machine's own load and steal time over the run (from /proc/stat), so that a figure taken on a
// busy host is not read as a regression.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace agent_bench {

// The machine's CPU time so far, in ticks, from the first line of /proc/stat.
struct HostTicks {
    uint64_t busy = 0;
    uint64_t idle = 0;
    uint64_t steal = 0;

    static HostTicks now()
    {
        std::ifstream stat("/proc/stat");
        std::string cpu;
        uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        return {user + nice + system + irq + softirq, idle + iowait, steal};
    }
};

// The host over one run: the share of all cores busy (this run included) and the share stolen.
class HostWindow {
public:
    HostWindow() : _start(HostTicks::now()) {}

    void report(benchmark::State& state) const
    {
        const HostTicks end = HostTicks::now();
        const double busy = static_cast<double>(end.busy - _start.busy);
        const double steal = static_cast<double>(end.steal - _start.steal);
        const double all = busy + steal + static_cast<double>(end.idle - _start.idle);
        state.counters["host_busy_cores"] =
            all > 0 ? busy / all * static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN)) : 0;
        state.counters["host_steal_share"] = all > 0 ? steal / all : 0;
        double load = 0;
        std::ifstream("/proc/loadavg") >> load;
        state.counters["host_load_1m"] = load;
    }

private:
    HostTicks _start;
};

// `stress-ng --cpu` on three quarters of the cores for as long as it lives; nothing when `loaded` is false.
class FixedLoad {
public:
    explicit FixedLoad(bool loaded)
    {
        if (!loaded) {
            return;
        }
        const long workers = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN) * 3 / 4);
        std::vector<std::string> argv{"/usr/bin/stress-ng", "--cpu", std::to_string(workers), "--quiet"};
        std::vector<char*> args;
        for (std::string& argument : argv) {
            args.push_back(argument.data());
        }
        args.push_back(nullptr);
        if (::access(args[0], X_OK) != 0 || posix_spawn(&_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            throw std::runtime_error("cannot start /usr/bin/stress-ng (scripts/install-deps installs it)");
        }
    }
    FixedLoad(const FixedLoad&) = delete;
    FixedLoad& operator=(const FixedLoad&) = delete;
    ~FixedLoad()
    {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status = 0;
            ::waitpid(_pid, &status, 0);
        }
    }

private:
    pid_t _pid = -1;
};

// The two loads every case runs under, in this order.
inline constexpr std::pair<const char*, bool> HostLoads[] = {{"quiet", false}, {"loaded", true}};

} // namespace agent_bench
