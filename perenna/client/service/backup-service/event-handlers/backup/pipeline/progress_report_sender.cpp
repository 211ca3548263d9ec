#include "progress_report_sender.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "orvik/exception/exception"
#include "orvik/threads/annotated_mutex.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/errors.h"

namespace {

constexpr const char* kComponent = "running_task_backup";

// Nothing may leave the reports' thread: a failed report is only logged.
void sendReport(const Json::Value& body) noexcept
{
    try {
        ConnectionInfo connection;
        ProxyInfo proxy;
        loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
        Json::Value params(Json::objectValue);
        params["device_id"] = Json::UInt64(connection.device_id);
        Json::Value answer;
        Vyre::ApiService::instance().reportProgress(params, body, answer, Vyre::Http::SendOptions());
    } catch (const Vyre::Http::Exception& e) {
        PERENNA_LOG_ERROR(kComponent, "exception: %s", e.what());
    } catch (const orvik::exception::Exception&) {
    } catch (const std::exception& e) {
        PERENNA_LOG_ERROR(kComponent, "exception: %s", e.what());
    }
}

} // namespace

// Shared by the sender and its thread, so that a thread left with a report out outlives the sender safely.
struct ProgressReportSender::State {
    // The waiting report becomes due when none is out and more than 2 s have passed since the last went.
    void dueIfTime() ORVIK_REQUIRES(mutex)
    {
        const int64_t now = orvik::threads::wallClockSeconds();
        if (out || closing || !waiting || now <= lastWent + 2) {
            return;
        }
        due = std::move(waiting);
        waiting.reset();
        out = true;
        lastWent = now;
        changed.notify_all();
    }

    orvik::threads::Mutex mutex;
    std::condition_variable changed;
    // Taken by the thread to be sent.
    std::optional<Json::Value> due ORVIK_GUARDED_BY(mutex);
    std::optional<Json::Value> waiting ORVIK_GUARDED_BY(mutex);
    // A report is due or its call has not returned.
    bool out ORVIK_GUARDED_BY(mutex) = false;
    bool closing ORVIK_GUARDED_BY(mutex) = false;
    // Whole seconds of the wall clock.
    int64_t lastWent ORVIK_GUARDED_BY(mutex) = 0;
};

ProgressReportSender::ProgressReportSender() : _state(std::make_shared<State>())
{
    _thread = std::thread(&ProgressReportSender::sendReports, _state);
}

ProgressReportSender::~ProgressReportSender()
{
    bool out = false;
    {
        orvik::threads::MutexLock lock(_state->mutex);
        _state->closing = true;
        _state->waiting.reset();
        out = _state->out;
        _state->changed.notify_all();
    }
    if (out) {
        _thread.detach();
    } else {
        _thread.join();
    }
}

void ProgressReportSender::submit(Json::Value body)
{
    orvik::threads::MutexLock lock(_state->mutex);
    _state->waiting = std::move(body);
    _state->dueIfTime();
}

void ProgressReportSender::sendReports(const std::shared_ptr<State>& state)
{
    for (;;) {
        Json::Value body;
        {
            orvik::threads::WaitableMutexLock lock(state->mutex);
            state->changed.wait(lock.native(), [&state]() ORVIK_REQUIRES(state->mutex) {
                return state->closing || state->due.has_value();
            });
            // A report due when the sender went still goes: it was due before the end.
            if (!state->due) {
                return;
            }
            body = std::move(*state->due);
            state->due.reset();
        }
        sendReport(body);
        orvik::threads::MutexLock lock(state->mutex);
        state->out = false;
        if (state->closing) {
            return;
        }
        state->dueIfTime();
    }
}
