// Creates the resume record of a new running task, or reloads that of an interrupted one and decides whether the
// run may resume it.
#pragma once

#include "job.h"

class UpdateResumeInfoJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;
};
