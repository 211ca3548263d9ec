// The two stages of a file restore. The service moves no file data: each stage only reports its start and end,
// so the pipeline finishes as soon as both threads have ended.
#pragma once

#include "event-handlers/restore/file_restore_context.h"
#include "pipeline_worker.h"

class FileRestoreDownloadWorker : public PipelineWorker {
public:
    explicit FileRestoreDownloadWorker(FileRestoreContext* context) : m_context(context) {}
    void run() override;

private:
    FileRestoreContext* m_context;
};

class FileRestoreWriteFileWorker : public PipelineWorker {
public:
    explicit FileRestoreWriteFileWorker(FileRestoreContext* context) : m_context(context) {}
    void run() override;

private:
    FileRestoreContext* m_context;
};
