#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "orvik/utility"

namespace palisor::testing {

// While alive, every sleep of the core library returns at once and is recorded, so retry paths
// run in no time and a test can check the waits they asked for. One recorder at a time.
class SleepRecorder {
public:
    SleepRecorder() { _previous = orvik::setSleepHook(&record); }
    ~SleepRecorder()
    {
        orvik::setSleepHook(_previous);
        std::lock_guard lock(mutex());
        requests().clear();
    }
    SleepRecorder(const SleepRecorder&) = delete;
    SleepRecorder& operator=(const SleepRecorder&) = delete;

    // The requested sleeps in microseconds, oldest first.
    std::vector<uint32_t> microseconds() const
    {
        std::lock_guard lock(mutex());
        return requests();
    }

private:
    static void record(uint32_t microseconds)
    {
        std::lock_guard lock(mutex());
        requests().push_back(microseconds);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<uint32_t>& requests()
    {
        static std::vector<uint32_t> r;
        return r;
    }

    orvik::SleepHook _previous = nullptr;
};

} // namespace palisor::testing
