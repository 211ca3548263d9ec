// A generic stage pipeline: links the stages in the order they were added, runs one thread per stage and one
// monitoring thread, bounds the objects in flight and owns each admitted object until the last stage gives it
// back. The caller keeps the stages alive until the manager is destroyed; destroying the manager stops the
// pipeline when it still runs and waits for every stage.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "pipeline_worker.h"

class PipelineManager {
public:
    using ReleaseFn = std::function<void(void*)>;

    PipelineManager() = default;
    ~PipelineManager();
    PipelineManager(const PipelineManager&) = delete;
    PipelineManager& operator=(const PipelineManager&) = delete;

    void addWorker(PipelineWorker* worker);
    // -1: no bound.
    void setMaxProcessingObjects(int32_t max);
    // Starts the monitoring thread, which starts the stages.
    void process();

    // Admits `object`, waiting for room while the bound is reached; false when the pipeline stopped or failed
    // during the wait: the object is then neither counted nor owned, and the caller frees it.
    [[nodiscard]] bool push(void* object, ReleaseFn releaseFn);
    // Retires an object: always counted down; frees it when it is in flight.
    void release(void* object);
    // Stages watch isStopped; waiters are woken by the monitoring thread within 100 ms.
    void stop();

    bool isStopped() const { return m_stopped.load(); }
    bool isFailed() const { return m_failed.load(); }
    // The monitoring thread has ended, which it does once every stage has.
    bool isFinished() const { return m_finished.load(); }
    // Waits at most `limit` (on the core's wait clock) for isFinished; returns it.
    bool waitFinished(std::chrono::milliseconds limit);
    void dump() const;

private:
    friend class PipelineWorker;

    void startWorkers();
    void setFailed() { m_failed.store(true); }
    // A stage's thread ended: the monitoring thread acts on it at once instead of at its next round.
    void stageEnded();
    // Closes the inbox after each ended stage, front to back; true when every stage has ended.
    bool allWorkersFinished();
    void wakeAll();

    mutable orvik::threads::Mutex m_mutex;
    std::vector<PipelineWorker*> m_workers ORVIK_GUARDED_BY(m_mutex);
    int32_t m_processing_object_max ORVIK_GUARDED_BY(m_mutex) = -1;
    int32_t m_processing_object_count ORVIK_GUARDED_BY(m_mutex) = 0;
    std::list<std::shared_ptr<void>> m_objects ORVIK_GUARDED_BY(m_mutex);
    std::condition_variable m_room;
    // Signalled when a stage ends and when the pipeline has finished.
    std::condition_variable m_progress;
    uint32_t m_ended_stages ORVIK_GUARDED_BY(m_mutex) = 0;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_finished{false};
    std::thread m_monitor;
};
