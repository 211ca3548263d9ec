#include "threads/thread_signals.h"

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
    condition.wait_until(lock.native(), std::chrono::steady_clock::now() + bound);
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
    _asyncWorker.condition.notify_one();
}

void ThreadSignals::notifyLogReport()
{
    _logReport.condition.notify_one();
}

void ThreadSignals::notifyDoneEventReport()
{
    _doneEventReport.condition.notify_one();
}

void ThreadSignals::notifyBackupWindow()
{
    _backupWindow.condition.notify_one();
}

void ThreadSignals::notifyAll()
{
    for (Signal* signal : {&_asyncWorker, &_logReport, &_doneEventReport, &_backupWindow}) {
        signal->condition.notify_all();
    }
}
