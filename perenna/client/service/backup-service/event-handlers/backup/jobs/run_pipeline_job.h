// Runs the backup pipeline (prepare, align, upload) over the snapshot and the stream of the earlier jobs and turns
// its end into a result code.
#pragma once

#include "job.h"

class RunPipelineJob : public Job {
public:
    using Job::Job;
    // Returns once every stage has ended; watches every 300 ms for a stage's end status, a cancel by the server,
    // the end of the backup window and a service stop, each of which stops the pipeline.
    JobOutcome handle(BackupContext* context) override;
};
