// Wake-up signals of the service's background threads: producers of work wake the thread that consumes it, and
// a waiter also leaves its wait after a bound, so a lost notification only delays it. A notification that finds
// no waiter is kept for the next wait. The bounds run on the core's wait clock, which the sleep hook moves on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "orvik/threads/annotated_mutex.h"

class ThreadSignals {
public:
    static ThreadSignals& instance();

    // Each returns when notified or after its bound (one second; a minute for the backup window).
    void waitAsyncWorker();
    void waitLogReport();
    void waitDoneEventReport();
    void waitBackupWindow();

    // Each wakes one waiter of its signal.
    void notifyAsyncWorker();
    void notifyLogReport();
    void notifyDoneEventReport();
    void notifyBackupWindow();
    void notifyAll();

    ThreadSignals(const ThreadSignals&) = delete;
    ThreadSignals& operator=(const ThreadSignals&) = delete;

private:
    struct Signal {
        orvik::threads::Mutex mutex;
        std::condition_variable condition;
        // Kept for the next wait when nobody waits.
        bool pending ORVIK_GUARDED_BY(mutex) = false;
        // Counts notifications, so one to all reaches every waiter even after the first took the pending one.
        uint64_t generation ORVIK_GUARDED_BY(mutex) = 0;

        void wait(std::chrono::milliseconds bound);
        void notify(bool all);
    };

    ThreadSignals() = default;

    Signal _asyncWorker;
    Signal _logReport;
    Signal _doneEventReport;
    Signal _backupWindow;
};
