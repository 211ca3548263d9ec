/*
 * The loop of an async worker: until the service stop is requested it takes a ready event, finds
 * the handler for its type and passes both to runEvent, which settles the event. With nothing
 * ready it sleeps on the shared thread signals.
 */
#include "threads/async_worker.h"

#include <memory>

#include "event-handlers/handler_factory.h"
#include "perenna-client/base/component_log.h"
#include "state/backup_data_manager.h"
#include "state/thread_signals.h"

namespace {

constexpr const char* kComponent = "default_component";

} // namespace

void AsyncWorker::run()
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d): start to run", static_cast<int>(_id));
    AsyncEventList& list = AsyncEventList::getInstance();
    while (!BackupDataManager::getInstance().isStopRequested()) {
        AsyncEvent event;
        if (!list.popEvent(event)) {
            ThreadSignals::instance().waitAsyncWorker();
            continue;
        }
        // Sent before the handler runs, so that another waiting worker can look for ready events
        // while this one is busy.
        ThreadSignals::instance().notifyAsyncWorker();
        const std::unique_ptr<AsyncHandler> handler = HandlerFactory::createAsyncHandler(event.type);
        if (!handler) {
            PERENNA_LOG_ERROR(kComponent, "Cannot handle event of type '%s'", event.type.c_str());
            // A popped event counts as running until it is settled, so one without a handler must
            // be removed here.
            list.removeEvent(event.id);
            continue;
        }
        runEvent(event, *handler);
    }
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d): stop", static_cast<int>(_id));
}
