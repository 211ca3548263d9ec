/*
 * Gives each kind of background work its own signal, made of a mutex, a condition, a pending flag
 * and a counter. The named wait and notify methods only choose the signal and the bound;
 * Signal::wait and Signal::notify hold the logic.
 */
#include "threads/thread_signals.h"

#include "orvik/threads/wait_clock.h"

namespace {

constexpr std::chrono::milliseconds kShortBound{1000};
constexpr std::chrono::milliseconds kBackupWindowBound{60000};

} // namespace

ThreadSignals& ThreadSignals::instance()
{
    static ThreadSignals signals;
    return signals;
}

void ThreadSignals::Signal::wait(std::chrono::milliseconds bound)
{
    orvik::threads::WaitableMutexLock lock(mutex);
    // Two waiters enter at generation 4 and notifyAll() makes it 5: the first clears pending, and
    // the second still leaves because 5 differs from 4.
    const uint64_t entered = generation;
    orvik::threads::waitUntil(condition, lock.native(), orvik::threads::waitClockNow() + bound,
                              [&]() ORVIK_REQUIRES(mutex) { return pending || generation != entered; });
    // Also cleared after a timeout; several notifications made before a wait thus count as one.
    pending = false;
}

void ThreadSignals::Signal::notify(bool all)
{
    {
        // Both fields change under the waiter's mutex, so a notification cannot slip between its
        // check and its sleep.
        orvik::threads::MutexLock lock(mutex);
        pending = true;
        ++generation;
    }
    if (all) {
        condition.notify_all();
    } else {
        condition.notify_one();
    }
}

void ThreadSignals::waitAsyncWorker()
{
    _asyncWorker.wait(kShortBound);
}

void ThreadSignals::waitLogReport()
{
    _logReport.wait(kShortBound);
}

void ThreadSignals::waitDoneEventReport()
{
    _doneEventReport.wait(kShortBound);
}

void ThreadSignals::waitBackupWindow()
{
    _backupWindow.wait(kBackupWindowBound);
}

void ThreadSignals::notifyAsyncWorker()
{
    _asyncWorker.notify(false);
}

void ThreadSignals::notifyLogReport()
{
    _logReport.notify(false);
}

void ThreadSignals::notifyDoneEventReport()
{
    _doneEventReport.notify(false);
}

void ThreadSignals::notifyBackupWindow()
{
    _backupWindow.notify(false);
}

void ThreadSignals::notifyAll()
{
    for (Signal* signal : {&_asyncWorker, &_logReport, &_doneEventReport, &_backupWindow}) {
        signal->notify(true);
    }
}
