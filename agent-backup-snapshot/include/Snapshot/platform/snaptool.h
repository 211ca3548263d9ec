// The snapshot tool's tasks, answer codes and per-request backup context.
#pragma once

#include <Snapshot/platform/linux/snapshot-info.h>

#include "linux.pb.h"
#include "snapshot.pb.h"

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace agentbackuputils {
class UsedContext;
}

namespace Snapshot {

using BackupSourceType = snapshot::BackupSourceType;

// What a run_snapshot task backs up.
class Task {
public:
    BackupSourceType source_type = snapshot::BACKUP_SOURCE_NONE;
    bool enable_backup_external = false;
    bool include_boot_partition = false;
    std::vector<std::string> custom_volume;
    std::vector<std::string> custom_volume_alias;
};

// The `type` of a log entry of the answer; the agent service reads these values.
enum LogType : int32_t {
    INTERNAL_ERROR = 1000,
    PC_TAKE_SNAPSHOT_START = 7001,
    PC_TAKE_SNAPSHOT_FINISH = 7002,
    PC_TAKE_SNAPSHOT_SET_START = 7003,
    PC_TAKE_SNAPSHOT_SET_FINISH = 7004,
    PC_TAKE_SNAPSHOT_SET_FINISH_ERROR = 7005,
    PC_UNSUPPORTED_FILE_SYSTEM = 7006,
    PC_EXCLUDE_VOLUME_REMOVABLE = 7007,
    PC_EXCLUDE_VOLUME_EXTERNAL = 7008,
    PC_EXCLUDE_VOLUME_UNSUPPORTED_BUS = 7009,
    PC_EXCLUDE_VOLUME_UNSUPPORTED_DEVICE = 7010,
    PC_EXCLUDE_VOLUME_UNSUPPORTED_FS = 7011,
    PC_EXCLUDE_VOLUME_UNKNOWN_FS = 7012,
    PC_EXCLUDE_VOLUME_INFO_ERROR = 7013,
    PC_SHADOW_NOT_FOUND = 7014,
    WINDOWS_TAKE_SNAPSHOT_FINISH_ERROR = 7015,
    PC_SNAPSHOT_NO_AVAILABLE_VOLUME = 7016,
    PC_CUSTOM_VOL_NOT_FOUND = 7017,
    PC_EXCLUDE_VOLUME_UNRECOGNIZE = 7018,
    DB_ERROR_VSS_WRITER_FAIL = 7019,
    DB_WARNING_VSS_WRITER_FAIL = 7020,
    PC_EXCLUDE_VOLUME_APFS_NOT_4K = 7021,
    PC_DRIVER_CHECK_START = 7022,
    PC_DRIVER_TRY_INSTALL = 7023,
    PC_DRIVER_CHECK_FINISH = 7024,
    PC_TAKE_SNAPSHOT_FINISH_UNKNOWN_ERROR = 7025,
    PC_TAKE_SNAPSHOT_FINISH_ERROR = 7026,
    PC_DISK_INFO_ERROR = 7027,
    PC_MAC_ENCRYPTED_VOLUME_CANNOT_BE_MOUNTED = 7028,
    PC_MOUNT_VOLUME_ERROR = 7029,
    PC_SNAPSHOT_NEED_FULL_ACCESS = 7030,
};

// The `type` of a backup error of the answer.
enum ExceptionType : int32_t {
    None = 0,
    NoCustomeVolumeMatch = 1,
    SnapshotNoEnoughSpace = 2,
    SnapshotFailed = 3,
    RemapSnapshotFail = 4,
    RemapVolumeFail = 5,
    NoFullDiskAccess = 6,
};

using LoggerFunc = std::function<void(LogType type, const Json::Value& param, bool upload)>;
using LoggerFuncWithTime = std::function<void(LogType type, const Json::Value& param, bool upload, uint64_t time)>;
using SnapshotGetter = std::function<int(int64_t id, common::SnapshotInfo& info)>;

// The per-request context of run_snapshot. The callables refer to the request and the response
// given to initBackupContext; both must outlive the context.
class BackupContext {
public:
    using SnapshotListGetter = std::function<int(std::vector<common::SnapshotInfo>& list)>;

    BackupContext() = default;
    BackupContext(const BackupContext&) = delete;
    BackupContext& operator=(const BackupContext&) = delete;

    std::string main_account_id;
    std::string data_uuid;
    std::string device_identifier;
    bool enable_app_aware = false;
    Task task;
    LoggerFunc logger;
    LoggerFuncWithTime logger_with_time;
    Json::Value base_objects;
    // -1 for an id the request does not hold.
    SnapshotGetter snapshot_getter;
    std::function<bool()> is_abort;
    // The request's snapshot infos in ascending snapshot id.
    SnapshotListGetter snapshot_list_getter;
    uint64_t base_snapshot_id = 0;
    int64_t server_time_diff = 0;
    std::function<void(ExceptionType type, const std::string& message, const std::string& exception_msg)>
        handle_backup_error;
};

// Fills the context from the request; its loggers and error handler append to the response.
// `abort` (may be null) is the flag the tool's signal handling sets to 1.
void initBackupContext(BackupContext& context, const snapshot::RunSnapshotRequest& request,
                       snapshot::RunSnapshotResponse& response, volatile int* abort);
void addLog(snapshot::Log& log, LogType type, const Json::Value& param, bool upload, uint64_t time);
// One PC_CUSTOM_VOL_NOT_FOUND entry naming the custom volumes that no interval of `info` holds.
void insertCustomVolumeNotExistLog(const common::SnapshotInfo& info, const std::vector<std::string>& custom_volumes,
                                   bool use_alias, const LoggerFunc& logger, const std::string& plan_name);
// Copies each snapshotted device's snapshot time into its intervals.
void diskIntervalSetSnapshotDetails(common::SnapshotInfo& info);
// The interval's used blocks without the snapshot driver's files and swap files; 0 or -1.
int getUsedBitmapWithExcludedFile(const os_linux::DiskInterval& interval, uint64_t& original_used_length,
                                  uint64_t& excluded_length, agentbackuputils::UsedContext& used);

// The request forms of the smaller actions.
// The mount map of a fresh discovery of the host; empty when discovery fails.
snapshot::GetMountMapResponse getMountMap();
// One entry per image of a single mounted interval, mount paths shortest first; empty when an
// image does not hold exactly one interval.
snapshot::GetMountMapResponse getMountMap(const common::SnapshotInfo& info);
snapshot::UpdateDeviceSpecIsBootableResponse
updateDeviceSpecIsBootable(const snapshot::UpdateDeviceSpecIsBootableRequest& request);
snapshot::NeedBackupResponse needBackup(const snapshot::NeedBackupRequest& request);
snapshot::RemapSnapshotResponse remapSnapshot(const snapshot::RemapSnapshotRequest& request);
void deleteSnapshots(const snapshot::DeleteSnapshotsRequest& request, snapshot::DeleteSnapshotsResponse& response);

} // namespace Snapshot
