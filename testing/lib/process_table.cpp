#include "palisor/testing/process_table.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace palisor::testing {

std::vector<ProcessEntry> childrenOf(pid_t parent)
{
    std::vector<ProcessEntry> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "<pid> (<command>) <state> <parent pid> ...", the command possibly holding blanks and parentheses.
        std::ifstream file(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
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
