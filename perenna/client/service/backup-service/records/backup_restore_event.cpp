#include "records/backup_restore_event.h"

#include <limits>

#include "records/json_text.h"
#include "utils/json_read.h"

BackupRestoreEvent::BackupRestoreEvent()
{
    reset();
}

void BackupRestoreEvent::reset()
{
    id = 0;
    running_task_id = 0;
    plan.reset();
    task_uuid.clear();
    main_account_id.clear();
    dedup_stream_token.clear();
    result_uuid.clear();
    running_task_status = RUNNING_TASK_STATUS_WAITING;
    event_type = EVENT_TYPE_NONE;
    next_retry_time = 0;
    abort_reason = 0;
    checkpoint_period = std::numeric_limits<int32_t>::max();
    using_dedup_resume = true;
    snapshot_id = 0;
    version_uuid.clear();
    data_uuid.clear();
    trigger_type = 0;
    trigger_event = 0;
    first_device_spec_uploaded = false;
    recreate_repo = false;
    consistency_checked = false;
    is_miss_scheduled = false;
    dedup_token_status = DEDUP_TOKEN_NONE;
    base_objects = Json::Value();
    encryption = true;
    total_size = 0;
    current_size = 0;
    destination.clear();
    conflict_handle = "overwrite";
    finish_taken = false;
    transitioned_snapshots.clear();
    sent_finish = Json::Value();
}

Json::Value BackupRestoreEvent::toJson() const
{
    Json::Value json;
    json["id"] = Json::UInt64(id);
    json["running_task_id"] = Json::UInt64(running_task_id);
    json["plan"] = plan.toJson();
    json["task_uuid"] = task_uuid;
    json["main_account_id"] = main_account_id;
    json["dedup_stream_token"] = dedup_stream_token;
    json["result_uuid"] = result_uuid;
    json["running_task_status"] = running_task_status;
    json["event_type"] = event_type;
    json["next_retry_time"] = Json::UInt(next_retry_time);
    json["abort_reason"] = abort_reason;
    json["checkpoint_period"] = checkpoint_period;
    json["using_dedup_resume"] = using_dedup_resume;
    json["snapshot_id"] = Json::Int64(snapshot_id);
    json["version_uuid"] = version_uuid;
    json["data_uuid"] = data_uuid;
    json["trigger_type"] = trigger_type;
    json["trigger_event"] = trigger_event;
    json["first_device_spec_uploaded"] = first_device_spec_uploaded;
    json["recreate_repo"] = recreate_repo;
    json["consistency_checked"] = consistency_checked;
    json["is_miss_scheduled"] = is_miss_scheduled;
    json["dedup_token_status"] = dedup_token_status;
    json["base_objects"] = base_objects;
    json["encryption"] = encryption;
    json["total_size"] = Json::UInt64(total_size);
    json["current_size"] = Json::UInt64(current_size);
    json["destination"] = destination;
    json["conflict_handle"] = conflict_handle;
    json["finish_taken"] = finish_taken;
    Json::Value& transitioned = json["transitioned_snapshots"] = Json::Value(Json::arrayValue);
    for (const std::string& snapshotId : transitioned_snapshots) {
        transitioned.append(snapshotId);
    }
    json["sent_finish"] = sent_finish;
    return json;
}

void BackupRestoreEvent::fromJson(const Json::Value& json)
{
    reset();
    using JsonRead::getIfPresent;
    getIfPresent(json, "id", id);
    getIfPresent(json, "running_task_id", running_task_id);
    if (json.isMember("plan")) {
        plan.fromJson(json["plan"]);
    }
    getIfPresent(json, "task_uuid", task_uuid);
    getIfPresent(json, "main_account_id", main_account_id);
    getIfPresent(json, "dedup_stream_token", dedup_stream_token);
    getIfPresent(json, "result_uuid", result_uuid);
    getIfPresent(json, "running_task_status", running_task_status);
    getIfPresent(json, "event_type", event_type);
    getIfPresent(json, "next_retry_time", next_retry_time);
    getIfPresent(json, "abort_reason", abort_reason);
    getIfPresent(json, "checkpoint_period", checkpoint_period);
    // An event stored before the dedup resume existed does not resume through the stream.
    using_dedup_resume = false;
    getIfPresent(json, "using_dedup_resume", using_dedup_resume);
    getIfPresent(json, "snapshot_id", snapshot_id);
    getIfPresent(json, "version_uuid", version_uuid);
    getIfPresent(json, "data_uuid", data_uuid);
    getIfPresent(json, "trigger_type", trigger_type);
    getIfPresent(json, "trigger_event", trigger_event);
    getIfPresent(json, "first_device_spec_uploaded", first_device_spec_uploaded);
    getIfPresent(json, "recreate_repo", recreate_repo);
    getIfPresent(json, "consistency_checked", consistency_checked);
    getIfPresent(json, "is_miss_scheduled", is_miss_scheduled);
    if (json.isMember("dedup_token_status")) {
        JsonRead::get(json["dedup_token_status"], dedup_token_status);
    } else if (json.isMember("is_dedup_token_vaild")) {
        dedup_token_status = DEDUP_TOKEN_FROM_OLDER_FORM;
    }
    if (json.isMember("base_objects")) {
        base_objects = json["base_objects"];
    }
    getIfPresent(json, "encryption", encryption);
    getIfPresent(json, "total_size", total_size);
    getIfPresent(json, "current_size", current_size);
    getIfPresent(json, "destination", destination);
    getIfPresent(json, "conflict_handle", conflict_handle);
    getIfPresent(json, "finish_taken", finish_taken);
    for (const Json::Value& snapshotId : json["transitioned_snapshots"]) {
        transitioned_snapshots.push_back(snapshotId.asString());
    }
    if (json.isMember("sent_finish")) {
        sent_finish = json["sent_finish"];
    }
}

std::string BackupRestoreEvent::toString() const
{
    return jsonToString(toJson());
}

std::string BackupRestoreEvent::toLogText() const
{
    Json::Value json = toJson();
    json.removeMember("dedup_stream_token");
    return jsonToString(json);
}

void BackupRestoreEvent::fromString(const std::string& text)
{
    fromJson(parseJson(text));
}

void BackupRestoreEvent::setDedupStreamToken(const std::string& token)
{
    if ((dedup_token_status == DEDUP_TOKEN_FROM_BACKUP_START && token.empty()) ||
        dedup_token_status == DEDUP_TOKEN_FIXED) {
        return;
    }
    if (token.empty()) {
        dedup_stream_token.clear();
        dedup_token_status = DEDUP_TOKEN_NONE;
    } else if (token != dedup_stream_token) {
        dedup_stream_token = token;
        dedup_token_status = DEDUP_TOKEN_SET;
    }
}

std::string runningTaskStatusToString(int32_t status)
{
    switch (status) {
    case RUNNING_TASK_STATUS_WAITING:
        return "waiting";
    case RUNNING_TASK_STATUS_RUNNING:
        return "running";
    case RUNNING_TASK_STATUS_PAUSING:
        return "pausing";
    case RUNNING_TASK_STATUS_CANCELING:
        return "canceling";
    case RUNNING_TASK_STATUS_FORCE_STOPPING:
        return "force_stoping";
    case RUNNING_TASK_STATUS_ERROR:
        return "error";
    default:
        return "";
    }
}
