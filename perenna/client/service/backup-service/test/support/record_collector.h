// The last stage of a test pipeline: keeps a copy of every record that arrives, in order, and gives it back.
#pragma once

#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "perenna-client/base/pobject.h"
#include "pipeline_manager.h"

class RecordCollector : public PipelineWorker {
public:
    void run() override
    {
        while (!m_manager->isStopped() && !isUpstreamFinished()) {
            if (auto* record = static_cast<PObject*>(m_inbox.pop(1))) {
                const orvik::threads::MutexLock lock(mutex);
                received.push_back(*record);
                handover(record);
            }
        }
    }
    std::vector<PObject> take()
    {
        const orvik::threads::MutexLock lock(mutex);
        return received;
    }

private:
    orvik::threads::Mutex mutex;
    std::vector<PObject> received ORVIK_GUARDED_BY(mutex);
};
