// The management server's running tasks as its answer lists them ("running_tasks" with their "backup_task" or
// "file_restore_task"). Readers take every member, present or not: an absent member reads as 0, false or "".
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

enum RunningTaskType : int32_t {
    RUNNING_TASK_TYPE_BACKUP = 1,
    RUNNING_TASK_TYPE_FILE_RESTORE = 2,
};

class RunningTask {
public:
    RunningTask();
    void reset();

    static RunningTask fromJson(const Json::Value& json);
    Json::Value toJson() const;

    uint64_t id;
    int32_t type;
    int32_t device_id;
    int32_t policy_id;
    std::string version_uuid;
    int32_t job_id;
    std::string result_uuid;
    std::string dedup_stream_token;
    int64_t main_account_id;
    uint64_t create_time;
    uint64_t start_time;
    uint32_t trigger_uid;
    int32_t status;
    int64_t detail_status;
};

class TriggerInfo {
public:
    static TriggerInfo fromJson(const Json::Value& json);

    int32_t trigger_type = 0;
    int32_t trigger_event = 0;
    std::string plan_task_uuid;
};

class FileRestoreTaskInfo {
public:
    FileRestoreTaskInfo();
    void reset();

    static FileRestoreTaskInfo fromJson(const Json::Value& json);

    uint64_t running_task_id;
    std::string device_name;
    std::string task_name;
    int32_t version_time;
    std::string target_path;
    std::string source;
    std::string destination;
    Json::Value selected_paths;
    bool encryption;
    bool compression;
    std::string conflict_handle;
    uint64_t total_count;
    uint64_t current_count;
    uint64_t total_size;
    uint64_t current_size;
    int32_t error_count;
    int32_t error_code;
};

// One element of "running_tasks": the sub-record that its type does not use keeps its defaults.
struct RunningTaskInfo {
    static RunningTaskInfo fromJson(const Json::Value& element);

    RunningTask task;
    TriggerInfo trigger;
    FileRestoreTaskInfo fileRestore;
};
