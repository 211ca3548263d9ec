#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "resource/memory.h"

namespace orvik::resource {

struct ProcessMemory {
    // The most memory the process announced it may use.
    uint64_t peakBytes = 0;
    // Resident size at the last getUpdatedReservedByte; 0 before the first.
    uint64_t currentVmRSS = 0;
};

// The memory that announced child processes may still claim. Safe to share between threads.
class MemoryTracker {
public:
    MemoryTracker(VmRSSFetcher fetcher, StatusFilePathGetter pathGetter);
    MemoryTracker(const MemoryTracker&) = delete;
    MemoryTracker& operator=(const MemoryTracker&) = delete;

    // False, changing nothing, when the process is already tracked.
    bool add(pid_t pid, uint64_t peakBytes);
    void remove(pid_t pid);
    // Refreshes every resident size and sums what each process may still grow into.
    uint64_t getUpdatedReservedByte();
    std::optional<ProcessMemory> getProcessMemory(pid_t pid) const;

private:
    std::unordered_map<pid_t, ProcessMemory> _processes;
    // Guards the processes and their sizes.
    mutable std::mutex _mutex;
    VmRSSFetcher _fetcher;
    StatusFilePathGetter _pathGetter;
};

} // namespace orvik::resource
