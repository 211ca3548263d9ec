#include "orvik/grpc/repo_api.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "orvik/exception/throw.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/util.h"
#include "orvik/target_info.h"
#include "orvik/utility"

namespace DedupAgent::Grpc {

namespace Repo = DedupEngine::Grpc::Backup::Repo;
namespace V1 = DedupEngine::Grpc::BackupService::V1;

class RepoApiWrapper {
public:
    explicit RepoApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _repo_stub(V1::BackupRepo::NewStub(_channel))
    {}

// One forwarding method per RPC; a failed status throws the error the server's record names.
#define PALISOR_REPO_RPC(Rpc)                                                                                          \
    void Rpc(grpc::ClientContext* context, const Repo::Rpc::Request& request, Repo::Rpc::Response& response)           \
    {                                                                                                                  \
        orvik::Grpc::checkResponse(*context, _repo_stub->Rpc(context, request, &response));                            \
    }
    PALISOR_REPO_RPC(PrepareServerRepo)
    PALISOR_REPO_RPC(DeleteServerRepo)
    PALISOR_REPO_RPC(DeleteVyreAccount)
    PALISOR_REPO_RPC(GetRepoStorageUsage)
    PALISOR_REPO_RPC(UpdateRepoStorageUsage)
    PALISOR_REPO_RPC(DeleteTargets)
    PALISOR_REPO_RPC(DeleteTargets_V2)
    PALISOR_REPO_RPC(GetTargetDeltaSize)
    PALISOR_REPO_RPC(BatchGetSnapshotUsage)
    PALISOR_REPO_RPC(BatchGetCopySnapshotUsage)
    PALISOR_REPO_RPC(GetRepoTargetStatistics)
    PALISOR_REPO_RPC(TriggerCompact)
    PALISOR_REPO_RPC(GetActiveAccount)
    PALISOR_REPO_RPC(LaunchUnlinkJobs)
    PALISOR_REPO_RPC(TriggerVyreMigration)
#undef PALISOR_REPO_RPC

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupRepo::Stub> _repo_stub;
};

namespace {

using orvik::Grpc::callBackupServer;

std::map<std::string, uint64_t> toOrderedMap(const google::protobuf::Map<std::string, uint64_t>& usages)
{
    return {usages.begin(), usages.end()};
}

} // namespace

RepoApi::RepoApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<RepoApiWrapper>(orvik::Grpc::createChannel(_auth)))
{}

RepoApi::~RepoApi() = default;

std::optional<uint64_t> RepoApi::prepareServerRepo(orvik::ServerRepoType serverRepoType, bool isWormSupported)
{
    Repo::PrepareServerRepo::Request request;
    request.set_repo_type(static_cast<uint32_t>(static_cast<orvik::RepoTypeVal>(serverRepoType)));
    request.set_is_worm_supported(isWormSupported);
    Repo::PrepareServerRepo::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::PrepareServerRepo, request,
                     response);
    return response.has_server_repo_id() ? std::optional<uint64_t>(response.server_repo_id()) : std::nullopt;
}

void RepoApi::deleteServerRepo(bool isCleanRepoData)
{
    Repo::DeleteServerRepo::Request request;
    request.set_is_clean_repo_data(isCleanRepoData);
    Repo::DeleteServerRepo::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::DeleteServerRepo, request,
                     response);
}

void RepoApi::deleteVyreAccount()
{
    const Repo::DeleteVyreAccount::Request request;
    Repo::DeleteVyreAccount::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::DeleteVyreAccount, request,
                     response);
}

RepoApi::GetRepoStorageUsage_Response RepoApi::getRepoStorageUsage(const std::list<std::string>& accountIds)
{
    Repo::GetRepoStorageUsage::Request request;
    for (const std::string& accountId : accountIds) {
        request.add_account_ids(accountId);
    }
    Repo::GetRepoStorageUsage::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::GetRepoStorageUsage, request,
                     response);
    return response;
}

void RepoApi::updateRepoStorageUsage(const std::string& accountId, UpdateTotalSizeMode mode)
{
    Repo::UpdateRepoStorageUsage::Request request;
    request.set_account_id(accountId);
    request.set_update_mode(mode);
    Repo::UpdateRepoStorageUsage::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::UpdateRepoStorageUsage, request,
                     response);
}

void RepoApi::deleteTargetsV1(const DeleteTargets_Request& request)
{
    const auto policy = orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(_auth.getAuthType(),
                                                                      orvik::exponential_retry_seconds, std::nullopt);
    Repo::DeleteTargets::Response response;
    callBackupServer(_auth, _baseHeader, policy, *_apiWrapper, &RepoApiWrapper::DeleteTargets, request, response);
}

void RepoApi::deleteTargetsV2(const DeleteTargets_V2_Request& request)
{
    Repo::DeleteTargets_V2::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::DeleteTargets_V2, request,
                     response);
}

uint64_t RepoApi::getTargetDeltaSize(const std::string& accountId, const orvik::TargetInfo& targetInfo,
                                     const std::optional<std::string>& connectionId)
{
    Repo::GetTargetDeltaSize::Request request;
    request.set_account_id(accountId);
    request.set_target_type(targetInfo.targetType);
    request.set_target_id(targetInfo.targetId);
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    Repo::GetTargetDeltaSize::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::GetTargetDeltaSize, request,
                     response);
    return response.delta_size();
}

std::map<std::string, uint64_t> RepoApi::batchGetSnapshotUsage(const BatchGetSnapshotUsage_Request& request)
{
    Repo::BatchGetSnapshotUsage::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::BatchGetSnapshotUsage, request,
                     response);
    return toOrderedMap(response.usages());
}

std::map<std::string, uint64_t> RepoApi::batchGetCopySnapshotUsage(const BatchGetCopySnapshotUsage_Request& request)
{
    Repo::BatchGetCopySnapshotUsage::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::BatchGetCopySnapshotUsage,
                     request, response);
    return toOrderedMap(response.usages());
}

uint64_t RepoApi::getSnapshotUsage(const orvik::TargetInfo& targetInfo)
{
    BatchGetSnapshotUsage_Request request;
    request.set_target_type(targetInfo.targetType);
    request.add_target_ids(targetInfo.targetId);
    const auto usages = batchGetSnapshotUsage(request);
    const auto found = usages.find(targetInfo.targetId);
    if (found == usages.end()) {
        const std::string target = "targetType[" + targetInfo.targetType + "], targetId[" + targetInfo.targetId + "]";
        ORVIK_THROW(orvik::exception::Exception, "Snapshot usage[%s] not found", target.c_str());
    }
    return found->second;
}

RepoApi::GetRepoTargetStatistics_Response RepoApi::getRepoTargetStatistics(const std::list<std::string>& accountIds)
{
    Repo::GetRepoTargetStatistics::Request request;
    for (const std::string& accountId : accountIds) {
        request.add_account_ids(accountId);
    }
    Repo::GetRepoTargetStatistics::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::GetRepoTargetStatistics, request,
                     response);
    return response;
}

void RepoApi::triggerCompact(const std::optional<std::string>& connectionId)
{
    Repo::TriggerCompact::Request request;
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    Repo::TriggerCompact::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::TriggerCompact, request,
                     response);
}

std::string RepoApi::getActiveAccount()
{
    const Repo::GetActiveAccount::Request request;
    Repo::GetActiveAccount::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::GetActiveAccount, request,
                     response);
    orvik::Grpc::throwIfMemberNoSet(response, {"account_id"});
    return response.account_id();
}

void RepoApi::launchUnlinkJobs(uint64_t maxUnlinkFileCount, uint64_t delayDeleteSeconds)
{
    Repo::LaunchUnlinkJobs::Request request;
    request.set_max_unlink_file_count(maxUnlinkFileCount);
    request.set_delay_delete_seconds(delayDeleteSeconds);
    Repo::LaunchUnlinkJobs::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::LaunchUnlinkJobs, request,
                     response);
}

RepoApi::TriggerVyreMigration_Response RepoApi::triggerVyreMigration(const std::vector<std::string>& accountIds)
{
    Repo::TriggerVyreMigration::Request request;
    for (const std::string& accountId : accountIds) {
        request.add_accounts(accountId);
    }
    Repo::TriggerVyreMigration::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RepoApiWrapper::TriggerVyreMigration, request,
                     response);
    return response;
}

} // namespace DedupAgent::Grpc
