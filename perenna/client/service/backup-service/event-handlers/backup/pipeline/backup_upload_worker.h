// The last stage of the backup pipeline: writes the aligned block records of each image into the repository
// stream, checkpoints an image when the data move on to another one, when the checkpoint period has passed and at
// the end of input, reports progress beside the data and passes the upload rate on every few seconds, and leaves a
// pipeline status in the backup context for the run job to act on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "helper/stream.h"
#include "perenna-client/base/pobject.h"
#include "pipeline_worker.h"
#include "progress_report_sender.h"
#include "records/backup_restore_event.h"
#include "state/backup_context.h"

class BackupUploadWorker : public PipelineWorker {
public:
    explicit BackupUploadWorker(BackupContext* context) : m_context(context) {}

    void run() override;

    // Reads the stream's progress into a report for `reports` to send beside the data: -1 when refreshing the
    // stream's progress threw, 0 when no report was made (a stream the stop gave up included), 1 when it was handed
    // over.
    int32_t updateProgress(const std::shared_ptr<Helper::Stream>& stream, ProgressReportSender& reports);

private:
    // State of one run.
    struct Run {
        std::string status = "error";
        std::string imageKey;
        std::string imageFile;
        std::string volumeName;
        uint64_t imageOffset = 0;
        uint64_t imageLength = 0;
        int64_t lastProgressLog = 0;
        int64_t lastProgressReport = 0;
        int64_t lastCheckpoint = 0;
        int32_t checkpointPeriod = 0;
        BackupRestoreEvent event;
        std::shared_ptr<Helper::Stream> stream;
        // A report still out when the run ends is cut short.
        ProgressReportSender reports;
    };

    // False when the run ends.
    bool handleBlock(Run& state, PObject& record);
    bool switchImage(Run& state, const std::string& key);
    bool checkpointImage(Run& state);
    bool periodicDuties(Run& state, const PObject& record);
    void endOfInput(Run& state);
    void finish(Run& state);
    // Runs body; false when it threw, with the status and error record of the guard set. The texts are the
    // failure lines without the exception text.
    template <typename Body>
    bool guarded(Run& state, const char* throwText, const char* stdText, const char* action, bool endGuard, Body body);

    BackupContext* m_context;
};
