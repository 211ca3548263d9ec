/*
 * Hands an unusable snapshot to an error handler; snapshot and event go into the context first,
 * since the handler receives nothing else that tells it which snapshot is meant.
 */
#include "snapshot_retake.h"

#include <string>

#include "error-handlers/error_handler_factory.h"
#include "orvik/exception/exception_base.h"

JobOutcome retakeSnapshot(BackupContext* context, const SnapshotInfo& snapshot, const BackupRestoreEvent& event,
                          int kind)
{
    context->setSnapshotInfo(snapshot, false);
    context->setEvent(event, false);
    const auto handler = ErrorHandlerFactory::create(kind);
    if (!handler || handler->handle(context, orvik::exception::Exception(std::string()), 0) < 0) {
        return JOB_FAILED;
    }
    return JOB_RETRY_SOON;
}
