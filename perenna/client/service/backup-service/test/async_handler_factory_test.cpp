// The async handler registered under each event type name.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "event-handlers/backup_now_async_handler.h"
#include "event-handlers/backup_window_handler.h"
#include "event-handlers/console_request_handlers.h"
#include "event-handlers/get_running_task_result_handler.h"
#include "event-handlers/handler_factory.h"
#include "event-handlers/long_poll_handler.h"
#include "event-handlers/pull_event_handler.h"
#include "event-handlers/report_handlers.h"
#include "event-handlers/routine_handler.h"
#include "event-handlers/update_agent_handler.h"
#include "event-handlers/update_running_task_handler.h"
#include "event-handlers/update_task_handler.h"
#include "event-handlers/upload_debug_handler.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"

namespace {

// The cast gives null for a handler of another class, and also for a null pointer, so both count
// as no match. A class derived from Handler would match too.
template <typename Handler> bool isA(const AsyncHandler* handler)
{
    return dynamic_cast<const Handler*>(handler) != nullptr;
}

TEST(AsyncHandlerFactory, EachEventTypeGetsItsHandler)
{
    struct Row {
        const char* name;
        // Each row stores its own instance of isA, so one loop can check a different class per
        // name.
        std::function<bool(const AsyncHandler*)> matches;
    } rows[] = {
        {"long_poll", isA<LongPollHandler>},
        {"pull_event", isA<PullEventHandler>},
        {"update_task", isA<UpdateTaskHandler>},
        {"update_running_task", isA<UpdateRunningTaskHandler>},
        {"routine", isA<RoutineHandler>},
        {"log_report", isA<LogReportHandler>},
        {"update_agent", isA<UpdateAgentHandler>},
        {"get_running_task_result", isA<GetRunningTaskResultHandler>},
        {"done_event_report", isA<DoneEventReportHandler>},
        {"get_log", isA<GetLogHandler>},
        {"update_timezone", isA<UpdateTimezoneHandler>},
        {"backup_window", isA<BackupWindowHandler>},
        {"upload_debug", isA<UploadDebugHandler>},
        {"health_check", isA<HealthCheckHandler>},
        {"backup_now_async", isA<BackupNowAsyncHandler>},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<AsyncHandler> handler = HandlerFactory::createAsyncHandler(row.name);
        // Stopping here tells a name with no handler apart from one with the wrong handler, which
        // the next check would report alike.
        ASSERT_NE(handler, nullptr);
        EXPECT_TRUE(row.matches(handler.get()));
    }
}

// Lookup neither folds case, trims spaces nor accepts a prefix: "backup_now" is refused although
// "backup_now_async" is registered. An unknown name gives null, not a default handler, so callers
// must check the result.
TEST(AsyncHandlerFactory, NamesMatchExactly)
{
    for (const char* name : {"LONG_POLL", "long_poll ", " long_poll", "", "backup_now", "update"}) {
        SCOPED_TRACE(std::string("'") + name + "'");
        EXPECT_EQ(HandlerFactory::createAsyncHandler(name), nullptr);
    }
}

TEST(AsyncHandlerFactory, AHandlerHasNoWorkerUntilOneTakesIt)
{
    const palisor::testing::CapturedLog<Logger> log;
    ASSERT_TRUE(log.ready());
    // The same handler object handles the event twice, so the two log lines can differ only by the
    // worker id set in between.
    const std::unique_ptr<AsyncHandler> handler = HandlerFactory::createAsyncHandler("get_log");
    ASSERT_NE(handler, nullptr);
    AsyncEvent event;
    event.id = 77;
    event.type = "get_log";
    // No worker id is set yet, so the line shows -1, followed by the event's id, 77.
    handler->handle(event);
    // The id is read when an event is handled, not fixed at creation, so the second line shows 3.
    handler->setWorkerId(3);
    handler->handle(event);
    EXPECT_TRUE(log.contains("AsyncWorker (-1) (77): GetLogHandler")) << log.text();
    EXPECT_TRUE(log.contains("AsyncWorker (3) (77): GetLogHandler"));
}

} // namespace
