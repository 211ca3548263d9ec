/*
 * Compares the disk layout and volume groups recorded in the snapshot with those the machine has
 * now. A match is marked in the stored event, so later runs skip the comparison; a difference
 * hands the snapshot to retakeSnapshot with the event still unmarked, so that the new snapshot is
 * checked in its turn.
 */
#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include <string>

#include "job_support.h"
#include "perenna-client/base/component_log.h"
#include "platform/linux/utilities.h"
#include "records/json_text.h"
#include "snapshot-step/snapshot_util.h"
#include "snapshot_jobs.h"
#include "snapshot_retake.h"

namespace {

constexpr const char* kComponent = "running_task_backup";
// The kind that retakeSnapshot passes to the error handler factory.
constexpr int kDeviceSpecInconsistentHandler = 3;

} // namespace

JobOutcome CheckDeviceSpecConsistencyJob::handle(BackupContext* context)
{
    BackupRestoreEvent event = context->getEvent();
    const SnapshotInfo snapshot = context->getSnapshotInfo();
    if (event.consistency_checked) {
        return handleNext(context);
    }
    VolumeInfoManager volumes;
    if (volumes.initialize() < 0) {
        PERENNA_LOG_ERROR(kComponent, "Cannot initialize VolumeInfoManager");
        return JOB_FAILED;
    }
    const BackupPlan plan = context->getPolicy();
    const auto task = plan.tasks.find(event.task_uuid);
    // Applied before the layout and groups are read, so that the current side reflects the task's
    // disk filter. A task missing from the plan gets a default one.
    SnapshotUtil::applyDiskFilter(task != plan.tasks.end() ? task->second : BackupPlanTask(), volumes);

    // Both sides go through the same conversion to text, so any difference between the texts
    // counts as a change.
    const std::string previousLayout = jsonToString(diskLayoutMapToJson(snapshot.device_spec.disk_layout));
    const std::string currentLayout = jsonToString(diskLayoutMapToJson(volumes.getDiskLayout()));
    const std::string previousGroups = jsonToString(volumeGroupsToJson(snapshot.device_spec.volume_groups));
    const std::string currentGroups = jsonToString(volumeGroupsToJson(volumes.getVolumeGroupList().getList()));
    if (previousLayout != currentLayout || previousGroups != currentGroups) {
        PERENNA_LOG_INFO(kComponent, "device spec inconsistency, retake snapshot");
        PERENNA_LOG_INFO(kComponent, "previous layout: %s", previousLayout.c_str());
        PERENNA_LOG_INFO(kComponent, "current layout: %s", currentLayout.c_str());
        PERENNA_LOG_INFO(kComponent, "previous dynamic vols: %s", previousGroups.c_str());
        PERENNA_LOG_INFO(kComponent, "current dynamic vols: %s", currentGroups.c_str());
        return retakeSnapshot(context, snapshot, event, kDeviceSpecInconsistentHandler);
    }
    // Set only after a match, and stored before the chain goes on.
    event.consistency_checked = true;
    if (context->setEvent(event, true) < 0) {
        return JobSupport::storeFailed(context, "failed to update event info");
    }
    return handleNext(context);
}
