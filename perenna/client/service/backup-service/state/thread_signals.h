// Wake-up signals of the service's background threads: producers of work wake the thread that consumes it, and
// a waiter also leaves its wait after a bound, so a lost notification only delays it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "orvik/threads/annotated_mutex.h"

class ThreadSignals {
public:
    static ThreadSignals& instance();

    // Each returns when notified or after its bound (one second; a minute for the backup window).
    void waitAsyncWorker();
    // A pass of the backup/restore worker; also returns once `stopped` holds.
    void waitBackupRestoreWorker(const std::function<bool()>& stopped);
    void waitLogReport();
    void waitDoneEventReport();
    void waitBackupWindow();
    // As waitBackupWindow, and returns once `stopped` holds: a stop raised just before the wait is not waited out.
    void waitBackupWindow(const std::function<bool()>& stopped);

    // Each wakes one waiter of its signal.
    void notifyAsyncWorker();
    // An event was queued or became due.
    void notifyBackupRestoreWorker();
    void notifyLogReport();
    void notifyDoneEventReport();
    void notifyBackupWindow();
    void notifyAll();

    ThreadSignals(const ThreadSignals&) = delete;
    ThreadSignals& operator=(const ThreadSignals&) = delete;

private:
    struct Signal {
        // The condition variable waits on it; a notification changes the count under it.
        orvik::threads::Mutex mutex;
        std::condition_variable condition;
        // Counts notifications, so a waiter tells a wake-up from a spurious one.
        std::atomic<uint64_t> notifications{0};

        // On the core's wait clock, which the sleep hook moves on in tests; also ends once `stopped` holds.
        void wait(std::chrono::milliseconds bound, const std::function<bool()>& stopped = nullptr);
        void notifyOne();
        void notifyAll();
    };

    ThreadSignals() = default;

    Signal _asyncWorker;
    Signal _backupRestoreWorker;
    Signal _logReport;
    Signal _doneEventReport;
    Signal _backupWindow;
};
