// The two stages of a file restore. The service moves no file data: each stage only reports its start and end,
// so the pipeline finishes as soon as both threads have ended.
#pragma once

#include "pipeline_worker.h"

class FileRestoreDownloadWorker : public PipelineWorker {
public:
    void run() override;
};

class FileRestoreWriteFileWorker : public PipelineWorker {
public:
    void run() override;
};
