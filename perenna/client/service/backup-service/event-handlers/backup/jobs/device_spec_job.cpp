/*
 * Sends the server the snapshot time and the device specification, and marks the event so that
 * later runs of it go straight to the next job. In a resumed run the image names in a local copy
 * of the snapshot are first matched to their open numbers, because the request is built from that
 * copy. The renamed snapshot and then the marker are stored only after the server accepted both
 * calls. If a call or the snapshot store fails, the stored event stays unmarked and the next run
 * announces again.
 */
#include "device_spec_job.h"

#include <ctime>
#include <string>

#include "job_support.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "records/image_helper.h"
#include "records/snapshot_image_names.h"
#include "services/client-log-service.h"
#include "system-db/system_db.h"

namespace {

using JobSupport::kComponent;
constexpr int kLogSpecStart = 7009;
constexpr int kLogSpecFinish = 7010;
constexpr int kLogSpecFinishError = 7011;

// The reopened image's file name carries its open number; false when the record cannot be renamed.
bool renameReopenedImage(const std::string& dir, const std::string& name, const ResumeInfo& resume,
                         SnapshotInfo& snapshot)
{
    const std::string uuid = ImageHelper::getImageUuid(name);
    // The map is keyed by image uuid. An image without an entry was not part of the interrupted
    // upload and keeps its name.
    const auto found = resume.image_info_map.find(uuid);
    if (found == resume.image_info_map.end()) {
        PERENNA_LOG_INFO(kComponent, "Incoming image '%s', It doesn't update image name", uuid.c_str());
        return true;
    }
    const int32_t openNumber = found->second.open_number;
    if (openNumber <= 0) {
        PERENNA_LOG_INFO(kComponent, "Use original image name is ok");
        return true;
    }
    const std::string oldName = dir + "/" + name;
    // For uuid "ab12" and open number 3 the name becomes "ab12_{3}.img" in the same directory;
    // with 0 or less the function has already returned and the name stays.
    const std::string newName = dir + "/" + uuid + "_{" + std::to_string(openNumber) + "}.img";
    PERENNA_LOG_INFO(kComponent, "Change image name from '%s' to '%s'", oldName.c_str(), newName.c_str());
    return updateSnapshotImageName(oldName, newName, snapshot);
}

// JOB_PASSED, or the outcome of the failed snapshot-time or device-specification call.
JobOutcome sendToServer(BackupContext* context, const BackupRestoreEvent& event, const Json::Value& request,
                        const Json::Value& logParams)
{
    try {
        Json::Value snapshotTime;
        snapshotTime["running_task_id"] = Json::UInt64(event.running_task_id);
        snapshotTime["start_time"] = Json::UInt64(context->getSnapshotInfo().device_spec.snapshot_start_time);
        snapshotTime["local_time"] = Json::UInt64(static_cast<uint64_t>(std::time(nullptr)));
        Json::Value answer;
        // The two calls share one try block, so when the snapshot time is not accepted the device
        // specification is not sent.
        Vyre::ApiService::instance().updateSnapshotTime(snapshotTime, answer, Vyre::Http::SendOptions());
        Vyre::ApiService::instance().uploadDeviceSpec(request, answer, Vyre::Http::SendOptions());
        return JOB_PASSED;
    } catch (const Vyre::Agent::RunningTaskNotFound&) {
        // The server no longer knows the task, so the run counts as refused and not as a failed
        // call.
        PERENNA_LOG_ERROR(kComponent, "running task not found, might been canceled or some error occured");
        return JOB_REFUSED;
    } catch (const Vyre::Http::Exception& error) {
        return JobSupport::serverFailureOutcome(error);
    } catch (const orvik::exception::Exception& error) {
        // HTTP failures were handled above, so here a suspended account gives JOB_REFUSED and
        // other exceptions give JOB_SERVER_CALL_FAILED.
        const JobOutcome outcome = JobSupport::serverFailureOutcome(error);
        // A call that failed on this side, not on the server's word, is logged for the server to show.
        if (outcome == JOB_SERVER_CALL_FAILED) {
            ClientLogService::getInstance().insertRunningTaskLog(kLogSpecFinishError, logParams, event, true, true);
        }
        return outcome;
    }
}

} // namespace

JobOutcome FirstUploadDeviceSpecJob::handle(BackupContext* context)
{
    BackupRestoreEvent event = context->getEvent();
    SnapshotInfo snapshot = context->getSnapshotInfo();
    PERENNA_LOG_INFO(kComponent, "Upload device spec");
    if (event.first_device_spec_uploaded) {
        return handleNext(context);
    }
    bool resumed = false;
    // The return value tells whether the query worked, and resumed holds the answer. A failed
    // query ends the job, since going on as if nothing was resumed could announce outdated image
    // names.
    if (SystemDB::hasResumeInfo(resumed, event.running_task_id) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to query ResumeInfo");
        return JOB_FAILED;
    }
    if (resumed) {
        ResumeInfo resume;
        if (SystemDB::getResumeInfo(event.running_task_id, resume) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to get resume info with running task id %llu",
                              static_cast<unsigned long long>(event.running_task_id));
            return JOB_FAILED;
        }
        const std::string dir = buildImagePath(snapshot);
        // A copy of the list, because renameReopenedImage receives the snapshot for changing while
        // the loop is still walking over its disks.
        const std::vector<DiskImage> disks = snapshot.disk_images;
        for (const DiskImage& disk : disks) {
            if (disk.need_upload && !renameReopenedImage(dir, disk.image_name, resume, snapshot)) {
                return JOB_FAILED;
            }
        }
    }
    // Built after the renaming, so that the server learns the names the images will be uploaded
    // under.
    Json::Value request;
    request["running_task_id"] = Json::UInt64(event.running_task_id);
    request["snapshot_info"] = snapshot.toDeviceSpecJson();
    request["db_info"]["mssql_info"] = snapshot.mssql_info;
    request["db_info"]["oracle_info"] = snapshot.oracle_info;
    Json::Value logParams;
    logParams["id"] = Json::UInt64(event.id);
    logParams["running_task_id"] = Json::UInt64(event.running_task_id);
    logParams["result_uuid"] = event.result_uuid;
    ClientLogService::getInstance().insertRunningTaskLog(kLogSpecStart, logParams, event, true, true);
    const JobOutcome failed = sendToServer(context, event, request, logParams);
    if (failed != JOB_PASSED) {
        return failed;
    }
    event.first_device_spec_uploaded = true;
    ClientLogService::getInstance().insertRunningTaskLog(kLogSpecFinish, logParams, event, true, true);
    // The snapshot goes first: were the marker stored and this write then failed, later runs would
    // skip the job and the new names would be lost.
    if (context->setSnapshotInfo(snapshot, true) < 0) {
        return JobSupport::storeFailed(context, "Failed to update snapshot info");
    }
    if (!JobSupport::storeEvent(context, event)) {
        return JOB_FAILED;
    }
    return handleNext(context);
}
