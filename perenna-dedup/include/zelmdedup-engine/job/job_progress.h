// The progress of a server-side job as the job queue reports it, with its JSON form.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "jobqueue.pb.h"

namespace DedupEngine::job {

using JobStatus = Grpc::Backup::JobQueue::JobStatus;
using WaitingReason = Grpc::Backup::JobQueue::WaitingReason;
using EndingReason = Grpc::Backup::JobQueue::EndingReason;
using ExecuteState = Grpc::Backup::JobQueue::ExecuteState;
using ProgressAttr = Grpc::Backup::JobQueue::ProgressAttr;

class JobWaitingReason {
public:
    JobWaitingReason(WaitingReason reason, const std::string& reasonStr);
    // {"wait_reason_enum": unsigned, "wait_reason_str": string}, both required.
    explicit JobWaitingReason(const Json::Value& json);

    WaitingReason getReason() const { return _reason; }
    const std::string& getReasonStr() const { return _reasonStr; }
    Json::Value getJson() const;
    std::string toString() const;
    bool operator==(const JobWaitingReason& other) const = default;

private:
    WaitingReason _reason;
    std::string _reasonStr;
};

class JobProgress {
public:
    JobProgress(JobStatus status, uint32_t stage, float percentage, const ProgressAttr& attr,
                const std::optional<JobWaitingReason>& waitingReason, const std::optional<EndingReason>& endingReason,
                const std::optional<int32_t>& exitCode, const std::optional<std::string>& msg);
    explicit JobProgress(const Grpc::Backup::JobQueue::Progress& progress);
    explicit JobProgress(const Json::Value& json);

    JobStatus getStatus() const { return _status; }
    // Running, with or without a progress of its own.
    bool isRunning() const;
    uint32_t getStage() const { return _stage; }
    float getPercentage() const { return _percentage; }
    const ProgressAttr& getProgressAttr() const { return _attr; }
    const std::optional<JobWaitingReason>& getWaitingReason() const { return _waitingReason; }
    const std::optional<EndingReason>& getEndingReason() const { return _endingReason; }
    // Bits 8 to 15 hold the job process's exit status.
    const std::optional<int32_t>& getExitCode() const { return _exitCode; }
    const std::optional<std::string>& getMessage() const { return _msg; }

    Json::Value getJson() const;
    std::string toString() const;
    bool operator==(const JobProgress& other) const;

    // True once the job ended well, false while it has not ended; throws when it ended badly.
    bool isJobCompleted(uint64_t jobId, const std::string& action) const;
    bool isJobExecuteStateAchieved(ExecuteState state) const;

private:
    JobStatus _status;
    uint32_t _stage;
    float _percentage;
    ProgressAttr _attr;
    std::optional<JobWaitingReason> _waitingReason;
    std::optional<EndingReason> _endingReason;
    std::optional<int32_t> _exitCode;
    std::optional<std::string> _msg;
};

void PrintTo(const JobProgress& progress, std::ostream* os);
void PrintTo(const JobWaitingReason& reason, std::ostream* os);

} // namespace DedupEngine::job
