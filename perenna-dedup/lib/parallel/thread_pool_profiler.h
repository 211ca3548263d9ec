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
    std::vector<uint64_t> getRunningMilliSeconds() const;

private:
    // Slots go to threads in the order of their first call.
    size_t _findThreadSlot();

    std::unordered_map<std::thread::id, int> _threadIdMap;
    std::vector<Record> _profileRecords;
    uint8_t _nextSlotId = 0;
    // Guards the thread-to-slot map.
    std::mutex _lock;
};

} // namespace DedupAgent::Parallel
