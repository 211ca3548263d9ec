/*
 * Both run() bodies log a start and a stop line and return at once; they share no state, so
 * neither waits for the other.
 */
#include "event-handlers/restore/file_restore_workers.h"

#include "perenna-client/base/component_log.h"

namespace {
constexpr const char* kComponent = "running_task_file_restore";
} // namespace

void FileRestoreDownloadWorker::run()
{
    PERENNA_LOG_INFO(kComponent, "FileRestoreDownloadWorker: start to run");
    PERENNA_LOG_INFO(kComponent, "FileRestoreDownloadWorker: stop");
}

void FileRestoreWriteFileWorker::run()
{
    PERENNA_LOG_INFO(kComponent, "FileRestoreWriteFileWorker: start to run");
    PERENNA_LOG_INFO(kComponent, "FileRestoreWriteFileWorker: stop");
}
