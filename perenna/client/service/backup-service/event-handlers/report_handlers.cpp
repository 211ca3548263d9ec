/*
 * Two loops here live as long as the service, beside a handler that only logs. Each loop waits on
 * its own signal in ThreadSignals, watches the shared stop flag, and asks its own DoublingBackoff
 * for a turn before it sends, recording afterwards how that went. Finished event ids stay in
 * AsyncEventList until a report has gone through, so a failed report loses none.
 */
#include "event-handlers/report_handlers.h"

#include <exception>
#include <set>

#include "event-handlers/doubling_backoff.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "services/client-log-upload.h"
#include "state/backup_data_manager.h"
#include "state/thread_signals.h"

namespace {

constexpr const char* kComponent = "default_component";

bool stopRequested()
{
    return BackupDataManager::getInstance().isStopRequested();
}

// Returning without an exception is what tells the caller that it may forget these ids, so a
// failure of the call must not be swallowed here.
void reportDoneEvents(const std::set<uint64_t>& ids)
{
    Json::Value body;
    // The assignment yields a reference to the new member, so the appends below land inside the
    // body.
    Json::Value& list = body["event_ids"] = Json::Value(Json::arrayValue);
    for (const uint64_t id : ids) {
        list.append(Json::UInt64(id));
    }
    Json::Value answer;
    Vyre::ApiService::instance().deleteEvents(body, answer, Vyre::Http::SendOptions());
}

} // namespace

void GetLogHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): GetLogHandler", workerId,
                     static_cast<unsigned long long>(event.id));
}

void LogReportHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): LogReportHandler", workerId,
                     static_cast<unsigned long long>(event.id));
    PERENNA_LOG_INFO(kComponent, "Start LogReportHandler");
    DoublingBackoff backoff;
    while (true) {
        ThreadSignals::instance().waitLogReport();
        // Read after the wait, so that a wake-up during the stop ends the loop instead of starting
        // another upload. Without a turn from the back-off the loop simply waits for the next
        // signal.
        if (stopRequested()) {
            break;
        }
        if (backoff.takeTurn()) {
            backoff.record(uploadClientLogs());
        }
    }
    PERENNA_LOG_INFO(kComponent, "Stop LogReportHandler");
}

void DoneEventReportHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): DoneEventReportHandler", workerId,
                     static_cast<unsigned long long>(event.id));
    PERENNA_LOG_INFO(kComponent, "Start DoneEventReportHandler");
    AsyncEventList& events = AsyncEventList::getInstance();
    ThreadSignals& signals = ThreadSignals::instance();
    DoublingBackoff backoff;
    while (!stopRequested()) {
        std::set<uint64_t> ids;
        events.getDoneServerEventIds(ids);
        // The ids are collected before any wait, so those finished before this thread started need
        // no new signal. With no ids the back-off is not even asked for a turn.
        if (ids.empty() || !backoff.takeTurn()) {
            signals.waitDoneEventReport();
            continue;
        }
        try {
            reportDoneEvents(ids);
        } catch (const std::exception& error) {
            // No failure, and no report can go any more: the service is ending.
            if (Vyre::endedByStop(error)) {
                break;
            }
            // The ids stay done and go out again with the next turn.
            PERENNA_LOG_ERROR(kComponent, "Failed to report done events: [%s]", error.what());
            backoff.record(false);
            signals.waitDoneEventReport();
            continue;
        }
        // Ids finished while the report was under way stay for the next pass.
        events.removeServerEventIds(ids);
        // No wait follows a success: the loop collects again at once and sleeps only when nothing
        // is left or no turn is given.
        backoff.record(true);
    }
    PERENNA_LOG_INFO(kComponent, "Stop DoneEventReportHandler");
}
