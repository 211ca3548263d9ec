// What an ended backup leaves behind locally: the stream released, the uploaded snapshots tracking changes from
// now on (those the upload did not transition are transitioned here), the cache flags, no resume row, no interval
// files and the run's volume statistics logged. The event's row keeps the finish report before it goes, and says
// once the server has taken it: a start after a stop or a crash then sends that same report again, or completes this
// clean-up, instead of running or reporting the backup anew. A stop during the snapshots' transitions leaves the rest
// of the clean-up to the next start.
#include "event-handlers/backup/backup_handler.h"
#include "helper/stream_helper_holder.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "queues/backup_restore_event_list.h"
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

void BackupHandler::recordFinishSent(BackupRestoreEvent& event, const Json::Value& request)
{
    BackupRestoreEvent sent = event;
    sent.sent_finish = request;
    storeFinishState(event, sent, "sent finish", "a crash before its answer would run the backup again");
    BackupRestoreEventList::getInstance().setRunningFinishSent(event.id, request);
}

void BackupHandler::recordFinishTaken(BackupRestoreEvent& event)
{
    if (event.running_task_id == 0) {
        return;
    }
    BackupRestoreEvent taken = event;
    taken.finish_taken = true;
    storeFinishState(event, taken, "taken finish", "a crash before its clean-up ends would report it again");
}

void BackupHandler::storeFinishState(BackupRestoreEvent& event, BackupRestoreEvent updated, const char* what,
                                     const char* lost)
{
    updated.transitioned_snapshots = _context->getTransitionedSnapshots();
    if (_context->setEvent(updated, true) < 0) {
        PERENNA_LOG_WARNING(kComponent, "The %s of running task '%llu' is not recorded: %s", what,
                            static_cast<unsigned long long>(event.running_task_id), lost);
    }
    event = updated;
}

int BackupHandler::resumeSentFinish(BackupRestoreEvent& event)
{
    loadStoredSnapshot(event);
    for (const std::string& snapshotId : event.transitioned_snapshots) {
        _context->markSnapshotTransitioned(snapshotId);
    }
    const auto runningTask = static_cast<unsigned long long>(event.running_task_id);
    if (event.finish_taken) {
        PERENNA_LOG_INFO(kComponent,
                         "The server took the finish of running task '%llu' before the service ended, complete "
                         "its clean-up",
                         runningTask);
        return finishRunningTask(event, true) ? ABORT_REASON_NONE : ABORT_REASON_RETRY;
    }
    PERENNA_LOG_INFO(kComponent,
                     "The finish of running task '%llu' was sent before the service ended and not answered, send it "
                     "again",
                     runningTask);
    return afterFinishReport(event, sendFinishReport(event.sent_finish), true);
}

int BackupHandler::afterFinishReport(BackupRestoreEvent& event, int result, bool afterRestart)
{
    if (result == ABORT_REASON_NONE) {
        recordFinishTaken(event);
    }
    if (endsEvent(result) && !finishRunningTask(event, afterRestart)) {
        return ABORT_REASON_RETRY;
    }
    return result;
}

bool BackupHandler::finishRunningTask(BackupRestoreEvent& event, bool afterRestart)
{
    if (event.running_task_id == 0) {
        return true;
    }
    const SnapshotInfo snapshot = _context->getSnapshotInfo();
    StreamHelperHolder::instance().reset();
    if (!transitionUploadedSnapshots(snapshot, afterRestart) && event.finish_taken) {
        PERENNA_LOG_INFO(kComponent,
                         "The stop came during the clean-up of running task '%llu': the next start completes it",
                         static_cast<unsigned long long>(event.running_task_id));
        storeFinishState(event, event, "clean-up left to the next start",
                         "the next start would take the snapshots transitioned since the finish for gone");
        return false;
    }
    Cache::KVService& cache = Cache::KVService::getInstance();
    cache.set(CacheKey::BackedUp, "1");
    cache.set(CacheKey::AbnormallyExitTimes, _context->getErrorInfo().exception == kAbnormalExit ? "1" : "0");
    SystemDB::removeResumeInfo(event.running_task_id);
    ControlUtility::removeIntervalFiles(snapshot);
    logVolumeStatistics();
    return true;
}

bool BackupHandler::transitionUploadedSnapshots(const SnapshotInfo& snapshot, bool afterRestart)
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
                return false;
            }
            if (transition == SnapshotUtil::Transition::Done) {
                _context->markSnapshotTransitioned(interval.snapshot_id);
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
    return true;
}
