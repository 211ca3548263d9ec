#include "progress_report_sender.h"

#include <exception>
#include <utility>

#include "orvik/exception/exception"
#include "orvik/threads/wait_clock.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "perenna-client/protocol/errors.h"

namespace {

constexpr const char* kComponent = "running_task_backup";

} // namespace

ProgressReportSender::ProgressReportSender()
    : _failures(kComponent, "Backup progress reached the server", "reports"), _thread([this] { sendReports(); })
{}

ProgressReportSender::~ProgressReportSender()
{
    {
        orvik::threads::MutexLock lock(_mutex);
        _closing = true;
        _changed.notify_all();
    }
    _cancel = true;
    _thread.join();
}

void ProgressReportSender::submit(Json::Value body)
{
    orvik::threads::MutexLock lock(_mutex);
    _waiting = std::move(body);
    dueIfTime();
}

void ProgressReportSender::dueIfTime()
{
    const int64_t now = orvik::threads::wallClockSeconds();
    if (_out || _closing || !_waiting || now <= _lastWent + 2) {
        return;
    }
    _due = std::move(_waiting);
    _waiting.reset();
    _out = true;
    _lastWent = now;
    _changed.notify_all();
}

void ProgressReportSender::sendReports()
{
    for (;;) {
        Json::Value body;
        {
            orvik::threads::WaitableMutexLock lock(_mutex);
            _changed.wait(lock.native(), [this]() ORVIK_REQUIRES(_mutex) { return _closing || _due.has_value(); });
            if (_closing) {
                return;
            }
            body = std::move(*_due);
            _due.reset();
        }
        sendReport(body);
        orvik::threads::MutexLock lock(_mutex);
        _out = false;
        dueIfTime();
    }
}

void ProgressReportSender::sendReport(const Json::Value& body)
{
    // Nothing may leave the thread. Failed reports are logged as failed polls are, the first five in a row, one cut
    // short not at all.
    const bool logged = _failures.logsNext();
    try {
        ConnectionInfo connection;
        ProxyInfo proxy;
        loadConnectionInfo(getConnectionInfoMutex(), connection, proxy);
        Json::Value params(Json::objectValue);
        params["device_id"] = Json::UInt64(connection.device_id);
        Vyre::Http::SendOptions options;
        options.cancel = &_cancel;
        options.quiet = !logged;
        Json::Value answer;
        Vyre::ApiService::instance().reportProgress(params, body, answer, options);
        _failures.end(orvik::threads::waitClockNow());
    } catch (const Vyre::Http::Exception& e) {
        if (!Vyre::endedByStop(e)) {
            reportFailed(logged, e.what());
        }
    } catch (const orvik::exception::Exception&) {
    } catch (const std::exception& e) {
        reportFailed(logged, e.what());
    }
}

void ProgressReportSender::reportFailed(bool logged, const char* what)
{
    if (_cancel) {
        return;
    }
    _failures.add(orvik::threads::waitClockNow());
    if (logged) {
        PERENNA_LOG_ERROR(kComponent, "exception: %s", what);
    }
}
