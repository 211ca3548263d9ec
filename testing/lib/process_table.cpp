#include "palisor/testing/process_table.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace palisor::testing {

// Read with read(2): a process that ends mid-read fails it with ESRCH, which a stream reports by throwing.
std::string statLine(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string line(4096, '\0');
    const ssize_t got = ::read(fd, line.data(), line.size());
    ::close(fd);
    line.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return line;
}

double cpuSecondsOf(pid_t pid)
{
    // After the command: the state, then 10 fields up to the user and system ticks (fields 14 and 15).
    const std::string stat = statLine("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string skipped;
    for (int field = 3; field < 14 && fields >> skipped; ++field) {
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system)) {
        return 0;
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<ProcessEntry> childrenOf(pid_t parent)
{
    std::vector<ProcessEntry> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "<pid> (<command>) <state> <parent pid> ...", the command possibly holding blanks and parentheses.
        const std::string stat = statLine(entry.path() / "stat");
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        ProcessEntry process;
        if (open == std::string::npos || close == std::string::npos || close < open ||
            std::sscanf(stat.c_str() + close + 1, " %c %d", &process.state, &process.parent) != 2 ||
            process.parent != parent) {
            continue;
        }
        process.pid = std::stoi(name);
        process.name = stat.substr(open + 1, close - open - 1);
        found.push_back(process);
    }
    return found;
}

} // namespace palisor::testing
