// The backup plan that the management server assigns to the device, its tasks and the base image of a backup, in
// the JSON forms that the system database stores and the server sends.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class BackupPlanTask {
public:
    BackupPlanTask();
    void reset();

    Json::Value toJson() const;
    // Fills a freshly constructed task; members that are absent keep their values where noted.
    void fromJson(const Json::Value& json);
    std::string toString() const;
    void fromString(const std::string& text);
    std::string customVolumeToString() const;
    // Appends the volumes of a JSON array text; a text that does not parse is logged and changes nothing.
    void customVolumeFromString(const std::string& text);

    std::string uuid;
    int32_t source_type;
    bool enable_backup_external;
    bool include_boot_partition;
    // One-line JSON text of the schedule.
    std::string sched_content;
    std::vector<std::string> custom_volume;
};

class BackupPlan {
public:
    BackupPlan();
    void reset();

    Json::Value toJson() const;
    // Fills a freshly constructed plan; it does not reset first.
    void fromJson(const Json::Value& json);
    std::string toString() const;
    void fromString(const std::string& text);

    bool isDBBackupEnabled(const std::string& taskUuid) const;
    bool isLogsProcessingEnabled() const;
    bool isLogsProcessingMode2() const;
    bool isOracleTruncateLogEnabled() const;
    bool isMssqlTruncateLogEnabled() const;

    std::string uuid;
    std::string name;
    // One-line JSON text of the bandwidth policy.
    std::string bandwidth;
    // One character per hour of the week, "1" for an open hour.
    std::string backup_window;
    bool enable_app_aware_bkp;
    bool enable_windows_working_state;
    bool enable_shutdown_after_complete;
    bool enable_wake_up;
    int32_t timezone;
    int32_t backup_type;
    int32_t time_offset;
    bool use_controller_timezone;
    int32_t oracle_log_settings;
    int32_t mssql_log_settings;
    int32_t logs_processing;
    int32_t pre_script_error;
    bool pre_script_enabled;
    std::string pre_script_extension;
    int32_t post_script_error;
    bool post_script_enabled;
    std::string post_script_extension;
    int32_t script_exec_mode;
    // Keyed by each task's own uuid.
    std::unordered_map<std::string, BackupPlanTask> tasks;
};

class BaseImageInfo {
public:
    BaseImageInfo();
    void reset();

    Json::Value toJson() const;
    void fromJson(const Json::Value& json);

    uint64_t object_id;
    std::string base_version_uuid;
    std::string image_path;
    int64_t base_snapshot_id;
    bool full_backup;
};

std::string joinWithSemicolon(const std::vector<std::string>& pieces);
// Empty pieces are left out.
std::vector<std::string> splitBySemicolon(const std::string& text);
