// One stage of a pipeline: its body runs on a thread of its own, taking objects from its inbox and handing them
// to the next stage; the manager links the stages and starts the threads.
#pragma once

#include <atomic>
#include <thread>

#include "object_queue.h"

class PipelineManager;

class PipelineWorker {
public:
    PipelineWorker() = default;
    // Joins the stage's thread should it still run; objects left in the inbox are not freed.
    virtual ~PipelineWorker();
    PipelineWorker(const PipelineWorker&) = delete;
    PipelineWorker& operator=(const PipelineWorker&) = delete;

    // To the next stage's inbox, or back to the manager from the last stage.
    void handover(void* object);
    // No previous stage, or the previous stage's thread has ended and the inbox is empty.
    bool isUpstreamFinished() const;
    bool isThreadFinished() const { return m_finished.load(); }

    virtual void run() = 0;

protected:
    PipelineManager* m_manager = nullptr;
    ObjectQueue m_inbox;

private:
    friend class PipelineManager;

    // Runs `run` on a new thread; an exception out of it fails the pipeline.
    void start();
    void join();

    PipelineWorker* m_previous = nullptr;
    PipelineWorker* m_next = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
};
