// The step of the snapshot jobs that gives up an unusable snapshot.
#pragma once

#include "event-handlers/backup/backup_context.h"

// Puts the snapshot and the event into the context unstored and hands them to the error handler of the kind, which
// marks the snapshot failed so that the next run takes a new one: 3, or 4 when there is no handler or it failed.
int retakeSnapshot(BackupContext* context, const SnapshotInfo& snapshot, const BackupRestoreEvent& event, int kind);
