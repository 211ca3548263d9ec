#include "pipeline_manager.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "orvik/threads/wait_clock.h"
#include "perenna-client/base/component_log.h"

namespace {
constexpr const char* kComponent = "pipeline";
constexpr std::chrono::milliseconds kMonitorInterval{100};
} // namespace

PipelineManager::~PipelineManager()
{
    if (m_monitor.joinable()) {
        if (!isFinished()) {
            stop();
        }
        m_monitor.join();
    }
    std::list<std::shared_ptr<void>> objects;
    {
        const orvik::threads::MutexLock lock(m_mutex);
        objects.swap(m_objects);
    }
}

void PipelineManager::addWorker(PipelineWorker* worker)
{
    const orvik::threads::MutexLock lock(m_mutex);
    m_workers.push_back(worker);
}

void PipelineManager::setMaxProcessingObjects(int32_t max)
{
    const orvik::threads::MutexLock lock(m_mutex);
    m_processing_object_max = max;
}

void PipelineManager::process()
{
    m_monitor = std::thread([this] { startWorkers(); });
}

bool PipelineManager::push(void* object, ReleaseFn releaseFn)
{
    orvik::threads::WaitableMutexLock lock(m_mutex);
    for (;;) {
        if (m_processing_object_max == -1 || m_processing_object_count < m_processing_object_max) {
            ++m_processing_object_count;
            m_objects.emplace_back(object, std::move(releaseFn));
            return true;
        }
        m_room.wait(lock.native());
        if (isStopped() || isFailed()) {
            return false;
        }
    }
}

void PipelineManager::release(void* object)
{
    std::shared_ptr<void> owner;
    {
        const orvik::threads::MutexLock lock(m_mutex);
        --m_processing_object_count;
        const auto found = std::find_if(m_objects.begin(), m_objects.end(),
                                        [object](const std::shared_ptr<void>& p) { return p.get() == object; });
        if (found != m_objects.end()) {
            owner = std::move(*found);
            m_objects.erase(found);
        }
    }
    // The release function runs outside the lock.
    owner.reset();
    m_room.notify_one();
}

void PipelineManager::stop()
{
    m_stopped.store(true);
    const orvik::threads::MutexLock lock(m_mutex);
    for (PipelineWorker* worker : m_workers) {
        worker->m_inbox.close();
    }
}

void PipelineManager::startWorkers()
{
    std::vector<PipelineWorker*> workers;
    {
        const orvik::threads::MutexLock lock(m_mutex);
        workers = m_workers;
    }
    for (size_t i = 0; i < workers.size(); ++i) {
        workers[i]->m_manager = this;
        workers[i]->m_previous = i > 0 ? workers[i - 1] : nullptr;
        workers[i]->m_next = i + 1 < workers.size() ? workers[i + 1] : nullptr;
    }
    for (PipelineWorker* worker : workers) {
        worker->start();
    }
    uint32_t endedStages = 0;
    for (;;) {
        {
            // The interval is the longest wait: a stage that ends is followed at once, so that the next one's inbox
            // closes and the pipeline finishes without waiting out a round per stage.
            orvik::threads::WaitableMutexLock lock(m_mutex);
            orvik::threads::waitUntil(m_progress, lock.native(), orvik::threads::waitClockNow() + kMonitorInterval,
                                      [&]() ORVIK_REQUIRES(m_mutex) { return m_ended_stages != endedStages; });
            endedStages = m_ended_stages;
        }
        dump();
        if (isStopped() || isFailed()) {
            wakeAll();
        }
        if (allWorkersFinished()) {
            break;
        }
    }
    for (PipelineWorker* worker : workers) {
        worker->join();
    }
    {
        // Set under the lock, so that a waiter between its check and its wait cannot miss the signal.
        const orvik::threads::MutexLock lock(m_mutex);
        m_finished.store(true);
    }
    m_progress.notify_all();
}

bool PipelineManager::waitFinished(std::chrono::milliseconds limit)
{
    orvik::threads::WaitableMutexLock lock(m_mutex);
    return orvik::threads::waitUntil(m_progress, lock.native(), orvik::threads::waitClockNow() + limit,
                                     [this] { return isFinished(); });
}

void PipelineManager::stageEnded()
{
    {
        const orvik::threads::MutexLock lock(m_mutex);
        ++m_ended_stages;
    }
    m_progress.notify_all();
}

bool PipelineManager::allWorkersFinished()
{
    std::vector<PipelineWorker*> workers;
    {
        const orvik::threads::MutexLock lock(m_mutex);
        workers = m_workers;
    }
    for (PipelineWorker* worker : workers) {
        if (!worker->isThreadFinished()) {
            return false;
        }
        if (worker->m_next != nullptr) {
            worker->m_next->m_inbox.close();
            worker->m_next->m_inbox.wakeAll();
        }
    }
    return true;
}

void PipelineManager::wakeAll()
{
    {
        // Taken so that a push between its check and its wait cannot miss the wake-up.
        const orvik::threads::MutexLock lock(m_mutex);
    }
    m_room.notify_all();
    std::vector<PipelineWorker*> workers;
    {
        const orvik::threads::MutexLock lock(m_mutex);
        workers = m_workers;
    }
    for (PipelineWorker* worker : workers) {
        worker->m_inbox.wakeAll();
    }
}

void PipelineManager::dump() const
{
    int32_t max = 0;
    int32_t count = 0;
    std::vector<PipelineWorker*> workers;
    {
        const orvik::threads::MutexLock lock(m_mutex);
        max = m_processing_object_max;
        count = m_processing_object_count;
        workers = m_workers;
    }
    std::ostringstream text;
    text << "m_processing_object_max:   " << max << "\n";
    text << "m_processing_object_count: " << count << "\n";
    text << "m_workers: ";
    for (const PipelineWorker* worker : workers) {
        text << "\n\t" << static_cast<const void*>(worker) << ": " << worker->m_inbox.size();
    }
    PERENNA_LOG_DEBUG(kComponent, " \n%s\n", text.str().c_str());
}
