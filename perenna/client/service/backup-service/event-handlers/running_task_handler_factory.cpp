/*
 * The event type decides which objects do the work: type 1 gets the backup handler and a chain of
 * twelve jobs, any other type the file restore handler and no chain. The chain is built from back
 * to front, and whoever holds its first job owns all the others through it.
 */
#include "event-handlers/backup/backup_handler.h"
#include "event-handlers/backup/jobs/completion_jobs.h"
#include "event-handlers/backup/jobs/create_stream_job.h"
#include "event-handlers/backup/jobs/device_spec_job.h"
#include "event-handlers/backup/jobs/resume_info_job.h"
#include "event-handlers/backup/jobs/run_pipeline_job.h"
#include "event-handlers/backup/jobs/snapshot_jobs.h"
#include "event-handlers/backup/jobs/start_jobs.h"
#include "event-handlers/handler_factory.h"
#include "event-handlers/restore/file_restore_handler.h"

namespace {
constexpr int kBackupEvent = 1;
} // namespace

// There is no error for an unknown type: whatever is not 1 is treated as a restore. Each call
// makes a new handler that belongs to the caller.
std::unique_ptr<RunningTaskHandler> HandlerFactory::createRunningTaskHandler(int eventType)
{
    if (eventType == kBackupEvent) {
        return std::make_unique<BackupHandler>();
    }
    return std::make_unique<FileRestoreHandler>();
}

std::unique_ptr<Job> HandlerFactory::createBackupJobChain(int eventType)
{
    if (eventType != kBackupEvent) {
        // Callers have to expect null here, as only backups are split into jobs.
        return nullptr;
    }
    // From the last job to the first, each owning the one after it.
    std::unique_ptr<Job> chain = std::make_unique<CheckPartialSuccessJob>();
    // The move empties the variable before the new job is assigned to it, so nothing built so far
    // is destroyed. A job that must run earlier belongs further down in this list.
    chain = std::make_unique<UpdateDeviceSpecBootableJob>(std::move(chain));
    chain = std::make_unique<RunPipelineJob>(std::move(chain));
    chain = std::make_unique<CreateStreamJob>(std::move(chain));
    chain = std::make_unique<UpdateResumeInfoJob>(std::move(chain));
    chain = std::make_unique<FirstUploadDeviceSpecJob>(std::move(chain));
    chain = std::make_unique<RotateSnapshotDBJob>(std::move(chain));
    chain = std::make_unique<RotateSnapshotJob>(std::move(chain));
    chain = std::make_unique<CheckDeviceSpecConsistencyJob>(std::move(chain));
    chain = std::make_unique<PrepareSnapshotJob>(std::move(chain));
    chain = std::make_unique<GetBaseObjectJob>(std::move(chain));
    return std::make_unique<BackupStartJob>(std::move(chain));
}
