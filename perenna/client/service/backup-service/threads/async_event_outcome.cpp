/*
 * Runs one async event on its handler and settles it by how the handler ends. A normal return
 * removes the event from the list and refreshes the shown error; an exception is sorted by type
 * into removal, a delayed retry, holding, or a stop of the whole service. HTTP errors without a
 * clause of their own go through a second decision that weighs retryability before the connection
 * state. The stop flag and the status in BackupDataManager are shared with the other workers, so
 * the status is rewritten after a success only while no stop is requested.
 */
#include "threads/async_worker.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "event-handlers/retry_later.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "state/connection_state.h"
#include "state/thread_signals.h"
#include "utility/control_utility.h"
#include "utility/notification_helper.h"
#include "utility/standing_status_error.h"

namespace {

constexpr const char* kComponent = "default_component";
// Caps the power of two in the back-off at 1 << 10 = 1024 seconds; it also keeps the shift within
// the range of int however often an event is retried.
constexpr int kMaxBackoffExponent = 10;
constexpr int kTimeSkewRetrySeconds = 30;
constexpr int kActivityRoleInvalid = 8300;
constexpr int kNotificationDeviceRemoved = 10;

// Stop reasons and status codes of the server's refusals.
constexpr int kReasonTokenNotFound = 3;
constexpr int kReasonDeviceRemoved = 4;
constexpr int kReasonUnauthorized = 5;
constexpr int kReasonForbidden = 6;
constexpr int kReasonPlanInvalid = 7;
constexpr int kReasonRoleInvalid = 8;
constexpr int kReasonServiceAbort = 9;
// The codes go into the status detail, the reasons into the stop request. The two series are
// numbered independently: a removed device is reason 4 but code 10.
constexpr int kCodeServiceAbort = 3;
constexpr int kCodeClientTooOld = 6;
constexpr int kCodeServerTooOld = 7;
constexpr int kCodeForbidden = 8;
constexpr int kCodeDeviceRemoved = 10;
constexpr int kCodeTokenNotFound = 11;
constexpr int kCodeUnauthorized = 16;
constexpr int kCodeTimeSkew = 17;
constexpr int kCodePlanInvalid = 21;
constexpr int kCodePlanInvalidActive = 22;
constexpr int kCodePlanInvalidRead = 23;
constexpr int kCodePlanInvalidView = 24;
constexpr int kCodeRoleInvalid = 26;

// For 17 this gives {"error":{"code":17}}, the shape that keepsVersionError reads back from the
// status.
Json::Value errorDetail(int code)
{
    Json::Value detail;
    detail["error"]["code"] = code;
    return detail;
}

// A refused agent update does not stop the service. It leaves the list: left among the running events it would make
// every later "update_agent" a duplicate, and the agent would not update again until restarted.
bool isAgentUpdate(const AsyncEvent& event)
{
    return event.type == "update_agent";
}

bool isDisconnected()
{
    return ConnectionState::instance().isDisconnected();
}

// One catch clause takes the whole PlanInvalid family, so the kind is told by the exception's
// name. A name that matches none of the three gets the general code 21.
int planInvalidCode(const orvik::exception::Exception& error)
{
    const std::string name = error.getExceptionName();
    if (name == Vyre::Authentication::PlanInvalidActive::_ExceptionName) {
        return kCodePlanInvalidActive;
    }
    if (name == Vyre::Authentication::PlanInvalidRead::_ExceptionName) {
        return kCodePlanInvalidRead;
    }
    if (name == Vyre::Authentication::PlanInvalidView::_ExceptionName) {
        return kCodePlanInvalidView;
    }
    return kCodePlanInvalid;
}

// The status shows the version error with the installer link; the activity log is written once until re-armed.
void setVersionError(const orvik::exception::Exception& error, int code)
{
    Json::Value detail = errorDetail(code);
    ControlUtility::addAgentDownloadLink(error, detail);
    BackupDataManager::getInstance().setStatusDetail(detail);
    ControlUtility::logVersionIncompatibleOnce();
}

// Gives the delay in seconds for the next try and counts that try in the event. The counts 0, 1
// and 5 give 1 to 3, 2 to 4 and 32 to 34 seconds; from 10 on it stays at 1024 to 1026. The random
// part spreads events that failed together. The caller must hand this same event to the list, or
// the raised count is lost and the delay does not grow.
int backoffDelay(AsyncEvent& event)
{
    const int exponent = std::min(event.backoff_times, kMaxBackoffExponent);
    ++event.backoff_times;
    return (1 << exponent) + std::rand() % 3;
}

} // namespace

bool isTaskUpdateEvent(const std::string& type)
{
    return type == "update_task" || type == "update_running_task" || type == "get_running_task_result";
}

bool keepsVersionError(const std::string& type)
{
    // Task updates are answered before the status is read: once one has gone through, the version
    // error no longer holds.
    if (isTaskUpdateEvent(type)) {
        return false;
    }
    int status = 0;
    Json::Value detail;
    BackupDataManager::getInstance().getStatus(status, detail);
    // Checked before the code is looked up, since a status without an error object has no version
    // error to keep. The lookup works on a local copy, so the shared status stays as it is.
    if (!detail.isObject() || !detail["error"].isObject()) {
        return false;
    }
    const Json::Value& code = detail["error"]["code"];
    return code.isIntegral() && (code.asInt64() == kCodeClientTooOld || code.asInt64() == kCodeServerTooOld);
}

// Sets the flag that the worker loops test before they take another event, and records the reason
// with it. The code is what the status shows afterwards; runEvent leaves that status alone once
// the flag is set.
void abortService(int reason, int code)
{
    BackupDataManager& data = BackupDataManager::getInstance();
    data.setStopRequested(true, reason);
    data.setStatus(kStatusHaltedByServer, errorDetail(code));
}

// The event is taken by reference because backoffDelay raises its count. On 0 neither the delay
// nor the count has changed, so the caller must not use the delay.
int getRetryDelay(const orvik::exception::Exception& error, AsyncEvent& event, int& delay)
{
    if (!Vyre::isRetryableError(error)) {
        return 0;
    }
    delay = backoffDelay(event);
    return 1;
}

// The order of the catch clauses matters: the first match wins, and Vyre::Http::Exception converts
// to orvik::exception::Exception, so the general clauses must stay behind the specific ones. A new
// specific clause belongs above them.
void AsyncWorker::runEvent(const AsyncEvent& event, AsyncHandler& handler)
{
    AsyncEventList& list = AsyncEventList::getInstance();
    BackupDataManager& data = BackupDataManager::getInstance();
    handler.setWorkerId(static_cast<int>(_id));
    if (event.type == "upload_debug") {
        list.dump();
    }
    const char* type = event.type.c_str();
    // The server's refusals leave the event among the running ones: the stop flag ends every worker.
    try {
        handler.handle(event);
        // Reached only when the handler returned without throwing; each failure path settles the
        // event in its own clause.
        list.removeEvent(event.id);
        if (isTaskUpdateEvent(event.type)) {
            // A task update that went through shows that the versions fit again, so the next
            // version error may write its activity log entry once more.
            ControlUtility::rearmVersionIncompatibleLog();
        }
        // The error ends with the event that went through; a full data folder stays shown until there is room, a plan
        // that could not be stored until one is.
        if (!data.isStopRequested() && !keepsVersionError(event.type)) {
            data.setStatusError(StandingStatusError::current());
        }
    } catch (const orvik::exception::AccountSuspended& error) {
        PERENNA_LOG_ERROR(kComponent, "AccountSuspended: %s", error.what());
        abortService(kReasonUnauthorized, kCodeUnauthorized);
    } catch (const Vyre::Http::Unauthorized& error) {
        PERENNA_LOG_ERROR(kComponent, "Unauthorized: %s", error.what());
        // The refusal of an agent update ends only that event; for other types the same refusal
        // stops the service with reason 5 and code 16.
        if (isAgentUpdate(event)) {
            list.removeEvent(event.id);
        } else {
            abortService(kReasonUnauthorized, kCodeUnauthorized);
        }
    } catch (const Vyre::Http::Forbidden& error) {
        PERENNA_LOG_ERROR(kComponent, "Forbidden: %s", error.what());
        if (isAgentUpdate(event)) {
            list.removeEvent(event.id);
        } else {
            abortService(kReasonForbidden, kCodeForbidden);
        }
    } catch (const Vyre::Agent::TokenNotFound&) {
        PERENNA_LOG_ERROR(kComponent, "encounter token not found error");
        abortService(kReasonTokenNotFound, kCodeTokenNotFound);
    } catch (const Vyre::Agent::DeviceRemoved&) {
        PERENNA_LOG_ERROR(kComponent, "encounter device removed error");
        // Pushed in addition to the status, and before the stop is requested.
        NotificationHelper::getInstance().pushTypeNotification(kNotificationDeviceRemoved);
        abortService(kReasonDeviceRemoved, kCodeDeviceRemoved);
    } catch (const Vyre::Agent::ServiceAbort&) {
        PERENNA_LOG_ERROR(kComponent, "service abort");
        abortService(kReasonServiceAbort, kCodeServiceAbort);
    } catch (const Vyre::Authentication::PlanInvalid& error) {
        PERENNA_LOG_ERROR(kComponent, "plan invalid: %s", error.what());
        abortService(kReasonPlanInvalid, planInvalidCode(error));
    } catch (const Vyre::Authentication::RoleInvalid&) {
        PERENNA_LOG_ERROR(kComponent, "role invalid");
        abortService(kReasonRoleInvalid, kCodeRoleInvalid);
        ClientLogService::getInstance().insertActivityLog(kActivityRoleInvalid, Json::Value(), false, true);
    } catch (const Vyre::Authentication::TimeSkew&) {
        PERENNA_LOG_ERROR(kComponent, "encounter time skew error");
        data.setStatusDetail(errorDetail(kCodeTimeSkew));
        // The wait is a fixed 30 seconds and the event goes back with its back-off count
        // unchanged, so time skew does not lengthen later delays.
        list.retryEventLater(event, kTimeSkewRetrySeconds);
    } catch (const Vyre::Agent::ServerVersionTooLow& error) {
        PERENNA_LOG_ERROR(kComponent, "server too old, retry failed event waiting server update");
        setVersionError(error, kCodeServerTooOld);
        // The event is const here, and the copy carries the raised back-off count back into the
        // list. This path retries without asking whether the error is retryable.
        AsyncEvent retried = event;
        const int delay = backoffDelay(retried);
        list.retryEventLater(retried, delay);
    } catch (const Vyre::Http::Exception& error) {
        onHttpError(error, event);
    } catch (const Vyre::Agent::RetryEventLater& error) {
        // The wait comes from the exception itself, so the back-off count is left out of it.
        const int wait = RetryLater::waitOf(error);
        PERENNA_LOG_INFO(kComponent, "event %s not ready (%s), retry in %d seconds", type, error.what(), wait);
        list.retryEventLater(event, wait);
    } catch (const orvik::exception::Exception& error) {
        // While disconnected the failure is not held against the event, which is kept; with a
        // connection the same exception drops it.
        if (isDisconnected()) {
            PERENNA_LOG_ERROR(kComponent, "return event disconneted, [%s]", error.what());
            list.holdEvent(event);
        } else {
            PERENNA_LOG_ERROR(kComponent, "ignore failed event %s, exception: %s", type, error.what());
            list.removeEvent(event.id);
        }
    } catch (const std::exception& error) {
        PERENNA_LOG_ERROR(kComponent, "unknown exception, event: %s, exception: %s", type, error.what());
        list.removeEvent(event.id);
    }
}

// The event is taken by value because getRetryDelay raises its back-off count, and this copy is
// what goes back to the list.
void AsyncWorker::onHttpError(const orvik::exception::Exception& error, AsyncEvent event)
{
    AsyncEventList& list = AsyncEventList::getInstance();
    // The stop ended the event's request: it is neither tried again nor done, and nothing is sent for it.
    if (Vyre::endedByStop(error)) {
        list.holdEvent(event);
        return;
    }
    // There is no return after this: the version error is shown, and the checks below still decide
    // what becomes of the event.
    if (error.getExceptionName() == Vyre::Http::UpgradeRequired::_ExceptionName) {
        PERENNA_LOG_ERROR(kComponent, "client too old, retry waiting agent update");
        setVersionError(error, kCodeClientTooOld);
    }
    int delay = 0;
    // Asked before the connection state, so a retryable error waits for its back-off delay even
    // while disconnected; only the others are held or dropped.
    if (getRetryDelay(error, event, delay) == 1) {
        list.retryEventLater(event, delay);
    } else if (isDisconnected()) {
        list.holdEvent(event);
    } else {
        PERENNA_LOG_ERROR(kComponent, "ignore failed event %s", event.type.c_str());
        list.removeEvent(event.id);
    }
}
