#include "resource/memory_tracker.h"

#include <utility>

namespace orvik::resource {

MemoryTracker::MemoryTracker(VmRSSFetcher fetcher, StatusFilePathGetter pathGetter)
    : _fetcher(std::move(fetcher)), _pathGetter(std::move(pathGetter))
{}

bool MemoryTracker::add(pid_t pid, uint64_t peakBytes)
{
    const std::lock_guard guard(_mutex);
    return _processes.emplace(pid, ProcessMemory{peakBytes, 0}).second;
}

void MemoryTracker::remove(pid_t pid)
{
    const std::lock_guard guard(_mutex);
    _processes.erase(pid);
}

uint64_t MemoryTracker::getUpdatedReservedByte()
{
    const std::lock_guard guard(_mutex);
    uint64_t reserved = 0;
    for (auto& [pid, memory] : _processes) {
        memory.currentVmRSS = _fetcher(pid, _pathGetter).value_or(0);
        if (memory.currentVmRSS < memory.peakBytes) {
            reserved += memory.peakBytes - memory.currentVmRSS;
        }
    }
    return reserved;
}

std::optional<ProcessMemory> MemoryTracker::getProcessMemory(pid_t pid) const
{
    const std::lock_guard guard(_mutex);
    const auto found = _processes.find(pid);
    if (found == _processes.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace orvik::resource
