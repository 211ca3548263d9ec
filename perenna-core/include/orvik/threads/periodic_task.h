// A function run on its own thread at a fixed interval.
#pragma once

#include <time.h>

#include <atomic>
#include <functional>
#include <future>

namespace orvik::threads {

// Runs a function on a thread of its own: once at start, then once after every pause of
// `interval` seconds, until stopped. A failing run is logged with its count of consecutive
// failures and the task goes on. The pause goes through the core library's sleep function in
// short steps, so a stop ends it early.
// start, stop and the destructor come from the owner's thread; the function runs on the task's.
class PeriodicTask {
public:
    explicit PeriodicTask(time_t interval);
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;
    // Stops the task and waits for its current run to return; never throws.
    ~PeriodicTask();

    // InvalidRequest when started before, even if it has ended since.
    void start(std::function<void()> task);
    // Asks the task to end and returns at once.
    void stop();
    // Stops the task and waits for its current run to return; never throws. A subclass whose run
    // uses its own members calls it from its destructor.
    void join();

private:
    void _run(const std::function<void()>& task);
    void _waitFor();

    std::atomic<bool> end_{false};
    const time_t interval_;
    std::future<void> keeper_;
};

} // namespace orvik::threads
