#include "pipeline_worker.h"

#include <exception>

#include "perenna-client/base/component_log.h"
#include "pipeline_manager.h"

namespace {
constexpr const char* kComponent = "pipeline";
} // namespace

PipelineWorker::~PipelineWorker()
{
    join();
}

void PipelineWorker::handover(void* object)
{
    if (object == nullptr) {
        PERENNA_LOG_ERROR(kComponent, "handover a null object");
    }
    if (m_next != nullptr) {
        m_next->m_inbox.push(object);
    } else {
        m_manager->release(object);
    }
}

bool PipelineWorker::isUpstreamFinished() const
{
    if (m_previous == nullptr) {
        return true;
    }
    return m_previous->isThreadFinished() && m_inbox.size() == 0;
}

void PipelineWorker::start()
{
    m_thread = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            PERENNA_LOG_ERROR(kComponent, "pipeline worker exception: %s", e.what());
            m_manager->setFailed();
        } catch (...) {
            PERENNA_LOG_ERROR(kComponent, "pipeline worker unknown exception");
            m_manager->setFailed();
        }
        m_finished.store(true);
        m_manager->stageEnded();
    });
}

void PipelineWorker::join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}
