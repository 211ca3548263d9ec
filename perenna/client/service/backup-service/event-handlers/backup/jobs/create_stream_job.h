// Obtains the dedup stream token, the server certificate and the repository stream the pipeline uploads through.
#pragma once

#include <memory>
#include <string>

#include "helper/stream.h"
#include "job.h"
#include "perenna-client/protocol/connection_info.h"

// Resumes the earlier stream of the token when the server supports it, else creates one; the stream stays in the
// process-wide holder after the job.
class CreateStreamJob : public Job {
public:
    using Job::Job;
    JobOutcome handle(BackupContext* context) override;

private:
    // What the stream is built from, read once per run.
    struct Login {
        ConnectionInfo connection;
        std::string deviceToken;
        std::string privateKey;
    };

    JobOutcome requestToken(BackupContext* context, BackupRestoreEvent& event, const Login& login);
    // The new stream replaces the held one; its stop condition is installed at once, so that every later wait
    // ends when the service stops or the server cancels the task.
    std::shared_ptr<Helper::Stream> setUpStream(BackupContext* context, const BackupRestoreEvent& event,
                                                const Login& login);
    // JOB_PASSED with the resume applied to the context, else the job's outcome.
    JobOutcome resumeStream(BackupContext* context, Helper::Stream& stream, const std::string& certificate);
    // JOB_PASSED with the stream ready for data, else the job's outcome.
    JobOutcome openStream(BackupContext* context, Helper::Stream& stream, const std::string& certificate);
};
