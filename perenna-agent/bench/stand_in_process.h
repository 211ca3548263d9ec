// The stand-in backup server as a program of its own, for benchmarks whose process should hold
// only the client, and the CPU time and memory a process used.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "palisor/testing/process_table.h"

extern char** environ;

namespace agent_bench {

// User and system CPU ticks of process `pid`.
inline uint64_t processCpuTicks(pid_t pid)
{
    const std::string line = palisor::testing::statLine("/proc/" + std::to_string(pid) + "/stat");
    if (line.rfind(')') == std::string::npos) {
        return 0;
    }
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) {
        fields >> field;
    }
    uint64_t utime = 0;
    uint64_t stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

// CPU ticks of the threads of process `pid`, summed by thread name; a stage pool's dispatcher
// (its name ends in '~') counts as "dispatch", thread `apart` as `apartName`.
inline std::map<std::string, uint64_t> cpuTicksByThread(pid_t pid, pid_t apart = -1, const std::string& apartName = "")
{
    std::map<std::string, uint64_t> ticks;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string line = palisor::testing::statLine(entry.path() / "stat");
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        uint64_t utime = 0;
        uint64_t stime = 0;
        // Fields 3 to 13 come before utime (14) and stime (15).
        for (int i = 3; i <= 13; ++i) {
            fields >> field;
        }
        fields >> utime >> stime;
        if (entry.path().filename() == std::to_string(apart)) {
            name = apartName;
        } else if (!name.empty() && name.back() == '~') {
            name = "dispatch";
        }
        ticks[name] += utime + stime;
    }
    return ticks;
}

// Ticks by name gained from `before` to `after`; a name whose threads ended counts zero.
inline std::map<std::string, uint64_t> ticksGained(const std::map<std::string, uint64_t>& before,
                                                   const std::map<std::string, uint64_t>& after)
{
    std::map<std::string, uint64_t> gained;
    for (const auto& [name, value] : after) {
        const auto earlier = before.find(name);
        const uint64_t from = earlier == before.end() ? 0 : earlier->second;
        gained[name] = value > from ? value - from : 0;
    }
    return gained;
}

// Nanoseconds the calling thread ran and waited to run (on the run queue) so far; the rest of a
// span it spent blocked.
struct ThreadSchedule {
    uint64_t ranNs = 0;
    uint64_t queuedNs = 0;

    static ThreadSchedule now()
    {
        ThreadSchedule schedule;
        std::ifstream("/proc/thread-self/schedstat") >> schedule.ranNs >> schedule.queuedNs;
        return schedule;
    }
};

// A "<key>" line of the status of process `pid` in KiB ("VmRSS:", "VmHWM:"); 0 when it has none.
inline uint64_t processStatusKiB(pid_t pid, const char* key)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stoull(line.substr(std::strlen(key)));
        }
    }
    return 0;
}

// The peak resident size of this process ("VmHWM:") starts again from its current size.
inline void resetPeakRss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The stand-in program, started without a shell; it ends when its standard input closes.
class StandInProcess {
public:
    explicit StandInProcess(const std::vector<std::string>& arguments)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> argv{PALISOR_LOOPBACK_BACKUP_SERVER_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        for (std::string& argument : argv) {
            args.push_back(argument.data());
        }
        args.push_back(nullptr);
        const int spawned = posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _input = in[1];
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the stand-in");
        }
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        if (line.rfind("port ", 0) != 0) {
            throw std::runtime_error("the stand-in did not start: " + line);
        }
        _port = std::stoi(line.substr(5));
    }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;
    ~StandInProcess()
    {
        ::close(_input);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }

    int port() const { return _port; }
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
    int _input = -1;
    int _port = 0;
};

} // namespace agent_bench
