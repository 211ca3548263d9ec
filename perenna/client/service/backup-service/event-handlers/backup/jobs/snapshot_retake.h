// The step of the snapshot jobs that gives up an unusable snapshot.
#pragma once

#include "job.h"
#include "state/backup_context.h"

// Puts the snapshot and the event into the context unstored and hands them to the error handler of the kind, which
// marks the snapshot failed so that the next run takes a new one: JOB_RETRY_SOON, or JOB_FAILED when there is no
// handler or it failed.
JobOutcome retakeSnapshot(BackupContext* context, const SnapshotInfo& snapshot, const BackupRestoreEvent& event,
                          int kind);
