// Tasks of the backup server's job queue: a job waited on until it runs (and hands out its stream
// token) or ends, and the resume of an interrupted backup task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "jobqueue.pb.h"
#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/target_info.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/util/connection_context.h"

namespace DedupAgent::Backup {

// One thread at a time runs a task's waits; another may set the stop flag or condition they watch.
class JobTask {
public:
    using ExecuteState = DedupEngine::Grpc::Backup::JobQueue::ExecuteState;
    using WaitResponse = DedupEngine::Grpc::Backup::JobQueue::WaitJobUntil_Response;

    JobTask(const orvik::AuthInfo& auth, uint64_t jobId) : _auth(auth), _jobId(jobId) {}

    uint64_t getJobId() const { return _jobId; }
    // Once `stop` is set, a wait gives up with Cancel before its next ask or within a pause's poll step.
    void setStopFlag(const std::atomic<bool>* stop);
    void setStopCondition(std::function<bool()> stopped) { _stopped = std::move(stopped); }
    // (state reached, last answer) within `timeout` seconds; a timeout below 2 is refused.
    std::pair<bool, WaitResponse> waitUntil(ExecuteState state, int timeout,
                                            const std::optional<orvik::TargetInfo>& targetInfo) const;
    // False when the job has not ended in time; throws when it ended without completing.
    bool waitComplete(int timeout) const;

protected:
    void _pause(int seconds) const;
    void _throwIfStopped() const;

    const orvik::AuthInfo _auth;
    const uint64_t _jobId;
    std::function<bool()> _stopped;
};

class TokenJobTask : public JobTask {
public:
    using WaitingReason = DedupEngine::Grpc::Backup::JobQueue::WaitingReason;

    TokenJobTask(const orvik::AuthInfo& auth, orvik::TargetInfo targetInfo, uint64_t jobId)
        : JobTask(auth, jobId), _targetInfo(std::move(targetInfo))
    {}

    // (waiting reason, token): the token once the job runs, else why it still waits. INT64_MIN
    // waits as long as needed ("UNITTEST_PERENNIAL_WAIT_SECONDS", else three days), 0 makes one
    // short wait.
    std::pair<std::optional<WaitingReason>, std::optional<std::string>> wait(int64_t maxWaitSeconds) const;

protected:
    const orvik::TargetInfo _targetInfo;
};

class ResumeTask : public TokenJobTask {
public:
    struct InterruptedFile {
        orvik::Path path;
        std::optional<orvik::Path> referencePath;
        uint64_t offset = 0;
        bool closed = false;
    };

    ResumeTask(const orvik::AuthInfo& auth, orvik::TargetInfo targetInfo,
               std::optional<InterruptedFile> interruptedFile, uint64_t jobId)
        : TokenJobTask(auth, std::move(targetInfo), jobId), _interruptedFile(std::move(interruptedFile))
    {}

    const std::optional<InterruptedFile>& getInterruptedFile() const { return _interruptedFile; }

private:
    const std::optional<InterruptedFile> _interruptedFile;
};

std::unique_ptr<TokenJobTask> createTask(const orvik::AuthInfo& auth, const orvik::TargetInfo& targetInfo,
                                         Grpc::BackupApi::CreateTask_BackupSubtype subtype, const std::string& action,
                                         uint64_t connectorTimeoutSeconds, const std::string& sourceBackupServerName,
                                         const std::optional<std::string>& connectionId,
                                         const std::optional<std::string>& identifier);
std::unique_ptr<TokenJobTask> createCopyTask(const orvik::AuthInfo& auth,
                                             const orvik::ConnectionContext& connectionContext,
                                             const orvik::TargetInfo& targetInfo, uint64_t connectorTimeoutSeconds,
                                             const std::optional<std::string>& identifier);
// Suspends the stream of `auth` on the server and waits until the server asks for its resume;
// CanNotResume after 10 attempts.
void make_sure_resumable(Grpc::BackupApi& api, const orvik::AuthInfo& auth);
std::unique_ptr<ResumeTask> resumeTask(const orvik::AuthInfo& auth);

} // namespace DedupAgent::Backup
