// One backup of a plan task or one file restore: the unit of work of the backup/restore worker, stored as one JSON
// row of the system database.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records/backup_plan.h"

enum BackupRestoreEventType : int32_t {
    EVENT_TYPE_NONE = 0,
    EVENT_TYPE_BACKUP = 1,
    EVENT_TYPE_RESTORE = 2,
};

enum RunningTaskStatus : int32_t {
    RUNNING_TASK_STATUS_WAITING = 0,
    RUNNING_TASK_STATUS_RUNNING = 1,
    RUNNING_TASK_STATUS_PAUSING = 2,
    RUNNING_TASK_STATUS_CANCELING = 3,
    RUNNING_TASK_STATUS_FORCE_STOPPING = 4,
    RUNNING_TASK_STATUS_ERROR = 5,
};

// The states of the dedup stream token member.
enum DedupTokenStatus : int32_t {
    DEDUP_TOKEN_NONE = 0,
    DEDUP_TOKEN_SET = 1,
    DEDUP_TOKEN_FROM_OLDER_FORM = 2,
    DEDUP_TOKEN_FROM_BACKUP_START = 3,
    DEDUP_TOKEN_FIXED = 4,
};

// "Paused until resumed" as a next retry time.
constexpr uint32_t kEventPausedRetryTime = 4294967295U;

class BackupRestoreEvent {
public:
    BackupRestoreEvent();
    void reset();

    Json::Value toJson() const;
    void fromJson(const Json::Value& json);
    std::string toString() const;
    // The JSON text for log lines: the dedup stream token is a credential and stays out.
    std::string toLogText() const;
    void fromString(const std::string& text);

    void setDedupStreamToken(const std::string& token);

    uint64_t id;
    uint64_t running_task_id;
    BackupPlan plan;
    std::string task_uuid;
    std::string main_account_id;
    std::string dedup_stream_token;
    std::string result_uuid;
    int32_t running_task_status;
    int32_t event_type;
    uint32_t next_retry_time;
    int32_t abort_reason;
    int32_t checkpoint_period;
    bool using_dedup_resume;
    int64_t snapshot_id;
    std::string version_uuid;
    std::string data_uuid;
    int32_t trigger_type;
    int32_t trigger_event;
    bool first_device_spec_uploaded;
    bool recreate_repo;
    bool consistency_checked;
    bool is_miss_scheduled;
    int32_t dedup_token_status;
    Json::Value base_objects;
    bool encryption;
    uint64_t total_size;
    uint64_t current_size;
    std::string destination;
    std::string conflict_handle;
    // The server took the backup's finish: what is left of the event is its local clean-up, never a second report.
    bool finish_taken;
    // The snapshots turned to incremental tracking so far, as of the finish report's sending, its taking and a stop
    // during the clean-up: a later start leaves them alone.
    std::vector<std::string> transitioned_snapshots;
    // The finish report as it went to the server, null until then: without the server's answer it goes again as it
    // is, never as a second outcome.
    Json::Value sent_finish;

    // Whether the backup's outcome went to the server: nothing of it runs or is reported anew.
    bool finishSent() const { return finish_taken || !sent_finish.isNull(); }
};

// The name of a running-task status for log lines; empty for an unknown value.
std::string runningTaskStatusToString(int32_t status);
