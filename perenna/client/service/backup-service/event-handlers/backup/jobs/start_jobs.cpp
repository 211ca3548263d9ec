/*
 * Makes the two server calls that open a backup: one creates the running task, the other fetches
 * the base objects. Each job first looks whether the event already holds its answer and then
 * passes straight on, which lets an interrupted backup run the chain again without a second task.
 * Otherwise it reads the device id, calls through callServer, which turns exceptions into
 * outcomes, and stores the completed event before the next job starts.
 */
#include "start_jobs.h"

#include <string>

#include "job_support.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "queues/backup_restore_event_list.h"

namespace {

using JobSupport::kComponent;
constexpr int32_t kBackupEvent = 1;
constexpr int32_t kTriggerByEvent = 2;

// The device id of the stored connection; false, after an ERROR line, when the record cannot be read.
bool loadDeviceId(uint64_t& deviceId)
{
    ConnectionInfo connection;
    if (!JobSupport::loadStoredConnection(connection)) {
        return false;
    }
    deviceId = connection.device_id;
    return true;
}

// The outcome of the server call; `withTaskErrors` adds the refusals of the running task's start.
template <typename Call> JobOutcome callServer(Call&& call, bool withTaskErrors)
{
    try {
        call();
        return JOB_PASSED;
    } catch (const Vyre::Agent::ServerUnderMaintenance& error) {
        if (!withTaskErrors) {
            return JobSupport::serverFailureOutcome(error);
        }
        PERENNA_LOG_ERROR(kComponent, "Server is updating, [%s]", error.what());
        return JOB_REFUSED;
    } catch (const Vyre::Agent::InvalidPlanTask& error) {
        if (!withTaskErrors) {
            return JobSupport::serverFailureOutcome(error);
        }
        PERENNA_LOG_ERROR(kComponent, "plan_task_uuid not found, [%s]", error.what());
        return JOB_REFUSED;
    } catch (const orvik::exception::Exception& error) {
        return JobSupport::serverFailureOutcome(error);
    }
}

// Null, {} and [] are empty; a scalar such as 0 or an empty string is not.
bool isEmpty(const Json::Value& value)
{
    return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

} // namespace

JobOutcome BackupStartJob::handle(BackupContext* context)
{
    PERENNA_LOG_INFO(kComponent, "Check if BackupStartJob is done");
    BackupRestoreEvent event = context->getEvent();
    // A nonzero id means the server already created the task; asking again would create another.
    if (event.running_task_id != 0) {
        return handleNext(context);
    }
    PERENNA_LOG_INFO(kComponent, "Handshake with server to create backup task");
    uint64_t deviceId = 0;
    if (!loadDeviceId(deviceId)) {
        return JOB_SERVER_CALL_FAILED;
    }
    Json::Value request;
    request["trigger_type"] = event.trigger_type;
    request["device_id"] = Json::UInt64(deviceId);
    request["plan_task_uuid"] = event.task_uuid;
    if (event.trigger_type == kTriggerByEvent) {
        request["trigger_event"] = event.trigger_event;
    }
    Json::Value answer;
    const JobOutcome failed =
        callServer([&] { Vyre::ApiService::instance().startBackup(request, answer, Vyre::Http::SendOptions()); }, true);
    if (failed != JOB_PASSED) {
        return failed;
    }
    const Json::Value& data = answer["data"];
    event.running_task_id = data["running_task_id"].asUInt64();
    // The queued event learns the id before the rest of the answer is checked, so the id is known
    // there even if the answer proves incomplete.
    BackupRestoreEventList::getInstance().setRunningTaskId(event.id, event.running_task_id);
    // The numeric pair is tried first and wins if both pairs are present; its ids are kept as
    // decimal text, so 42 becomes "42". A pair counts only when complete.
    if (data.isMember("version_id") && data.isMember("result_id")) {
        event.version_uuid = std::to_string(data["version_id"].asUInt64());
        event.result_uuid = std::to_string(data["result_id"].asUInt64());
    } else if (data.isMember("version_uuid") && data.isMember("result_uuid")) {
        event.version_uuid = data["version_uuid"].asString();
        event.result_uuid = data["result_uuid"].asString();
    } else {
        PERENNA_LOG_ERROR(kComponent, "cannot find correct response field");
        return JOB_FAILED;
    }
    if (!JobSupport::storeEvent(context, event)) {
        // The server's running task exists: held, it gets the finish report of the failed backup.
        context->setEvent(event, false);
        return JOB_FAILED;
    }
    // A missing id reads as 0, which the check at the top of this method takes as not started, so
    // the retry asks the server again.
    return event.running_task_id != 0 ? handleNext(context) : JOB_RETRY_SOON;
}

JobOutcome GetBaseObjectJob::handle(BackupContext* context)
{
    PERENNA_LOG_INFO(kComponent, "Check if GetBaseObjectJob is done");
    BackupRestoreEvent event = context->getEvent();
    // A stored empty set counts as missing too, so an event without bases asks the server again
    // whenever this job runs.
    if (!isEmpty(event.base_objects)) {
        return handleNext(context);
    }
    PERENNA_LOG_INFO(kComponent, "Get base version and history list from server with specific task");
    if (event.event_type != kBackupEvent) {
        PERENNA_LOG_ERROR(kComponent, "Not support event type");
        return JOB_FAILED;
    }
    uint64_t deviceId = 0;
    if (!loadDeviceId(deviceId)) {
        return JOB_SERVER_CALL_FAILED;
    }
    Json::Value query;
    query["device_id"] = Json::UInt64(deviceId);
    Json::Value answer;
    const JobOutcome failed = callServer(
        [&] { Vyre::ApiService::instance().getBaseObject(query, Json::Value(), answer, Vyre::Http::SendOptions()); },
        false);
    if (failed != JOB_PASSED) {
        return failed;
    }
    // The empty set may come as [] too: kept as {}, since the snapshot tool reads the base objects as an object.
    const Json::Value& bases = answer["data"]["base_objects"];
    event.base_objects = isEmpty(bases) ? Json::Value(Json::objectValue) : bases;
    if (!JobSupport::storeEvent(context, event)) {
        return JOB_FAILED;
    }
    return handleNext(context);
}
