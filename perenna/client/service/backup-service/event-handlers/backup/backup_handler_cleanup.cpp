// What an ended backup leaves behind locally: the stream released, the uploaded snapshots tracking changes from
// now on (those the upload did not transition are transitioned here), the cache flags, no resume row, no interval
// files and the run's volume statistics logged. Once the server has taken the finish, the event's row says so first:
// a start after a crash then completes this clean-up instead of running or reporting the backup again.
#include "event-handlers/backup/backup_handler.h"
#include "helper/stream_helper_holder.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "snapshot-step/snapshot_util.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "running_task_backup";
constexpr int kSnapshotInterval = 1;
constexpr const char* kAbnormalExit = "Vyre::Agent::ServiceAbnormallyExit";

void logVolumeStatistics()
{
    const VolumeStatistics statistics = BackupDataManager::getInstance().takeVolumeStatistics();
    Json::Value json;
    json["snapshot_id"] = static_cast<Json::Int64>(statistics.id);
    for (const auto& [step, sums] : statistics.steps) {
        json[step]["time"] = Json::UInt64(sums.first);
        json[step]["size"] = Json::UInt64(sums.second);
    }
    PERENNA_LOG_INFO(kComponent, "%s", json.toStyledString().c_str());
}

} // namespace

void BackupHandler::recordFinishTaken(BackupRestoreEvent& event)
{
    if (event.running_task_id == 0) {
        return;
    }
    BackupRestoreEvent taken = event;
    taken.finish_taken = true;
    taken.transitioned_snapshots = _context->getTransitionedSnapshots();
    if (_context->setEvent(taken, true) < 0) {
        PERENNA_LOG_WARNING(kComponent,
                            "The taken finish of running task '%llu' is not recorded: a crash before its clean-up ends "
                            "would report it again",
                            static_cast<unsigned long long>(event.running_task_id));
        return;
    }
    event = taken;
}

void BackupHandler::completeTakenFinish(const BackupRestoreEvent& event)
{
    PERENNA_LOG_INFO(kComponent,
                     "The server took the finish of running task '%llu' before the service ended, complete "
                     "its clean-up",
                     static_cast<unsigned long long>(event.running_task_id));
    loadStoredSnapshot(event);
    for (const std::string& snapshotId : event.transitioned_snapshots) {
        _context->markSnapshotTransitioned(snapshotId);
    }
    finishRunningTask(event, true);
}

void BackupHandler::finishRunningTask(const BackupRestoreEvent& event, bool afterRestart)
{
    if (event.running_task_id == 0) {
        return;
    }
    const SnapshotInfo snapshot = _context->getSnapshotInfo();
    StreamHelperHolder::instance().reset();
    transitionUploadedSnapshots(snapshot, afterRestart);
    Cache::KVService& cache = Cache::KVService::getInstance();
    cache.set(CacheKey::BackedUp, "1");
    cache.set(CacheKey::AbnormallyExitTimes, _context->getErrorInfo().exception == kAbnormalExit ? "1" : "0");
    SystemDB::removeResumeInfo(event.running_task_id);
    ControlUtility::removeIntervalFiles(snapshot);
    logVolumeStatistics();
}

void BackupHandler::transitionUploadedSnapshots(const SnapshotInfo& snapshot, bool afterRestart)
{
    for (const DiskImage& image : snapshot.disk_images) {
        if (!image.need_upload) {
            PERENNA_LOG_INFO(kComponent, "disk no need to upload, disk index: %d, disk name: %s", image.disk_number,
                             image.image_name.c_str());
            continue;
        }
        for (const DiskInterval& interval : image.intervals) {
            // One the upload transitioned is left alone: the driver refuses a second transition.
            if (interval.type != kSnapshotInterval || _context->isSnapshotTransitioned(interval.snapshot_id)) {
                continue;
            }
            const SnapshotUtil::Transition transition = SnapshotUtil::transitionSnapshot(interval.snapshot_id);
            if (transition == SnapshotUtil::Transition::EndedByStop) {
                return;
            }
            if (transition == SnapshotUtil::Transition::Done) {
                continue;
            }
            if (afterRestart) {
                // Not transitioned when the service ended and refused now: the snapshot is gone (a host restart drops
                // one not yet transitioned), so no changes are tracked since it.
                PERENNA_LOG_WARNING(kComponent,
                                    "Snapshot '%s' of volume '%s' is gone since the service ended: the next backup "
                                    "of the volume is a full one",
                                    interval.snapshot_id.c_str(), interval.volume_name.c_str());
            } else {
                PERENNA_LOG_ERROR(kComponent, "Failed to transition snpashot for id: %s", interval.snapshot_id.c_str());
            }
        }
    }
}
