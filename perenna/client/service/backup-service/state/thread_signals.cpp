/*
 * Gives each background thread a signal of its own, made of a mutex, a condition variable and a
 * notification count. A waiter remembers the count and sleeps until it differs, its stop condition
 * holds or the bound passes. Notifications are not queued: one sent before the wait begins is not
 * remembered, and several during a wait end it once.
 */
#include "state/thread_signals.h"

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

void ThreadSignals::Signal::wait(std::chrono::milliseconds bound, const std::function<bool()>& stopped)
{
    // Read before the mutex is taken: if a notification moves the count from 4 to 5 while the lock
    // is awaited, the condition holds at once and there is no sleep.
    const uint64_t seen = notifications.load();
    orvik::threads::WaitableMutexLock lock(mutex);
    orvik::threads::waitUntil(condition, lock.native(), orvik::threads::waitClockNow() + bound,
                              [&] { return notifications.load() != seen || (stopped && stopped()); });
}

// The count moves under the mutex: between a waiter's test and its sleep no notification can pass unseen.
void ThreadSignals::Signal::notifyOne()
{
    {
        orvik::threads::MutexLock lock(mutex);
        ++notifications;
    }
    // Notified after the mutex is released, so the woken thread need not block on it again.
    condition.notify_one();
}

void ThreadSignals::Signal::notifyAll()
{
    {
        orvik::threads::MutexLock lock(mutex);
        ++notifications;
    }
    condition.notify_all();
}

void ThreadSignals::waitAsyncWorker()
{
    _asyncWorker.wait(kShortBound);
}

void ThreadSignals::waitBackupRestoreWorker(const std::function<bool()>& stopped)
{
    _backupRestoreWorker.wait(kShortBound, stopped);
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
    // Without a stop condition, a stop that does not notify this signal is waited out for up to
    // the full minute.
    _backupWindow.wait(kBackupWindowBound);
}

void ThreadSignals::waitBackupWindow(const std::function<bool()>& stopped)
{
    _backupWindow.wait(kBackupWindowBound, stopped);
}

void ThreadSignals::notifyAsyncWorker()
{
    _asyncWorker.notifyOne();
}

void ThreadSignals::notifyBackupRestoreWorker()
{
    _backupRestoreWorker.notifyOne();
}

void ThreadSignals::notifyLogReport()
{
    _logReport.notifyOne();
}

void ThreadSignals::notifyDoneEventReport()
{
    _doneEventReport.notifyOne();
}

void ThreadSignals::notifyBackupWindow()
{
    _backupWindow.notifyOne();
}

void ThreadSignals::notifyAll()
{
    // Moves each signal's count and wakes all of its waiters, where the single notifications wake
    // one.
    for (Signal* signal : {&_asyncWorker, &_backupRestoreWorker, &_logReport, &_doneEventReport, &_backupWindow}) {
        signal->notifyAll();
    }
}
