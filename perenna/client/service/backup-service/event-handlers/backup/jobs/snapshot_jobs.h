// The snapshot jobs of the backup chain: one usable snapshot of the machine for the backup version, checked against
// the current disk layout, and the snapshots and rows no longer needed as a base removed.
#pragma once

#include "job.h"

// Remaps the snapshot an earlier run of the same backup version took, or takes a new one framed by the plan's
// scripts and the database hooks.
class PrepareSnapshotJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};

// Has the snapshot retaken when the disk layout or the LVM volume groups changed since it was taken.
class CheckDeviceSpecConsistencyJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};

// Deletes in the snapshot tool the snapshots of rows older than the oldest base.
class RotateSnapshotJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};

// Removes the rows whose snapshots the previous job deleted.
class RotateSnapshotDBJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};
