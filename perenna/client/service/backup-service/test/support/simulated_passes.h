// Runs a thread body's polling loop on the test's thread in simulated time: each sleep of that thread moves the fixed
// wall clock on by its length and then runs the test's step; sleeps of any other thread last a millisecond for real.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "orvik/threads/wall_clock.h"
#include "orvik/utility"

namespace palisor::testing {

class SimulatedPasses {
public:
    // `step` gets the sleep's length in milliseconds.
    explicit SimulatedPasses(std::function<void(uint32_t)> step) : _previous(orvik::setSleepHook(&pass))
    {
        testThread() = std::this_thread::get_id();
        current() = std::move(step);
    }
    ~SimulatedPasses()
    {
        orvik::setSleepHook(_previous);
        current() = {};
    }
    SimulatedPasses(const SimulatedPasses&) = delete;
    SimulatedPasses& operator=(const SimulatedPasses&) = delete;

private:
    static std::function<void(uint32_t)>& current()
    {
        static std::function<void(uint32_t)> step;
        return step;
    }
    // Read by every sleeping thread, while a later object of the test may set it anew.
    static std::atomic<std::thread::id>& testThread()
    {
        static std::atomic<std::thread::id> id;
        return id;
    }
    static void pass(uint32_t microseconds)
    {
        if (std::this_thread::get_id() != testThread()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        orvik::threads::advanceWallClock(std::chrono::microseconds(microseconds));
        current()(microseconds / 1000);
    }

    orvik::SleepHook _previous;
};

// How often `part` occurs in `text`, without overlaps.
inline size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

} // namespace palisor::testing
