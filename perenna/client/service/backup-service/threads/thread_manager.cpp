/*
 * Starts the background threads under one mutex and stops them by waking their waits and joining
 * them one after another. A worker object is created before its thread and destroyed after the
 * join, because the thread runs on its bare pointer. stopAll() does not set the stop flag itself:
 * while that flag is unset the trigger and the poller keep looping, and stopAll() would block with
 * the mutex held.
 */
#include "threads/thread_manager.h"

#include "perenna-client/utility.h"
#include "queues/async_event_list.h"
#include "state/backup_data_manager.h"
#include "state/thread_signals.h"
#include "threads/async_worker.h"
#include "threads/backup_restore_worker.h"
#include "threads/schedule_task_backup_trigger.h"
#include "utility/notification_helper.h"

namespace {

constexpr int kPollMilliseconds = 1000;

void joinIfJoinable(std::thread& thread)
{
    // A thread that startAll() never got to create is not joinable, and joining it would throw.
    if (thread.joinable()) {
        thread.join();
    }
}

} // namespace

ThreadManager& ThreadManager::instance()
{
    // Never destroyed: threads still joinable at exit would end the process with std::terminate.
    static ThreadManager* manager = new ThreadManager;
    return *manager;
}

ThreadManager::ThreadManager() = default;
ThreadManager::~ThreadManager() = default;

void ThreadManager::startAll()
{
    orvik::threads::MutexLock lock(_mutex);
    if (_started) {
        return;
    }
    _started = true;
    _notificationThread = std::thread([] { NotificationHelper::getInstance().run(); });
    for (size_t i = 0; i < kAsyncWorkers; ++i) {
        _workers[i] = std::make_unique<AsyncWorker>(static_cast<uint32_t>(i));
        _workerThreads[i] = std::thread(&AsyncWorker::run, _workers[i].get());
    }
    _trigger = std::make_unique<ScheduleTaskBackupTrigger>();
    _triggerThread = std::thread(&ScheduleTaskBackupTrigger::run, _trigger.get());
    _backupRestoreWorker = std::make_unique<BackupRestoreWorker>();
    _backupRestoreThread = std::thread(&BackupRestoreWorker::run, _backupRestoreWorker.get());
    _poller = std::async(std::launch::async, &ThreadManager::pollAsyncEvents);
}

void ThreadManager::stopAll()
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_started) {
        return;
    }
    // Workers already waiting on a signal leave at once instead of after their bound, which
    // shortens the joins below.
    ThreadSignals::instance().notifyAll();
    for (size_t i = 0; i < kAsyncWorkers; ++i) {
        joinIfJoinable(_workerThreads[i]);
        _workers[i].reset();
    }
    joinIfJoinable(_triggerThread);
    _trigger.reset();
    joinIfJoinable(_backupRestoreThread);
    _backupRestoreWorker.reset();
    // The future is valid only if startAll() reached its last step; get() waits for the poller and
    // rethrows an exception that ended it.
    if (_poller.valid()) {
        _poller.get();
    }
    joinIfJoinable(_notificationThread);
    _started = false;
}

bool ThreadManager::isStarted()
{
    // stopAll() holds this mutex while it joins, so a call made during a stop blocks until the
    // stop is finished.
    orvik::threads::MutexLock lock(_mutex);
    return _started;
}

void ThreadManager::pollAsyncEvents()
{
    while (!BackupDataManager::getInstance().isStopRequested()) {
        if (AsyncEventList::getInstance().hasReadyEvent()) {
            // Wakes one worker per pass, however many events are ready.
            ThreadSignals::instance().notifyAsyncWorker();
        }
        Utility::sleepMilliseconds(kPollMilliseconds);
    }
}
