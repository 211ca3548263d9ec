// The watcher of the daemon's stop signal: the signal's handler only writes to a pipe, and the watcher's thread sets
// off at once, whatever the main thread is doing, what the stop must reach everywhere.
#pragma once

#include <functional>
#include <thread>

class StopSignalWatch {
public:
    // Starts the thread, which runs `onStop` once at the first notify(). Without a pipe (no descriptor was left) it
    // watches nothing.
    explicit StopSignalWatch(std::function<void()> onStop);
    // Ends the thread; `onStop` does not run when no signal came.
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

    // Wakes the process's watcher, when there is one. Async-signal-safe, for the stop signal's handler.
    static void notify() noexcept;

private:
    void watch();

    const std::function<void()> _onStop;
    int _readEnd = -1;
    int _writeEnd = -1;
    std::thread _thread;
};
