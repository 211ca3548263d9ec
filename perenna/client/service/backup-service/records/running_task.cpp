#include "records/running_task.h"

#include "utils/json_read.h"

namespace {

// Members that the server sends as unsigned numbers but the records keep in 32 bits: only the low bits stay.
template <typename Narrow> Narrow lowBits(const Json::Value& value)
{
    return static_cast<Narrow>(value.asUInt64());
}

} // namespace

RunningTask::RunningTask()
{
    reset();
}

void RunningTask::reset()
{
    id = 0;
    type = RUNNING_TASK_TYPE_BACKUP;
    device_id = 0;
    policy_id = 0;
    version_uuid.clear();
    job_id = -1;
    result_uuid.clear();
    dedup_stream_token.clear();
    main_account_id = -1;
    create_time = 0;
    start_time = 0;
    trigger_uid = 4294967295U;
    status = 0;
    detail_status = 0;
}

RunningTask RunningTask::fromJson(const Json::Value& json)
{
    RunningTask task;
    JsonRead::get(json["id"], task.id);
    JsonRead::get(json["type"], task.type);
    task.device_id = lowBits<int32_t>(json["device_id"]);
    task.policy_id = lowBits<int32_t>(json["policy_id"]);
    JsonRead::get(json["version_uuid"], task.version_uuid);
    task.job_id = lowBits<int32_t>(json["job_id"]);
    JsonRead::get(json["result_uuid"], task.result_uuid);
    JsonRead::get(json["dedup_stream_token"], task.dedup_stream_token);
    JsonRead::get(json["main_account_id"], task.main_account_id);
    JsonRead::get(json["create_time"], task.create_time);
    JsonRead::get(json["start_time"], task.start_time);
    task.trigger_uid = lowBits<uint32_t>(json["trigger_uid"]);
    JsonRead::get(json["status"], task.status);
    task.detail_status = json["detail_status"].asInt();
    return task;
}

Json::Value RunningTask::toJson() const
{
    Json::Value json;
    json["id"] = Json::UInt64(id);
    json["type"] = type;
    json["device_id"] = Json::UInt64(static_cast<int64_t>(device_id));
    json["policy_id"] = Json::UInt64(static_cast<int64_t>(policy_id));
    json["version_uuid"] = version_uuid;
    json["job_id"] = Json::UInt64(static_cast<int64_t>(job_id));
    json["result_uuid"] = result_uuid;
    json["dedup_stream_token"] = dedup_stream_token;
    json["main_account_id"] = Json::Int64(main_account_id);
    json["create_time"] = Json::UInt64(create_time);
    json["start_time"] = Json::UInt64(start_time);
    json["trigger_uid"] = Json::UInt(trigger_uid);
    json["status"] = status;
    json["detail_status"] = Json::Int64(detail_status);
    return json;
}

TriggerInfo TriggerInfo::fromJson(const Json::Value& json)
{
    TriggerInfo trigger;
    JsonRead::get(json["trigger_type"], trigger.trigger_type);
    JsonRead::get(json["trigger_event"], trigger.trigger_event);
    JsonRead::get(json["plan_task_uuid"], trigger.plan_task_uuid);
    return trigger;
}

FileRestoreTaskInfo::FileRestoreTaskInfo()
{
    reset();
}

void FileRestoreTaskInfo::reset()
{
    running_task_id = 0;
    device_name.clear();
    task_name.clear();
    version_time = 0;
    target_path.clear();
    source.clear();
    destination.clear();
    selected_paths = Json::Value(Json::arrayValue);
    encryption = true;
    compression = true;
    conflict_handle = "overwrite";
    total_count = 0;
    current_count = 0;
    total_size = 0;
    current_size = 0;
    error_count = 0;
    error_code = 0;
}

FileRestoreTaskInfo FileRestoreTaskInfo::fromJson(const Json::Value& json)
{
    FileRestoreTaskInfo info;
    JsonRead::get(json["running_task_id"], info.running_task_id);
    JsonRead::get(json["device_name"], info.device_name);
    JsonRead::get(json["task_name"], info.task_name);
    JsonRead::get(json["version_time"], info.version_time);
    JsonRead::get(json["target_path"], info.target_path);
    JsonRead::get(json["source"], info.source);
    JsonRead::get(json["destination"], info.destination);
    for (const auto& path : json["selected_paths"]) {
        info.selected_paths.append(path.asString());
    }
    JsonRead::get(json["encryption"], info.encryption);
    JsonRead::get(json["compression"], info.compression);
    JsonRead::get(json["conflict_handle"], info.conflict_handle);
    JsonRead::get(json["total_count"], info.total_count);
    JsonRead::get(json["current_count"], info.current_count);
    JsonRead::get(json["total_size"], info.total_size);
    JsonRead::get(json["current_size"], info.current_size);
    JsonRead::get(json["error_count"], info.error_count);
    JsonRead::get(json["error_code"], info.error_code);
    return info;
}

RunningTaskInfo RunningTaskInfo::fromJson(const Json::Value& element)
{
    RunningTaskInfo info;
    info.task = RunningTask::fromJson(element);
    if (info.task.type == RUNNING_TASK_TYPE_BACKUP) {
        info.trigger = TriggerInfo::fromJson(element["backup_task"]);
    } else if (info.task.type == RUNNING_TASK_TYPE_FILE_RESTORE) {
        info.fileRestore = FileRestoreTaskInfo::fromJson(element["file_restore_task"]);
    }
    return info;
}
