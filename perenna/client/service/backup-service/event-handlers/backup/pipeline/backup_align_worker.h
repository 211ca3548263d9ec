// The middle stage of the backup pipeline: passes block records that start and end on a 4096-byte boundary
// straight on, holds back one that does not end on a boundary and merges the following records of its image into
// it, and fills it up with an unused range when none follows. Other records pass unchanged.
#pragma once

#include "perenna-client/base/pobject.h"
#include "pipeline_worker.h"
#include "state/backup_context.h"

class BackupAlignWorker : public PipelineWorker {
public:
    explicit BackupAlignWorker(BackupContext* context) : m_context(context) {}

    void run() override;

    // With no block held: 0 or -1.
    int acceptBlock(PObject* block);
    // With a block held: 0 or -1.
    int mergeIntoHeldBlock(PObject* block);
    // Fills up and hands on the held block; at the end of input one without "end_interval" is dropped instead.
    void flushHeldBlock(bool endOfInput);

private:
    BackupContext* m_context;
    // Still owned by the pipeline manager.
    PObject* heldBlock = nullptr;
};
