// A meter of the time during which at least one user runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvik {

// Meters the wall time during which at least one user is running: users pause it while they wait
// and run it while they work. Bound as a job queue's pop meter, it measures how long a worker
// pool was busy.
// Its users run on their own threads: every call may run concurrently.
class JobTimer {
public:
    // `workerCnt` users start counted as running, with no period open.
    explicit JobTimer(size_t workerCnt) : _cnt(workerCnt) {}
    JobTimer(const JobTimer&) = delete;
    JobTimer& operator=(const JobTimer&) = delete;

    void pause();
    void run();
    // Closed periods only.
    uint64_t getRunningMs();
    // Closed periods and the one still open.
    uint64_t getCurrentRunningMs();

private:
    size_t _cnt;
    uint64_t _step = 0;
    uint64_t _run = 0;
    // Guards the running count and the periods.
    std::mutex _lock;
};

} // namespace orvik
