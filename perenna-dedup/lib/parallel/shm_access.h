// Whole 64-bit reads and writes of the shared speed region, which processes update without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "zelmdedup-engine/parallel/performance_records.h"

namespace DedupAgent::Parallel {

inline uint64_t loadField(const uint64_t* field)
{
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

inline void storeField(uint64_t* field, uint64_t value)
{
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

inline void addField(uint64_t* field, uint64_t value)
{
    __atomic_fetch_add(field, value, __ATOMIC_RELAXED);
}

inline uint64_t toMicroseconds(TimePoint tp)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count());
}

// A time read from the region, which other processes write: none when a TimePoint cannot hold it.
inline std::optional<TimePoint> fromMicroseconds(uint64_t micros)
{
    constexpr auto Max = std::chrono::duration_cast<std::chrono::microseconds>(TimePoint::duration::max()).count();
    if (micros > static_cast<uint64_t>(Max)) {
        return std::nullopt;
    }
    return TimePoint(std::chrono::microseconds(static_cast<int64_t>(micros)));
}

} // namespace DedupAgent::Parallel
