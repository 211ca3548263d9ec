// The last jobs of the backup chain: the bootable mark of the device specification and the judgement of the
// outcome.
#pragma once

#include "job.h"

// Drops the bootable mark when a volume that booting needs was skipped or failed.
class UpdateDeviceSpecBootableJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};

// JOB_FAILED when every volume failed, JOB_PARTIAL_SUCCESS when databases, a volume, a chosen custom volume or a
// boot volume of a system backup are missing from the backup, else the next job.
class CheckPartialSuccessJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};
