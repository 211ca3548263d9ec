// The restore program's progress: a line whenever another tenth of the image is written and once a second,
// "<seconds>s  restored <MiB> of <MiB> MiB (<percent>%), <MiB/s> MiB/s", on standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "orvik/threads/annotated_mutex.h"

class RestoreProgress {
public:
    explicit RestoreProgress(uint64_t total);
    ~RestoreProgress();
    RestoreProgress(const RestoreProgress&) = delete;
    RestoreProgress& operator=(const RestoreProgress&) = delete;

    // Called concurrently by the restore's writers.
    void add(uint64_t bytes);

private:
    void show(uint64_t done) ORVIK_REQUIRES(_mutex);
    void printEachSecond();

    const uint64_t _total;
    const std::chrono::steady_clock::time_point _started = std::chrono::steady_clock::now();
    std::atomic<uint64_t> _done{0};
    orvik::threads::Mutex _mutex;
    std::condition_variable _stop;
    bool _stopped ORVIK_GUARDED_BY(_mutex) = false;
    // The most shown so far: writers run side by side, and the lines never go back.
    uint64_t _shown ORVIK_GUARDED_BY(_mutex) = 0;
    std::thread _printer;
};
