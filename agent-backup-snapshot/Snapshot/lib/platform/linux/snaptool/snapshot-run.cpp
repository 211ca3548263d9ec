#include <Snapshot/platform/linux/snaptool.h>

#include <Snapshot/platform/linux/base-image-mapper.h>
#include <Snapshot/platform/linux/device-spec-collector.h>
#include <Snapshot/platform/linux/disk-analyzer.h>
#include <Snapshot/platform/linux/snapshot-runner.h>
#include <agent-backup-utils/utils/log.h>

#include "driver-session.h"

#include <chrono>
#include <ctime>
#include <memory>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "snapshot";

std::string joinNames(const std::vector<std::string>& names)
{
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    return joined;
}

bool isDiskIntervalMatchVolume(const os_linux::DiskInterval& interval, const VolumeInfo& volume)
{
    return interval.device_name() == volume.device_name && interval.disk_start() == volume.offset &&
           interval.disk_end() == volume.offset + volume.length;
}

bool doesNotAffectBoot(const os_linux::DiskInterval& interval)
{
    return interval.file_system() == "swap_partition_body";
}

bool isBaseStatus(const std::string& status)
{
    return status == "complete" || status == "partial_success";
}

// A failed snapshot step as a backup error; none for other error types.
void reportSnapshotError(const BackupContext& context, SnapshotErrorType error_type, const std::string& error_msg)
{
    switch (error_type) {
    case SNAPSHOT_FAILED:
        context.handle_backup_error(SnapshotFailed, "run_snapshot", error_msg);
        break;
    case NO_VOLUME_TO_SNAPSHOT:
        context.handle_backup_error(NoCustomeVolumeMatch, "no_custom_volume_match", error_msg);
        context.logger(PC_SNAPSHOT_NO_AVAILABLE_VOLUME, Json::Value(), true);
        break;
    case NO_VOLUME_HAS_ENOUGH_SPACE:
        context.handle_backup_error(SnapshotNoEnoughSpace, "no_volume_has_enough_space", error_msg);
        break;
    default:
        break;
    }
}

void setBaseSnapshotIds(common::SnapshotInfo& snapshot_info, const std::vector<common::SnapshotInfo>& snapshot_list)
{
    for (auto& [name, base] : *snapshot_info.m_snapshot_info.mutable_base_images()) {
        const common::SnapshotInfo* found = nullptr;
        for (const auto& listed : snapshot_list) {
            if (listed.m_snapshot_info.version_uuid() == base.base_version_uuid() &&
                isBaseStatus(listed.m_snapshot_info.status())) {
                found = &listed;
                break;
            }
        }
        if (found != nullptr) {
            base.set_base_snapshot_id(static_cast<int64_t>(found->m_snapshot_info.id()));
        } else {
            base.Clear();
            base.set_base_snapshot_id(-1);
        }
    }
}

int64_t serverSeconds(const BackupContext& context)
{
    return static_cast<int64_t>(std::time(nullptr)) + context.server_time_diff;
}

// Steps after a successful snapshot step: base images, device specification, after-snapshot.
bool completeSnapshotInfo(BackupContext& context, VolumeInfoManager& manager, SnapshotRunner& runner,
                          common::SnapshotInfo& snapshot_info)
{
    diskIntervalSetSnapshotDetails(snapshot_info);
    const std::unique_ptr<BaseImageMapper> mapper(createBaseImageMapper(context.base_objects));
    const std::unique_ptr<DeviceSpecCollector> collector(createDeviceSpecCollector(manager, context.snapshot_getter));
    for (auto& image : *snapshot_info.m_snapshot_info.mutable_disk_images()) {
        if (!image.need_upload()) {
            continue;
        }
        bool read = false;
        for (const auto& interval : image.intervals()) {
            read = read || (interval.type() != os_linux::DISK_INTERVAL_TYPE_SKIP &&
                            interval.type() != os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP);
        }
        image.set_need_upload(read);
    }
    if (!mapper->map(snapshot_info)) {
        AB_LOG_ERR(kComponent, "map base images failed\n");
        return false;
    }
    AB_LOG_INFO(kComponent, "Prepare base snapshot from DB");
    std::vector<common::SnapshotInfo> snapshot_list;
    if (context.snapshot_list_getter(snapshot_list) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get snapshot list");
        return false;
    }
    setBaseSnapshotIds(snapshot_info, snapshot_list);
    if (collector->collect(snapshot_info, *snapshot_info.m_snapshot_info.mutable_device_spec(),
                           static_cast<int64_t>(context.base_snapshot_id)) < 0) {
        return false;
    }
    if (runner.afterSnapshot(snapshot_info) == SnapshotRunner::SNAPSHOT_ERROR) {
        AB_LOG_ERR(kComponent, "Failed to run after snapshot\n");
        return false;
    }
    return true;
}

} // namespace

LogType mapExcludeReasonToLogType(ExcludeReason reason)
{
    switch (reason) {
    case ExcludeReason::GET_INFO_ERR:
        return PC_EXCLUDE_VOLUME_INFO_ERROR;
    case ExcludeReason::REMOVABLE:
        return PC_EXCLUDE_VOLUME_REMOVABLE;
    case ExcludeReason::EXTERNAL:
        return PC_EXCLUDE_VOLUME_EXTERNAL;
    case ExcludeReason::UNSUPPORTED_BUS:
        return PC_EXCLUDE_VOLUME_UNSUPPORTED_BUS;
    case ExcludeReason::UNSUPPORTED_DEVICE:
        return PC_EXCLUDE_VOLUME_UNSUPPORTED_DEVICE;
    case ExcludeReason::UNSUPPORTED_FS:
        return PC_EXCLUDE_VOLUME_UNSUPPORTED_FS;
    case ExcludeReason::UNKNOWN_FS:
        return PC_EXCLUDE_VOLUME_UNKNOWN_FS;
    default:
        return INTERNAL_ERROR;
    }
}

ExcludeSummary summarizeExcludedVolume(const std::vector<VolumeInfo>& excludes, const DiskAnalyzer& analyzer)
{
    ExcludeSummary summary;
    for (const VolumeInfo& volume : excludes) {
        if (analyzer.isVolumeInCustomList(volume.mount_path)) {
            summary[volume.exclude_reason].push_back(volume.alias_name.empty() ? volume.mount_path : volume.alias_name);
        }
    }
    return summary;
}

void markDiskIntervalSkip(const std::vector<VolumeInfo>& excludes, common::SnapshotInfo& snapshot_info)
{
    for (auto& image : *snapshot_info.m_snapshot_info.mutable_disk_images()) {
        for (auto& interval : *image.mutable_intervals()) {
            for (const VolumeInfo& volume : excludes) {
                if (isDiskIntervalMatchVolume(interval, volume)) {
                    AB_LOG_INFO(kComponent, "found disk interval in excludes volumes, set tye to skip\n");
                    AB_LOG_INFO(kComponent, "device name : %s, mount point : %s\n", interval.device_name().c_str(),
                                interval.mount_path().c_str());
                    interval.set_type(os_linux::DISK_INTERVAL_TYPE_SKIP);
                    break;
                }
            }
        }
    }
}

bool updateDeviceSpecIsBootable(common::SnapshotInfo& snapshot_info)
{
    bool updated = false;
    auto& info = snapshot_info.m_snapshot_info;
    for (const auto& image : info.disk_images()) {
        for (const auto& interval : image.intervals()) {
            const bool skipped = interval.type() == os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP ||
                                 interval.type() == os_linux::DISK_INTERVAL_TYPE_SKIP;
            if (skipped && interval.is_system() && !doesNotAffectBoot(interval)) {
                AB_LOG_INFO(kComponent,
                            "Set is_bootable to false, disk interval mount path : %s, alias name : %s, type : %d, "
                            "file_system : %s ",
                            interval.mount_path().c_str(), interval.alias_name().c_str(),
                            static_cast<int>(interval.type()), interval.file_system().c_str());
                info.mutable_device_spec()->set_is_bootable(false);
                updated = true;
            }
        }
    }
    return updated;
}

snapshot::RunSnapshotResponse runSnapshot(const snapshot::RunSnapshotRequest& request,
                                          volatile sig_atomic_t* abort_flag)
{
    common::SnapshotInfo snapshot_info;
    snapshot::RunSnapshotResponse response;
    BackupContext context;
    initBackupContext(context, request, response, abort_flag);
    response.set_success(false);

    VolumeInfoManager volume_info_manager;
    if (volume_info_manager.initialize() < 0) {
        AB_LOG_ERR(kComponent, "Cannot initialize VolumeInfoManager\n");
        return response;
    }
    for (const std::string& disk : volume_info_manager.getErrorDisks()) {
        Json::Value param;
        param["disk_name"] = disk;
        context.logger(PC_DISK_INFO_ERROR, param, true);
    }
    volume_info_manager.dump();
    const std::unique_ptr<DiskAnalyzer> analyzer = createDiskAnalyzer(volume_info_manager, context.task);
    analyzer->analyzeDisk(volume_info_manager, snapshot_info);

    const std::vector<VolumeInfo> excludes = volume_info_manager.getExcludesVolumes();
    const ExcludeSummary summary_vols = summarizeExcludedVolume(excludes, *analyzer);
    markDiskIntervalSkip(excludes, snapshot_info);
    for (const auto& [reason, names] : summary_vols) {
        Json::Value param;
        param["volume_name"] = joinNames(names);
        context.logger(mapExcludeReasonToLogType(reason), param, true);
    }
    if (context.task.source_type == snapshot::BACKUP_SOURCE_CUSVOL) {
        const bool use_alias = !context.task.custom_volume_alias.empty();
        insertCustomVolumeNotExistLog(snapshot_info,
                                      use_alias ? context.task.custom_volume_alias : context.task.custom_volume,
                                      use_alias, context.logger, request.plan_name());
    }

    const DriverSession driver;
    if (!driver.loaded()) {
        return response;
    }

    auto& info = snapshot_info.m_snapshot_info;
    info.set_main_account_id(context.main_account_id);
    info.set_data_uuid(context.data_uuid);
    info.set_device_identifier(context.device_identifier);
    info.set_enable_app_aware(context.enable_app_aware);
    info.set_create_time(static_cast<uint32_t>(serverSeconds(context)));

    const std::unique_ptr<SnapshotRunner> runner(createSnapshotRunner(volume_info_manager, context.logger));
    SnapshotRunner::SnapshotResult result = runner->beforeSnapshot(snapshot_info);
    if (result == SnapshotRunner::SNAPSHOT_ERROR) {
        AB_LOG_ERR(kComponent, "Failed to run before snapshot\n");
        return response;
    }

    const auto start_time = std::chrono::system_clock::now();
    const int64_t snapshot_start_time = serverSeconds(context);
    AB_LOG_INFO(kComponent, "after analyze, snapshot start time: %llu\n",
                static_cast<unsigned long long>(snapshot_start_time));
    SnapshotErrorType error_type = SNAPSHOT_NO_ERROR;
    std::string error_msg;
    bool snapshot_success = true;
    result = runner->snapshot(snapshot_info, error_type, error_msg, context.is_abort);
    if (result == SnapshotRunner::SNAPSHOT_ERROR) {
        AB_LOG_ERR(kComponent, "Failed to run snapshot\n");
        reportSnapshotError(context, error_type, error_msg);
        snapshot_success = false;
    }
    info.mutable_device_spec()->set_snapshot_start_time(snapshot_start_time);
    const int64_t duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start_time).count();
    if (!snapshot_success) {
        return response;
    }
    if (result == SnapshotRunner::SNAPSHOT_PARTIAL) {
        AB_LOG_WARNING(kComponent, "Take snapshot and result in partial success\n");
    }
    if (!completeSnapshotInfo(context, volume_info_manager, *runner, snapshot_info)) {
        return response;
    }
    response.mutable_snapshot_info()->PackFrom(info);
    response.set_duration(duration);
    response.set_success(true);
    return response;
}

} // namespace Snapshot
