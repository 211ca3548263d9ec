/*
 * Turns a run request into the backup context. Plain values are copied, while the callbacks hold
 * references to the request and the response and a copy of the abort pointer, so all three must
 * outlive every use of the context. Logs and errors reported through the callbacks are appended to
 * the response, and snapshot lookups read the map in the request.
 */
#include <Snapshot/platform/snaptool.h>

#include <agent-backup-utils/utils/utils.h>

#include <algorithm>
#include <ctime>

namespace Snapshot {

void addLog(snapshot::Log& log, LogType type, const Json::Value& param, bool upload, uint64_t time)
{
    log.set_type(type);
    log.set_message(agentbackuputils::JsonUtils::ToString(param));
    log.set_upload(upload);
    log.set_time(time);
}

void initBackupContext(BackupContext& context, const snapshot::RunSnapshotRequest& request,
                       snapshot::RunSnapshotResponse& response, volatile int* abort)
{
    context.main_account_id = request.main_account_id();
    context.data_uuid = request.data_uuid();
    context.device_identifier = request.device_identifier();
    context.enable_app_aware = request.enable_app_aware();
    const snapshot::Task& task = request.task();
    context.task.source_type = task.source_type();
    context.task.enable_backup_external = task.enable_backup_external();
    context.task.include_boot_partition = task.include_boot_partition();
    // Assigning replaces the earlier content, so a context that is filled twice does not gather
    // volumes from both requests.
    context.task.custom_volume.assign(task.custom_volume().begin(), task.custom_volume().end());
    context.task.custom_volume_alias.assign(task.custom_volume_alias().begin(), task.custom_volume_alias().end());
    context.base_objects = agentbackuputils::JsonUtils::FromString(request.base_objects());
    context.base_snapshot_id = request.base_snapshot_id();
    context.server_time_diff = request.server_time_diff();

    // Here the caller supplies the time; the plain logger below stamps each entry with the current
    // time in seconds.
    context.logger_with_time = [&response](LogType type, const Json::Value& param, bool upload, uint64_t time) {
        addLog(*response.add_logs(), type, param, upload, time);
    };
    context.logger = [&response](LogType type, const Json::Value& param, bool upload) {
        addLog(*response.add_logs(), type, param, upload, static_cast<uint64_t>(std::time(nullptr)));
    };
    context.snapshot_getter = [&request](int64_t id, common::SnapshotInfo& info) {
        const auto& infos = request.snapshot_info_list();
        // The map has unsigned keys, so a negative id turns into a huge one: -1 looks up
        // 18446744073709551615.
        const auto found = infos.find(static_cast<uint64_t>(id));
        if (found == infos.end()) {
            return -1;
        }
        found->second.UnpackTo(&info.m_snapshot_info);
        return 0;
    };
    // A null pointer means that the run cannot be aborted. The flag is read again on each call,
    // and only the value 1 counts as an abort.
    context.is_abort = [abort] { return abort != nullptr && *abort == 1; };
    // In ascending id, so that a choice among them is the same on every run.
    context.snapshot_list_getter = [&request](std::vector<common::SnapshotInfo>& list) {
        std::vector<uint64_t> ids;
        for (const auto& [id, any] : request.snapshot_info_list()) {
            ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        for (const uint64_t id : ids) {
            common::SnapshotInfo info;
            request.snapshot_info_list().at(id).UnpackTo(&info.m_snapshot_info);
            // Entries are appended; whatever the caller already has in the list stays in front of
            // them.
            list.push_back(std::move(info));
        }
        return 0;
    };
    context.handle_backup_error = [&response](ExceptionType type, const std::string& message,
                                              const std::string& exception_msg) {
        snapshot::BackupError* error = response.add_errors();
        error->set_type(type);
        error->set_message(message);
        error->set_exception_msg(exception_msg);
    };
}

} // namespace Snapshot
