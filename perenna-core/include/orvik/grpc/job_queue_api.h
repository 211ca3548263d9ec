// Client of the backup server's job queue service.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "jobqueue.pb.h"
#include "orvik/grpc/grpc_api_client.h"

namespace DedupAgent::Grpc {

class JobQueueApiWrapper;

// Client of the backup server's job queue: reads, searches and removes jobs, sets concurrency
// limits and maintenance mode, and waits on the server for a job to reach a state.
class JobQueueApi : public orvik::Grpc::GrpcApiClient {
public:
    using GetJob_Response = DedupEngine::Grpc::Backup::JobQueue::GetJob_Response;
    using QueueType = DedupEngine::Grpc::Backup::JobQueue::GetJob_QueueType;

    // An empty policy means the destination's default policy.
    JobQueueApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~JobQueueApi() override;

    // How long one server-side wait may last, from the seconds the caller has left: 2 to 10.
    static uint32_t GetWaitJobUntilTimeout(uint32_t remainedTimeout);

    GetJob_Response getJob(uint64_t jobId);
    GetJob_Response getOperationalJob(uint64_t jobId);
    DedupEngine::Grpc::Backup::JobQueue::GetJobByToken_Response getJobByToken(const std::string& token);
    // `timeout` (seconds) bounds each attempt of this call only.
    void tryRemoveBackupJobByJobParam(const std::string& paramKeyword, const std::string& action,
                                      const std::optional<uint64_t>& timeout);
    void removeBackupJobByToken(const std::list<std::string>& dedupTokenList);
    void removeJob(uint64_t jobId);
    void setMaxConcurrent(const std::string& action, const std::string& subType, uint64_t maxConcurrent);
    void SetMaintenanceMode(bool maintenanceMode);
    DedupEngine::Grpc::Backup::JobQueue::SearchJobs_Response getRunningJobs(const std::string& action,
                                                                            const std::optional<uint64_t>& startAfter,
                                                                            const std::optional<uint64_t>& startBefore);
    DedupEngine::Grpc::Backup::JobQueue::SearchJobs_Response
    getJobs(const DedupEngine::Grpc::Backup::JobQueue::SearchJobs_Request& request);
    int32_t getAllJobCount();
    uint64_t getBlockUpgradeJobCount();
    // By job id when given, else by token; InvalidArgument before any call when neither is.
    DedupEngine::Grpc::Backup::JobQueue::WaitJobUntil_Response
    waitJobUntil(const std::optional<uint64_t>& jobId, const std::optional<std::string>& token,
                 DedupEngine::Grpc::Backup::JobQueue::ExecuteState state, const std::optional<uint32_t>& customTimeout);

protected:
    std::unique_ptr<JobQueueApiWrapper> _apiWrapper;

private:
    static constexpr uint32_t WaitJobUntilMinTimeoutSeconds = 2;
    static constexpr uint32_t WaitJobUntilMaxTimeoutSeconds = 10;

    GetJob_Response _getJob(uint64_t jobId, QueueType queryType);
};

} // namespace DedupAgent::Grpc
