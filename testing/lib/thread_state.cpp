#include "palisor/testing/thread_state.h"

#include "palisor/testing/eventually.h"
#include "palisor/testing/process_table.h"

#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

namespace palisor::testing {

pid_t currentThreadId()
{
    return ::gettid();
}

bool isBlocked(pid_t tid)
{
    const std::string stat = statLine("/proc/self/task/" + std::to_string(tid) + "/stat");
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

bool reachesItsWait(const std::atomic<pid_t>& tid)
{
    return eventually([&tid] { return tid.load() != 0 && isBlocked(tid.load()); });
}

size_t threadCount()
{
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/self/task", error);
    return error ? 0 : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

} // namespace palisor::testing
