// Process-wide background test of the data plane's reachability: a caller triggers a test, polls until it has
// completed and reads whether there is a connection. The API and the stored connection follow the address that
// answers.
#pragma once

#include <atomic>
#include <thread>

#include "orvik/threads/annotated_mutex.h"

class TestConnectionManager {
public:
    static TestConnectionManager& instance();

    // Once; the thread must not be running.
    void start();
    // Returns after the running pass, a test in progress included, has ended.
    void stop();
    void trigger();
    bool isCompleted();
    bool hasConnection();

    TestConnectionManager(const TestConnectionManager&) = delete;
    TestConnectionManager& operator=(const TestConnectionManager&) = delete;

private:
    TestConnectionManager() = default;

    void complete(bool hasConnection);
    void run();
    void runTest();

    orvik::threads::Mutex _mutex;
    bool _completed ORVIK_GUARDED_BY(_mutex) = true;
    std::atomic<bool> _stop{false};
    bool _hasConnection ORVIK_GUARDED_BY(_mutex) = true;
    std::thread _thread;
};
