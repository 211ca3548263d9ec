#include "orvik/grpc/job_queue_api.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "backup_service.grpc.pb.h"
#include "orvik/exception/throw.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/util.h"

namespace DedupAgent::Grpc {

namespace JobQueue = DedupEngine::Grpc::Backup::JobQueue;
namespace V1 = DedupEngine::Grpc::BackupService::V1;

class JobQueueApiWrapper {
public:
    explicit JobQueueApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _jobQueueStub(V1::BackupJobQueue::NewStub(_channel))
    {}

// One forwarding method per RPC; a failed status throws the error the server's record names.
#define PALISOR_JOB_QUEUE_RPC(Rpc)                                                                                     \
    void Rpc(grpc::ClientContext* context, const JobQueue::Rpc::Request& request, JobQueue::Rpc::Response& response)   \
    {                                                                                                                  \
        orvik::Grpc::checkResponse(*context, _jobQueueStub->Rpc(context, request, &response));                         \
    }
    PALISOR_JOB_QUEUE_RPC(GetJob)
    PALISOR_JOB_QUEUE_RPC(GetJobByToken)
    PALISOR_JOB_QUEUE_RPC(RemoveBackupJobByToken)
    PALISOR_JOB_QUEUE_RPC(TryRemoveBackupJobByJobParam)
    PALISOR_JOB_QUEUE_RPC(SetMaxConcurrent)
    PALISOR_JOB_QUEUE_RPC(SearchJobs)
    PALISOR_JOB_QUEUE_RPC(SetMaintenanceMode)
    PALISOR_JOB_QUEUE_RPC(WaitJobUntil)
    PALISOR_JOB_QUEUE_RPC(GetBlockUpgradeJobCount)
    PALISOR_JOB_QUEUE_RPC(RemoveJob)
#undef PALISOR_JOB_QUEUE_RPC

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupJobQueue::Stub> _jobQueueStub;
};

using orvik::Grpc::callBackupServer;

JobQueueApi::JobQueueApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<JobQueueApiWrapper>(orvik::Grpc::createChannel(_auth)))
{}

JobQueueApi::~JobQueueApi() = default;

uint32_t JobQueueApi::GetWaitJobUntilTimeout(uint32_t remainedTimeout)
{
    return std::max(std::min(remainedTimeout, WaitJobUntilMaxTimeoutSeconds), WaitJobUntilMinTimeoutSeconds);
}

JobQueueApi::GetJob_Response JobQueueApi::getJob(uint64_t jobId)
{
    return _getJob(jobId, JobQueue::GetJob::Default);
}

JobQueueApi::GetJob_Response JobQueueApi::getOperationalJob(uint64_t jobId)
{
    return _getJob(jobId, JobQueue::GetJob::Operational);
}

JobQueueApi::GetJob_Response JobQueueApi::_getJob(uint64_t jobId, QueueType queryType)
{
    JobQueue::GetJob::Request request;
    request.set_job_id(jobId);
    request.set_queue_type(queryType);
    JobQueue::GetJob::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::GetJob, request, response);
    return response;
}

JobQueue::GetJobByToken::Response JobQueueApi::getJobByToken(const std::string& token)
{
    JobQueue::GetJobByToken::Request request;
    request.set_token(token);
    JobQueue::GetJobByToken::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::GetJobByToken, request,
                     response);
    return response;
}

void JobQueueApi::tryRemoveBackupJobByJobParam(const std::string& paramKeyword, const std::string& action,
                                               const std::optional<uint64_t>& timeout)
{
    orvik::Grpc::Header header = _baseHeader;
    if (timeout) {
        // The header counts in int seconds; a longer wait must not wrap into a short or missing deadline.
        header.setTimeout(static_cast<int>(std::min<uint64_t>(*timeout, std::numeric_limits<int>::max())));
    }
    JobQueue::TryRemoveBackupJobByJobParam::Request request;
    request.set_param_keyword(paramKeyword);
    request.set_action(action);
    JobQueue::TryRemoveBackupJobByJobParam::Response response;
    callBackupServer(_auth, header, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::TryRemoveBackupJobByJobParam,
                     request, response);
}

void JobQueueApi::removeBackupJobByToken(const std::list<std::string>& dedupTokenList)
{
    JobQueue::RemoveBackupJobByToken::Request request;
    for (const std::string& token : dedupTokenList) {
        request.add_token_list(token);
    }
    JobQueue::RemoveBackupJobByToken::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::RemoveBackupJobByToken,
                     request, response);
}

void JobQueueApi::removeJob(uint64_t jobId)
{
    JobQueue::RemoveJob::Request request;
    request.set_job_id(jobId);
    JobQueue::RemoveJob::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::RemoveJob, request, response);
}

void JobQueueApi::setMaxConcurrent(const std::string& action, const std::string& subType, uint64_t maxConcurrent)
{
    JobQueue::SetMaxConcurrent::Request request;
    request.set_action(action);
    request.set_sub_type(subType);
    request.set_max_concurrent(maxConcurrent);
    JobQueue::SetMaxConcurrent::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::SetMaxConcurrent, request,
                     response);
}

void JobQueueApi::SetMaintenanceMode(bool maintenanceMode)
{
    JobQueue::SetMaintenanceMode::Request request;
    request.set_maintenance_mode(maintenanceMode);
    JobQueue::SetMaintenanceMode::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::SetMaintenanceMode, request,
                     response);
}

JobQueue::SearchJobs::Response JobQueueApi::getRunningJobs(const std::string& action,
                                                           const std::optional<uint64_t>& startAfter,
                                                           const std::optional<uint64_t>& startBefore)
{
    JobQueue::SearchJobs::Request request;
    request.set_action(action);
    request.set_status(JobQueue::Running);
    if (startAfter) {
        request.set_start_after(*startAfter);
    }
    if (startBefore) {
        request.set_start_before(*startBefore);
    }
    return getJobs(request);
}

JobQueue::SearchJobs::Response JobQueueApi::getJobs(const JobQueue::SearchJobs::Request& request)
{
    JobQueue::SearchJobs::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::SearchJobs, request,
                     response);
    return response;
}

int32_t JobQueueApi::getAllJobCount()
{
    return getJobs(JobQueue::SearchJobs::Request()).items_size();
}

uint64_t JobQueueApi::getBlockUpgradeJobCount()
{
    const JobQueue::GetBlockUpgradeJobCount::Request request;
    JobQueue::GetBlockUpgradeJobCount::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::GetBlockUpgradeJobCount,
                     request, response);
    return response.count();
}

JobQueue::WaitJobUntil::Response JobQueueApi::waitJobUntil(const std::optional<uint64_t>& jobId,
                                                           const std::optional<std::string>& token,
                                                           JobQueue::ExecuteState state,
                                                           const std::optional<uint32_t>& customTimeout)
{
    JobQueue::WaitJobUntil::Request request;
    if (jobId) {
        request.set_job_id(*jobId);
    } else if (token) {
        request.set_token(*token);
    } else {
        ORVIK_THROW(orvik::exception::InvalidArgument, "jobId and token are both empty");
    }
    request.set_state(state);
    if (customTimeout) {
        request.set_custom_timeout(*customTimeout);
    }
    JobQueue::WaitJobUntil::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &JobQueueApiWrapper::WaitJobUntil, request,
                     response);
    return response;
}

} // namespace DedupAgent::Grpc
