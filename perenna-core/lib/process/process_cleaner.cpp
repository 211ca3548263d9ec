#include "process/process_cleaner.h"

#include <vector>

#include "orvik/exception/throw.h"

namespace orvik::process {

void Cleaner::registerProcess(std::unique_ptr<SubProcess> proc, std::function<void()> cleanupFunc)
{
    const pid_t pid = proc ? proc->getChildPid() : -1;
    if (pid < 0) {
        ORVIK_THROW(orvik::exception::Exception, "register empty SubProcess");
    }
    _cleanList.try_emplace(pid, CleanItem{std::move(proc), std::move(cleanupFunc)});
}

void Cleaner::doCleanup()
{
    std::vector<int> ended;
    for (auto& [pid, item] : _cleanList) {
        const pid_t reaped = item.proc->waitNoHang();
        if (reaped == pid) {
            if (item.cleanupFunc) {
                item.cleanupFunc();
            }
            ended.push_back(pid);
        } else if (reaped < 0) {
            ended.push_back(pid); // not ours any more; nothing to clean up after
        }
    }
    for (const int pid : ended) {
        _cleanList.erase(pid);
    }
}

} // namespace orvik::process
