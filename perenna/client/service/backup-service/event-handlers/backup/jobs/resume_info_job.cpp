/*
 * Decides whether a running task starts a fresh resume record, goes on from a stored one or gives
 * it up. The handler totals the snapshot's transfer lengths, asks the system database for a record
 * and keeps a count of abnormal ends in the key-value cache. That count and the record's own keep
 * flag lead either to discardResume, which ends the run, or to publishResumedProgress, which
 * restores the counters before the chain goes on. The abnormal-exit flag in BackupDataManager is
 * read and cleared once per pass, so it affects a single pass only.
 */
#include "resume_info_job.h"

#include <charconv>
#include <string>

#include "error-handlers/error_handler_factory.h"
#include "helper/stream_helper_holder.h"
#include "job_support.h"
#include "orvik/exception/exception"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/api_service.h"
#include "records/json_text.h"
#include "services/client-log-service.h"
#include "state/backup_data_manager.h"
#include "system-db/system_db.h"

namespace {

using JobSupport::kComponent;
constexpr int kLogCancelDueToResume = 7086;
// The first abnormal end of a resumable task makes the count 1 and the resume is kept; the second
// makes it 2 and the resume is dropped.
constexpr int kAbnormalExitsThatDiscard = 2;

// The abnormal ends counted for the running task; false after an ERROR line when the cache cannot be read.
bool readAbnormalExits(int& count)
{
    std::string text;
    if (Cache::KVService::getInstance().get(CacheKey::AbnormallyExitTimes, text) < 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService get failed key: %s", CacheKey::AbnormallyExitTimes);
        return false;
    }
    count = 0;
    // An unset counter counts as zero and is no failure.
    if (text.empty()) {
        return true;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // The whole text must be a number: "2" gives 2, while "2x" stops before the end and an
    // overlong number reports an error, so both are treated as 0 with a warning.
    if (error != std::errc() || end != text.data() + text.size()) {
        count = 0;
        PERENNA_LOG_WARNING(kComponent, "fail to convert '%s' to int, treat as %d", text.c_str(), count);
    }
    return true;
}

// The resume is dropped: the row goes, the user is told, and a service-side cause becomes the run's error.
JobOutcome discardResume(BackupContext* context, const BackupRestoreEvent& event, int abnormalExits)
{
    SystemDB::removeResumeInfo(event.running_task_id);
    ClientLogService::getInstance().insertRunningTaskLog(kLogCancelDueToResume, Json::Value(), event, true, true);
    // The abnormal ends outrank the abort reason, so one cause at most is handed to the error
    // handler. A record dropped for neither cause still cancels the run, but no error is set here.
    if (abnormalExits >= kAbnormalExitsThatDiscard) {
        ErrorHandlerFactory::handleException(
            context, "UpdateResumeInfoJob",
            Vyre::Agent::ServiceAbnormallyExit("cancel because of service abnormally exit"), 0);
    } else if (event.abort_reason == 1) {
        ErrorHandlerFactory::handleException(context, "UpdateResumeInfoJob",
                                             Vyre::Agent::ServiceRestart("cancel because of service stop"), 0);
    }
    return JOB_CANCELLED;
}

// The resumed counters are shown to the user and reported to the server; a failed report is only logged.
bool publishResumedProgress(BackupContext* context, const BackupRestoreEvent& event, uint64_t total)
{
    Json::Value progress = context->getProgress();
    progress["result_uuid"] = event.result_uuid;
    const ResumeInfo resume = context->getResumeInfo();
    BackupDataManager& manager = BackupDataManager::getInstance();
    manager.setDeltaUpload(resume.delta_upload.display);
    manager.updateProgress(resume.transfer.display, total);
    // With no stream helper held, the upload needs a new stream, so the context's progress is
    // reset first; a held helper keeps it. A reset that cannot be saved ends the job.
    if (StreamHelperHolder::instance().get().first == nullptr && !context->resetProgressForNewStream()) {
        JobSupport::storeFailed(context, "Failed to save progress checkpoint");
        return false;
    }
    ConnectionInfo connection;
    if (!JobSupport::loadStoredConnection(connection)) {
        return false;
    }
    PERENNA_LOG_INFO(kComponent, "progress: %s", jsonToString(progress).c_str());
    Json::Value path;
    path["device_id"] = Json::UInt64(connection.device_id);
    try {
        Json::Value answer;
        Vyre::ApiService::instance().reportProgress(path, progress, answer, Vyre::Http::SendOptions());
    } catch (const orvik::exception::Exception& error) {
        // A call cut short by a stop is expected and leaves no ERROR line.
        if (!Vyre::endedByStop(error)) {
            PERENNA_LOG_ERROR(kComponent, "exception: %s", error.what());
        }
    }
    return true;
}

} // namespace

JobOutcome UpdateResumeInfoJob::handle(BackupContext* context)
{
    PERENNA_LOG_INFO(kComponent, "Update resumeInfo job");
    const BackupRestoreEvent event = context->getEvent();
    const SnapshotInfo snapshot = context->getSnapshotInfo();
    uint64_t total = 0;
    for (const ImageLengthInfo& image : snapshot.device_spec.images) {
        total += image.transfer_length;
    }
    // The total is set before the resume is looked at, so a new run and a resumed one both have
    // it. Images of 10 and 5 units give 15.
    context->setTotalSize(total);
    bool resumed = false;
    if (SystemDB::hasResumeInfo(resumed, event.running_task_id) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to query ResumeInfo");
        return JOB_FAILED;
    }
    BackupDataManager& manager = BackupDataManager::getInstance();
    const bool abnormal = manager.isAbnormalExit();
    // Cleared as soon as it is read: when the job runs again after JOB_ABNORMAL_EXIT_EARLIER, the
    // same abnormal end is neither counted twice nor waited for again.
    manager.setAbnormalExit(false);
    int abnormalExits = 0;
    if (!readAbnormalExits(abnormalExits)) {
        return JOB_FAILED;
    }
    // An abnormal end counts only when there is a record to resume. The new count is stored before
    // the decision below, so that it is still there if the service ends abnormally once more.
    if (abnormal && resumed) {
        ++abnormalExits;
        if (Cache::KVService::getInstance().set(CacheKey::AbnormallyExitTimes, std::to_string(abnormalExits)) < 0) {
            PERENNA_LOG_ERROR(kComponent, "Cache::KVService set failed key: %s value:%d", CacheKey::AbnormallyExitTimes,
                              abnormalExits);
            return JOB_FAILED;
        }
    }
    PERENNA_LOG_INFO(kComponent, "abnormally_exit_times: %d", abnormalExits);
    if (!resumed) {
        if (!context->initResumeInfo()) {
            return JobSupport::storeFailed(context, "Failed to init resume info");
        }
        return handleNext(context);
    }
    if (!context->loadResumeInfo(event.running_task_id)) {
        PERENNA_LOG_ERROR(kComponent, "Failed to get resume info from DB");
        return JOB_FAILED;
    }
    if (!context->mergeResumeImages()) {
        return JobSupport::storeFailed(context, "Failed to init resume info");
    }
    const ResumeInfo resume = context->getResumeInfo();
    PERENNA_LOG_INFO(kComponent, "found resume info: '%s'", jsonToString(ResumeInfo::toJson(resume)).c_str());
    // Tested only after the record is loaded and merged, because the keep flag comes from the
    // context's copy of it.
    if (!resume.keep_resume || abnormalExits >= kAbnormalExitsThatDiscard) {
        return discardResume(context, event, abnormalExits);
    }
    if (!publishResumedProgress(context, event, total)) {
        return JOB_FAILED;
    }
    // The progress is already published here, so the user sees the resumed counters during the
    // wait.
    if (abnormal) {
        PERENNA_LOG_INFO(kComponent, "service abnormally exit, return event to wait for a while");
        return JOB_ABNORMAL_EXIT_EARLIER;
    }
    return handleNext(context);
}
