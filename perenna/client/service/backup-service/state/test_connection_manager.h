// Process-wide background test of the data plane's reachability: a caller triggers a test, waits until it has
// completed and reads whether there is a connection. The API and the stored connection follow the address that
// answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "orvik/threads/annotated_mutex.h"

class TestConnectionManager {
public:
    static TestConnectionManager& instance();

    // Once; the thread must not be running.
    void start();
    // Returns after the running pass, a test in progress included, has ended.
    void stop();
    // What a test writes: all of its lines; only that it found a connection, for a caller that logs its own run of
    // failures; or nothing, for a caller that only asks. A test pending or running logs as the louder of its triggers.
    enum class Logging { None, FoundOnly, All };
    void trigger(Logging logging = Logging::All);
    bool isCompleted();
    // Returns once the test has completed or after `bound` (on the core's wait clock); whether it has completed.
    bool waitCompleted(std::chrono::milliseconds bound);
    bool hasConnection();

    TestConnectionManager(const TestConnectionManager&) = delete;
    TestConnectionManager& operator=(const TestConnectionManager&) = delete;

private:
    TestConnectionManager() = default;

    void complete(bool hasConnection);
    Logging logging();
    void run();
    void runTest();
    // The pause between passes of the thread, ended early by a trigger or the stop.
    void waitForRequest();

    orvik::threads::Mutex _mutex;
    // Told of each trigger, completion and stop, under `_mutex`.
    std::condition_variable _changed;
    bool _completed ORVIK_GUARDED_BY(_mutex) = true;
    std::atomic<bool> _stop{false};
    bool _hasConnection ORVIK_GUARDED_BY(_mutex) = true;
    Logging _logging ORVIK_GUARDED_BY(_mutex) = Logging::All;
    std::thread _thread;
};
