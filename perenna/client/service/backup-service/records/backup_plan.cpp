#include "records/backup_plan.h"

#include <agent-backup-utils/utils/utils.h>

#include "orvik/logger.h"
#include "perenna-client/utility.h"
#include "records/json_text.h"
#include "utils/json_read.h"

namespace {

constexpr size_t kHoursPerWeek = 168;

std::string allHoursOpen()
{
    return std::string(kHoursPerWeek, '1');
}

} // namespace

BackupPlanTask::BackupPlanTask()
{
    reset();
    include_boot_partition = true;
}

void BackupPlanTask::reset()
{
    uuid.clear();
    source_type = 1;
    enable_backup_external = false;
    include_boot_partition = false;
    sched_content = "{}";
    custom_volume.clear();
}

Json::Value BackupPlanTask::toJson() const
{
    Json::Value json;
    json["sched_content"] = parseJsonOrNull(sched_content);
    json["uuid"] = uuid;
    json["source_type"] = source_type;
    json["custom_volume"] = Json::Value(Json::arrayValue);
    for (const auto& volume : custom_volume) {
        json["custom_volume"].append(volume);
    }
    json["include_boot_partition"] = include_boot_partition;
    json["enable_backup_external"] = enable_backup_external;
    return json;
}

void BackupPlanTask::fromJson(const Json::Value& json)
{
    JsonRead::get(json["uuid"], uuid);
    JsonRead::get(json["source_type"], source_type);
    if (!json["sched_content"].isNull()) {
        sched_content = jsonToString(json["sched_content"]);
    }
    if (json["custom_volume"].isArray()) {
        for (const auto& volume : json["custom_volume"]) {
            custom_volume.push_back(volume.asString());
        }
    }
    JsonRead::getIfPresent(json, "include_boot_partition", include_boot_partition);
    JsonRead::getIfPresent(json, "enable_backup_external", enable_backup_external);
}

std::string BackupPlanTask::toString() const
{
    return jsonToString(toJson());
}

void BackupPlanTask::fromString(const std::string& text)
{
    fromJson(parseJson(text));
}

std::string BackupPlanTask::customVolumeToString() const
{
    Json::Value volumes(Json::arrayValue);
    for (const auto& volume : custom_volume) {
        volumes.append(volume);
    }
    return jsonToString(volumes);
}

void BackupPlanTask::customVolumeFromString(const std::string& text)
{
    Json::Value volumes;
    std::string errors;
    if (!agentbackuputils::JsonUtils::FromString(text, &volumes, &errors)) {
        ORVIK_LOG_ERROR("failed to parse custom volume from json string (%s)", errors.c_str());
        return;
    }
    for (const auto& volume : volumes) {
        custom_volume.push_back(volume.asString());
    }
}

BackupPlan::BackupPlan()
{
    reset();
}

void BackupPlan::reset()
{
    uuid.clear();
    name.clear();
    bandwidth.clear();
    backup_window = allHoursOpen();
    enable_app_aware_bkp = false;
    enable_windows_working_state = false;
    enable_shutdown_after_complete = false;
    enable_wake_up = false;
    timezone = 0;
    backup_type = 0;
    time_offset = 0;
    use_controller_timezone = false;
    oracle_log_settings = 0;
    mssql_log_settings = 0;
    logs_processing = 0;
    pre_script_error = 0;
    pre_script_enabled = false;
    pre_script_extension.clear();
    post_script_error = 0;
    post_script_enabled = false;
    post_script_extension.clear();
    script_exec_mode = 0;
    tasks.clear();
}

Json::Value BackupPlan::toJson() const
{
    Json::Value json;
    json["uuid"] = uuid;
    json["name"] = name;
    json["bandwidth"] = parseJsonOrNull(bandwidth);
    json["backup_window"] = backup_window;
    json["enable_app_aware_bkp"] = enable_app_aware_bkp;
    json["enable_windows_working_state"] = enable_windows_working_state;
    json["enable_shutdown_after_complete"] = enable_shutdown_after_complete;
    json["enable_wake_up"] = enable_wake_up;
    json["timezone"] = timezone;
    json["backup_type"] = backup_type;
    json["time_offset"] = time_offset;
    json["use_controller_timezone"] = use_controller_timezone;
    json["oracle_log_settings"] = oracle_log_settings;
    json["mssql_log_settings"] = mssql_log_settings;
    json["logs_processing"] = logs_processing;
    json["pre_script_error"] = pre_script_error;
    json["pre_script_enabled"] = pre_script_enabled;
    json["pre_script_extension"] = pre_script_extension;
    json["post_script_error"] = post_script_error;
    json["post_script_enabled"] = post_script_enabled;
    json["post_script_extension"] = post_script_extension;
    json["script_exec_mode"] = script_exec_mode;
    json["task"] = Json::Value();
    for (const auto& [taskUuid, task] : tasks) {
        json["task"][taskUuid] = task.toJson();
    }
    return json;
}

void BackupPlan::fromJson(const Json::Value& json)
{
    JsonRead::get(json["uuid"], uuid);
    JsonRead::get(json["name"], name);
    // A plan stored before "timezone" existed keeps its time offset as timezone.
    JsonRead::get(json["time_offset"], timezone);
    JsonRead::getIfPresent(json, "backup_type", backup_type);
    JsonRead::get(json["time_offset"], time_offset);
    JsonRead::get(json["use_controller_timezone"], use_controller_timezone);
    JsonRead::get(json["oracle_log_settings"], oracle_log_settings);
    JsonRead::get(json["mssql_log_settings"], mssql_log_settings);
    JsonRead::get(json["logs_processing"], logs_processing);
    if (!json["bandwidth"].isNull()) {
        bandwidth = jsonToString(json["bandwidth"]);
    }
    backup_window = allHoursOpen();
    if (json.isMember("backup_window")) {
        std::string window = json["backup_window"].asString();
        if (window.size() == kHoursPerWeek) {
            backup_window = std::move(window);
        }
    }
    JsonRead::get(json["enable_app_aware_bkp"], enable_app_aware_bkp);
    JsonRead::getIfPresent(json, "timezone", timezone);
    JsonRead::getIfPresent(json, "enable_windows_working_state", enable_windows_working_state);
    JsonRead::getIfPresent(json, "enable_shutdown_after_complete", enable_shutdown_after_complete);
    JsonRead::getIfPresent(json, "enable_wake_up", enable_wake_up);
    JsonRead::getIfPresent(json, "pre_script_error", pre_script_error);
    JsonRead::getIfPresent(json, "pre_script_enabled", pre_script_enabled);
    JsonRead::getIfPresent(json, "pre_script_extension", pre_script_extension);
    JsonRead::getIfPresent(json, "post_script_error", post_script_error);
    JsonRead::getIfPresent(json, "post_script_enabled", post_script_enabled);
    JsonRead::getIfPresent(json, "post_script_extension", post_script_extension);
    JsonRead::getIfPresent(json, "script_exec_mode", script_exec_mode);
    if (json.isMember("task")) {
        for (const auto& member : json["task"]) {
            BackupPlanTask task;
            task.fromJson(member);
            tasks.emplace(task.uuid, std::move(task));
        }
    }
}

std::string BackupPlan::toString() const
{
    return jsonToString(toJson());
}

void BackupPlan::fromString(const std::string& text)
{
    fromJson(parseJson(text));
}

bool BackupPlan::isDBBackupEnabled(const std::string& taskUuid) const
{
    const auto task = tasks.find(taskUuid);
    if (task == tasks.end()) {
        ORVIK_LOG_WARNING("task_uuid: %s not found in tasks, discard to backup db", taskUuid.c_str());
        return false;
    }
    return enable_app_aware_bkp && backup_type == 3 && task->second.source_type == 1 &&
           (logs_processing == 1 || logs_processing == 2);
}

bool BackupPlan::isLogsProcessingEnabled() const
{
    return logs_processing == 1;
}

bool BackupPlan::isLogsProcessingMode2() const
{
    return logs_processing == 2;
}

bool BackupPlan::isOracleTruncateLogEnabled() const
{
    return oracle_log_settings == 1;
}

bool BackupPlan::isMssqlTruncateLogEnabled() const
{
    return mssql_log_settings == 1;
}

BaseImageInfo::BaseImageInfo()
{
    reset();
}

void BaseImageInfo::reset()
{
    object_id = 0;
    base_version_uuid.clear();
    image_path.clear();
    base_snapshot_id = -1;
    full_backup = false;
}

Json::Value BaseImageInfo::toJson() const
{
    Json::Value json;
    json["object_id"] = Json::UInt64(object_id);
    json["base_version_uuid"] = base_version_uuid;
    json["image_path"] = image_path;
    json["base_snapshot_id"] = Json::Int64(base_snapshot_id);
    json["full_backup"] = full_backup;
    return json;
}

void BaseImageInfo::fromJson(const Json::Value& json)
{
    reset();
    JsonRead::get(json["object_id"], object_id);
    JsonRead::get(json["base_version_uuid"], base_version_uuid);
    JsonRead::get(json["image_path"], image_path);
    JsonRead::get(json["base_snapshot_id"], base_snapshot_id);
    JsonRead::getIfPresent(json, "full_backup", full_backup);
}

std::string joinWithSemicolon(const std::vector<std::string>& pieces)
{
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            text += ';';
        }
        text += pieces[i];
    }
    return text;
}

std::vector<std::string> splitBySemicolon(const std::string& text)
{
    return Utility::split(text, ";");
}
