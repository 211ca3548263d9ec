#include "parallel/thread_pool_profiler.h"

#include <exception>

#include "orvik/logger.h"

namespace DedupAgent::Parallel {

size_t ThreadPoolProfiler::_findThreadSlot()
{
    std::lock_guard guard(_lock);
    const auto found = _threadIdMap.find(std::this_thread::get_id());
    if (found != _threadIdMap.end()) {
        return found->second;
    }
    size_t slot = _nextSlotId;
    if (_freeSlots.empty()) {
        ++_nextSlotId;
    } else {
        slot = _freeSlots.back();
        _freeSlots.pop_back();
    }
    _threadIdMap.emplace(std::this_thread::get_id(), slot);
    return slot;
}

void ThreadPoolProfiler::leave() noexcept
{
    std::lock_guard guard(_lock);
    const auto found = _threadIdMap.find(std::this_thread::get_id());
    if (found == _threadIdMap.end()) {
        return;
    }
    if (found->second < _profileRecords.size()) {
        _profileRecords[found->second].startTime.reset();
        _freeSlots.push_back(found->second);
    }
    _threadIdMap.erase(found);
}

void ThreadPoolProfiler::start() noexcept
{
    try {
        const size_t slot = _findThreadSlot();
        const auto now = std::chrono::steady_clock::now();
        _profileRecords.at(slot).startTime = now;
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("start profile without stop [%s]", e.what());
    }
}

void ThreadPoolProfiler::stop() noexcept
{
    try {
        Record& record = _profileRecords.at(_findThreadSlot());
        if (!record.startTime) {
            ORVIK_LOG_ERROR("stop profile without start");
            return;
        }
        const auto elapsed = std::chrono::steady_clock::now() - *record.startTime;
        record.cumulativeTime.fetch_add(
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
            std::memory_order_relaxed);
        record.startTime.reset();
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("start profile without stop [%s]", e.what());
    }
}

std::vector<uint64_t> ThreadPoolProfiler::getRunningMilliSeconds() const
{
    std::vector<uint64_t> times;
    times.reserve(_profileRecords.size());
    for (const Record& record : _profileRecords) {
        times.push_back(record.cumulativeTime.load(std::memory_order_relaxed));
    }
    return times;
}

} // namespace DedupAgent::Parallel
