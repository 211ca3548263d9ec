#include "snapshot-step/snapshot_util.h"

#include <ctime>

#include <agent-backup-utils/utils/utils.h>

#include "error-handlers/error_handler_factory.h"
#include "orvik/logger.h"
#include "perenna-client/protocol/errors.h"
#include "records/device_identifier.h"
#include "services/client-log-service.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"
#include "utils/random_string.h"

namespace {

constexpr int kFullBackupLog = 7144;

void insertRunningTaskLog(int logId, const Json::Value& params, const BackupRestoreEvent& event)
{
    ClientLogService::getInstance().insertRunningTaskLog(static_cast<int64_t>(std::time(nullptr)), logId, params, event,
                                                         true, true);
}

} // namespace

SnapshotUtil::Transition SnapshotUtil::transitionSnapshot(const std::string& snapshotId)
{
    snapshot::TransitionSnapshotRequest request;
    request.set_snapshot_id(snapshotId);
    snapshot::TransitionSnapshotResponse response;
    const int result = runTypedAction("transition_snapshot", request, response);
    if (result == kEndedByStop) {
        return Transition::EndedByStop;
    }
    if (result != 0) {
        ORVIK_LOG_ERROR("Failed to transition snapshot\n");
        return Transition::Failed;
    }
    return response.success() ? Transition::Done : Transition::Failed;
}

int SnapshotUtil::deleteSnapshots(const std::vector<std::string>& snapshotIds)
{
    snapshot::DeleteSnapshotsRequest request;
    for (const auto& id : snapshotIds) {
        request.add_snapshot_ids(id);
    }
    snapshot::DeleteSnapshotsResponse response;
    runTypedAction("delete_snapshots", request, response);
    return 0;
}

SnapshotUtil::Need SnapshotUtil::needBackup(const SnapshotInfo& snapshot)
{
    snapshot::NeedBackupRequest request;
    *request.mutable_snapshot_info() = SnapshotInfo::toAny(snapshot);
    snapshot::NeedBackupResponse response;
    const int result = runTypedAction("need_backup", request, response);
    if (result == kEndedByStop) {
        return Need::EndedByStop;
    }
    if (result != 0) {
        ORVIK_LOG_ERROR("Failed to check need backup\n");
        return Need::Nothing;
    }
    return response.need_backup() ? Need::Backup : Need::Nothing;
}

int SnapshotUtil::remapSnapshot(BackupContext* context, SnapshotInfo& snapshot, std::string& notFoundVolume)
{
    const std::string agentVersion = snapshot.agent_version;
    snapshot::RemapSnapshotRequest request;
    *request.mutable_snapshot_info() = SnapshotInfo::toAny(snapshot);
    snapshot::RemapSnapshotResponse response;
    if (const int result = runTypedAction("remap_snapshot", request, response); result != 0) {
        if (result != kEndedByStop) {
            ORVIK_LOG_ERROR("Failed to remap snapshot\n");
        }
        return result;
    }
    snapshot = SnapshotInfo::fromAny(response.snapshot_info());
    snapshot.agent_version = agentVersion;
    if (!response.success()) {
        notFoundVolume = response.not_found_volume_name();
        ErrorHandlerFactory::handleException(context, "remap snapshot",
                                             Vyre::Agent::RemapSnapshotFail("ShadowCopy path not found"), 0);
        return -1;
    }
    return 0;
}

int SnapshotUtil::getSnapshotUuidFromVolumeName(int64_t baseSnapshotId, const SnapshotInfo& current,
                                                const DiskInterval& interval, agentbackuputils::CbtContext& cbt)
{
    if (baseSnapshotId < 1) {
        ORVIK_LOG_ERROR(" snapshot  id: '%lld'\n", static_cast<long long>(baseSnapshotId));
        return -1;
    }
    ORVIK_LOG_INFO("Snapshot runner would use base snapshot with id '%lld' to retrieve change bitmap\n",
                   static_cast<long long>(baseSnapshotId));
    SnapshotInfo base;
    if (SystemDB::getSnapshotByID(baseSnapshotId, base) != 0) {
        ORVIK_LOG_ERROR("Failed to get snapshot info by id '%lld'\n", static_cast<long long>(baseSnapshotId));
        return -1;
    }
    if (base.id == 0) {
        ORVIK_LOG_ERROR("Cannot find snapshot id '%llu'\n", static_cast<unsigned long long>(baseSnapshotId));
        return -1;
    }
    snapshot::GetSnapshotUuidFromVolumeNameRequest request;
    request.set_base_snapshot_id(baseSnapshotId);
    request.set_volume_name(interval.volume_name);
    *request.mutable_snapshot_info() = SnapshotInfo::toAny(current);
    *request.mutable_previous_snapshot_info() = SnapshotInfo::toAny(base);
    snapshot::GetSnapshotUuidFromVolumeNameResponse response;
    const int result = runTypedAction("get_snapshot_uuid_from_volume_name", request, response);
    if (result == kEndedByStop) {
        return result;
    }
    if (result != 0 || !response.success()) {
        ORVIK_LOG_ERROR("Failed to get cbt bitmap\n");
        return -1;
    }
    ORVIK_LOG_INFO("snapshot id is '%s' '%s'\n", response.previous_snapshot_uuid().c_str(),
                   response.current_snapshot_uuid().c_str());
    if (cbt.initialize(interval.volume_name, response.previous_snapshot_uuid(), response.current_snapshot_uuid()) < 0) {
        ORVIK_LOG_ERROR("Failed to query cbt context\n");
        return -1;
    }
    return 0;
}

snapshot::RunSnapshotResponse SnapshotUtil::runSnapshot(BackupContext* context, const SnapshotInfo* database,
                                                        bool* endedByStop)
{
    snapshot::RunSnapshotResponse response;
    const BackupRestoreEvent event = context->getEvent();
    snapshot::RunSnapshotRequest request;
    if (prepareRunSnapshotRequest(context, database, request) != 0) {
        ORVIK_LOG_ERROR("Failed to prepare request\n");
        return response;
    }
    ORVIK_LOG_INFO("run snapshot binary\n");
    ToolEnd end = ToolEnd::NotStarted;
    if (const int result = runTypedAction("run_snapshot", request, response, &end); result != 0) {
        if (result != kEndedByStop) {
            ORVIK_LOG_ERROR("Failed to run snapshot binary\n");
        } else if (endedByStop != nullptr) {
            *endedByStop = true;
        }
        // A tool that ended by itself thawed what it froze: a freeze left now is someone else's.
        if (end == ToolEnd::Killed) {
            thawVolumesOf(request);
        }
        return snapshot::RunSnapshotResponse();
    }
    for (const auto& log : response.logs()) {
        ClientLogService::getInstance().insertRunningTaskLog(static_cast<int64_t>(log.time()), toEventId(log.type()),
                                                             agentbackuputils::JsonUtils::FromString(log.message()),
                                                             event, log.upload(), true);
    }
    for (const auto& error : response.errors()) {
        ErrorHandlerFactory::handleException(context, error.message(), *toException(error), 0);
    }
    return response;
}

int SnapshotUtil::prepareRunSnapshotRequest(BackupContext* context, const SnapshotInfo* database,
                                            snapshot::RunSnapshotRequest& request)
{
    const BackupRestoreEvent event = context->getEvent();
    const BackupPlan plan = context->getPolicy();
    const auto task = plan.tasks.find(event.task_uuid);
    if (task == plan.tasks.end()) {
        ORVIK_LOG_ERROR("task %s is not exsits", event.task_uuid.c_str());
        return -1;
    }
    const bool copyOnly = needCopyOnly(database);
    if (copyOnly) {
        insertRunningTaskLog(7151, Json::Value(), event);
    }
    if (hasBasicAgSecondaryReplica(database)) {
        insertRunningTaskLog(7153, Json::Value(), event);
    }
    request.set_main_account_id(event.main_account_id);
    request.set_use_copy_only(copyOnly);
    request.set_data_uuid(event.data_uuid);
    request.set_enable_app_aware(plan.enable_app_aware_bkp);
    std::string device;
    if (!ControlUtility::getDeviceIdentifier(device) || device.empty()) {
        ORVIK_LOG_ERROR("Cannot get device identifier\n");
        return -1;
    }
    request.set_server_time_diff(BackupDataManager::getInstance().getTimeOffset());
    request.set_device_identifier(device);
    snapshot::Task* tool = request.mutable_task();
    tool->set_source_type(static_cast<snapshot::BackupSourceType>(task->second.source_type));
    tool->set_enable_backup_external(task->second.enable_backup_external);
    tool->set_include_boot_partition(task->second.include_boot_partition);
    for (const auto& volume : task->second.custom_volume) {
        tool->add_custom_volume(volume);
    }
    request.set_base_objects(agentbackuputils::JsonUtils::ToString(event.base_objects));
    std::vector<SnapshotInfo> stored;
    if (SystemDB::getSnapshotList(event.main_account_id, stored) != 0) {
        ORVIK_LOG_ERROR("Failed to get snapshot list");
        return -1;
    }
    for (const auto& row : stored) {
        (*request.mutable_snapshot_info_list())[row.id] = SnapshotInfo::toAny(row);
    }
    request.set_plan_name(plan.name);
    return 0;
}

int SnapshotUtil::saveSnapshotInfo(BackupContext* context, SnapshotInfo& snapshot, uint64_t duration)
{
    BackupRestoreEvent event = context->getEvent();
    snapshot.version_uuid = event.version_uuid;
    snapshot.agent_version = kAgentBuild;
    if (SystemDB::addSnapshot(snapshot, event.snapshot_id) != 0) {
        ORVIK_LOG_ERROR("Failed to addSnapshot\n");
        return -1;
    }
    BackupDataManager::getInstance().addVolumeStatistic(static_cast<uint64_t>(event.snapshot_id), "snapshot", duration,
                                                        0);
    snapshot.id = static_cast<uint64_t>(event.snapshot_id);
    if (context->setSnapshotInfo(snapshot, false) < 0) {
        ORVIK_LOG_ERROR("failed to update snapshot info w/o update db\n");
        return -1;
    }
    if (context->setEvent(event, true) < 0) {
        ORVIK_LOG_ERROR("failed to update event db\n");
        return -1;
    }
    insertFullBackupLog(context);
    return 0;
}

void SnapshotUtil::insertFullBackupLog(BackupContext* context)
{
    const SnapshotInfo snapshot = context->getSnapshotInfo();
    const BackupRestoreEvent event = context->getEvent();
    std::vector<std::string> names;
    for (const auto& [name, base] : snapshot.base_images) {
        if (base.full_backup) {
            names.push_back(getVolumeAliasByImageName(snapshot, name));
        }
    }
    if (names.empty()) {
        ORVIK_LOG_INFO("No full backup volume found, skip insert full backup log\n");
        return;
    }
    std::string joined;
    for (const auto& name : names) {
        joined += joined.empty() ? name : ", " + name;
    }
    Json::Value params;
    params["volume_names"] = joined;
    insertRunningTaskLog(kFullBackupLog, params, event);
}

std::string SnapshotUtil::getVolumeAliasByImageName(const SnapshotInfo& snapshot, const std::string& imageName)
{
    for (const auto& image : snapshot.disk_images) {
        if (image.image_name == imageName) {
            return image.intervals.empty() ? std::string() : image.intervals.front().alias_name;
        }
    }
    return std::string();
}

void SnapshotUtil::applyDiskFilter(const BackupPlanTask&, VolumeInfoManager& volumes)
{
    volumes.applyDiskFilter(DiskFilter());
}

std::string SnapshotUtil::generateDataUuid()
{
    return generateUuidString();
}
