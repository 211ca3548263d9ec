// Announces to the management server, once per running task, which disks and images the run uploads.
#pragma once

#include "job.h"

// Renames the images a resumed run reopened, then sends the snapshot time and the device specification.
class FirstUploadDeviceSpecJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};
