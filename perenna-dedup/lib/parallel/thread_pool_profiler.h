// Busy time of each worker thread of a stage pool, for the utilisation figures of a checkpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace DedupAgent::Parallel {

class ThreadPoolProfiler {
public:
    struct Record {
        // Milliseconds spent running jobs; read by other threads while the owner adds to it.
        std::atomic<uint64_t> cumulativeTime{0};
        // Touched only by the thread that owns the slot.
        std::optional<std::chrono::steady_clock::time_point> startTime;
    };

    explicit ThreadPoolProfiler(size_t threads) : _profileRecords(threads) {}

    // Never throw: a failure is logged.
    void start() noexcept;
    void stop() noexcept;
    // The calling thread ends: its slot, with its total, goes to the next new thread.
    void leave() noexcept;
    std::vector<uint64_t> getRunningMilliSeconds() const;

private:
    // Slots go to threads in the order of their first call, a left slot first.
    size_t _findThreadSlot();

    std::unordered_map<std::thread::id, size_t> _threadIdMap;
    std::vector<Record> _profileRecords;
    size_t _nextSlotId = 0;
    std::vector<size_t> _freeSlots;
    // Guards the thread-to-slot map.
    std::mutex _lock;
};

} // namespace DedupAgent::Parallel
