#include "zelmdedup-agent/grpc/copy_api.h"

#include <grpcpp/channel.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "grpc/rpc_forwarding.h"
#include "orvik/grpc/channel.h"
#include "orvik/profiling/interrupt_point.h"

namespace DedupAgent::Grpc {

namespace Copy = DedupEngine::Grpc::Backup::Copy;
namespace V1 = DedupEngine::Grpc::BackupService::V1;

class CopyApiWrapper {
public:
    explicit CopyApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _copyStub(V1::BackupCopy::NewStub(_channel))
    {}

    PALISOR_FORWARD_RPC(_copyStub, BatchCreateCopyTasks, Copy::BatchCreateCopyTasks)
    PALISOR_FORWARD_RPC(_copyStub, BatchCreateSaasCopyTasks, Copy::BatchCreateSaasCopyTasks)
    PALISOR_FORWARD_RPC(_copyStub, CancelCopyTask, Copy::CancelCopyTask)
    PALISOR_FORWARD_RPC(_copyStub, BatchGetCopyTargetVersion, Copy::BatchGetCopyTargetVersion)
    PALISOR_FORWARD_RPC(_copyStub, BatchAddCopyTargetVersion, Copy::BatchAddCopyTargetVersion)
    PALISOR_FORWARD_RPC(_copyStub, BatchAddCopyTargetVersion_V2, Copy::BatchAddCopyTargetVersion)
    PALISOR_FORWARD_RPC(_copyStub, SetCopyTargetVersionImmutableTime, Copy::SetCopyTargetVersionImmutableTime)
    PALISOR_FORWARD_RPC(_copyStub, BatchSetCopyTargetVersionImmutableTime, Copy::BatchSetCopyTargetVersionImmutableTime)
    PALISOR_FORWARD_RPC(_copyStub, GetImmutableTimeSettingProgress, Copy::GetImmutableTimeSettingProgress)
    PALISOR_FORWARD_RPC(_copyStub, BatchTriggerCopyDestinationCallback, Copy::BatchTriggerCopyDestinationCallback)
    PALISOR_FORWARD_RPC(_copyStub, DeleteCopyTargetVersionByTargets, Copy::DeleteCopyTargetVersionByTargets)
    PALISOR_FORWARD_RPC(_copyStub, EnsureConnectionConfig, Copy::EnsureConnectionConfig)
    PALISOR_FORWARD_RPC(_copyStub, StatCopyFile, Copy::StatCopyFile)
    PALISOR_FORWARD_RPC(_copyStub, BatchEnsureCopyTargetVersionMeta, Copy::BatchEnsureCopyTargetVersionMeta)
    PALISOR_FORWARD_RPC(_copyStub, BatchFinishCopyTargetVersionMeta, Copy::BatchFinishCopyTargetVersionMeta)
    PALISOR_FORWARD_RPC(_copyStub, GetVersionMetaFilenames, Copy::GetVersionMetaFilenames)
    PALISOR_FORWARD_RPC(_copyStub, GetVersionMetaFilenames_V2, Copy::GetVersionMetaFilenames)
    PALISOR_FORWARD_RPC(_copyStub, CreateConnectorDaemon, Copy::CreateConnectorDaemon)
    PALISOR_FORWARD_RPC(_copyStub, SetSaasCopyVersionImmutableTime, Copy::SetSaasCopyVersionImmutableTime)
    PALISOR_FORWARD_RPC(_copyStub, BatchDiscardCopyVersion, Copy::BatchDiscardCopyVersion)
    PALISOR_FORWARD_RPC(_copyStub, BatchUpdateWorkloadSpec, Copy::BatchUpdateWorkloadSpec)
    PALISOR_FORWARD_RPC(_copyStub, ListVersionsContainingFiles, Copy::ListVersionsContainingFiles)
    PALISOR_FORWARD_RPC(_copyStub, GetCopyProgress, Copy::GetCopyProgress)
    PALISOR_FORWARD_RPC(_copyStub, NegotiateWorkload, Copy::NegotiateWorkload)

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupCopy::Stub> _copyStub;
};

CopyApi::CopyApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<CopyApiWrapper>(orvik::Grpc::createChannel(_auth)))
{}

CopyApi::~CopyApi() = default;

CopyApi::BatchCreateResponse CopyApi::batchCreateCopyTasks(const BatchCreateRequest& request) const
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::BatchCreateCopyTasks, request);
}

CopyApi::BatchCreateSaasCopyResponse CopyApi::batchCreateSaasCopyTasks(const BatchCreateSaasCopyRequest& request) const
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::BatchCreateSaasCopyTasks, request);
}

CopyApi::CancelCopyTaskResponse CopyApi::cancelCopyTask(const std::vector<std::string>& versionUids) const
{
    Copy::CancelCopyTask::Request request;
    request.mutable_version_uids()->Assign(versionUids.begin(), versionUids.end());
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::CancelCopyTask, request);
}

CopyApi::CopyTargetVersions CopyApi::batchGetCopyTargetVersion(const std::vector<std::string>& versionUids) const
{
    Copy::BatchGetCopyTargetVersion::Request request;
    request.mutable_version_uids()->Assign(versionUids.begin(), versionUids.end());
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::BatchGetCopyTargetVersion,
                    request);
}

void CopyApi::batchAddCopyTargetVersion(const BatchAddTargetVersionRequest& request) const
{
    orvik::Util::InterruptPoint::setInterruptPoint("BeforeBatchAddCopyTargetVersion_V1");
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::BatchAddCopyTargetVersion, request);
}

void CopyApi::batchAddCopyTargetVersion_V2(const BatchAddTargetVersionRequest& request) const
{
    orvik::Util::InterruptPoint::setInterruptPoint("BeforeBatchAddCopyTargetVersion_V2");
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::BatchAddCopyTargetVersion_V2, request);
}

CopyApi::JobIdType CopyApi::setCopyTargetVersionImmutableTime(const std::string& versionUid, uint64_t immutableTime,
                                                              const std::string& encryptionKeyPath,
                                                              const std::string& encryptionKey) const
{
    Copy::SetCopyTargetVersionImmutableTime::Request request;
    request.set_version_uid(versionUid);
    request.set_immutable_time(immutableTime);
    request.set_encryption_key_path(encryptionKeyPath);
    request.set_encryption_key(encryptionKey);
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::SetCopyTargetVersionImmutableTime,
                    request)
        .job_id();
}

CopyApi::JobIdType CopyApi::batchSetCopyTargetVersionImmutableTime(const BatchSetImmutableTimeRequest& request) const
{
    orvik::Util::InterruptPoint::setInterruptPoint("BeforeBatchSetImmutableTime");
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper,
                    &CopyApiWrapper::BatchSetCopyTargetVersionImmutableTime, request)
        .job_id();
}

CopyApi::GetImmutableTimeSettingProgressResponse
CopyApi::getImmutableTimeSettingProgress(uint64_t jobId, const std::string& versionUid) const
{
    Copy::GetImmutableTimeSettingProgress::Request request;
    request.set_job_id(jobId);
    request.set_version_uid(versionUid);
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::GetImmutableTimeSettingProgress,
                    request);
}

CopyApi::BatchTriggerResponse CopyApi::batchTriggerCopyDestinationCallback(const BatchTriggerRequest& request) const
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper,
                    &CopyApiWrapper::BatchTriggerCopyDestinationCallback, request);
}

void CopyApi::deleteCopyTargetVersionByTargets(const DeleteCopyTargetVersionByTargets_Request& request) const
{
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::DeleteCopyTargetVersionByTargets,
             request);
}

std::optional<uint64_t> CopyApi::ensureConnectionConfig(const std::string& connectionId,
                                                        const std::optional<VersionType>& versionType) const
{
    Copy::EnsureConnectionConfig::Request request;
    request.set_connection_id(connectionId);
    if (versionType) {
        request.set_version_type(*versionType);
    }
    const auto response =
        answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::EnsureConnectionConfig, request);
    return response.has_connection_config_id() ? std::optional<uint64_t>(response.connection_config_id())
                                               : std::nullopt;
}

CopyApi::StatCopyFile_Response CopyApi::statCopyFile(const StatCopyFile_Request& request) const
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::StatCopyFile, request);
}

std::vector<orvik::CopyMetaFileStatus>
CopyApi::batchEnsureCopyTargetVersionMeta(const std::vector<EnsureMetaTask>& tasks) const
{
    Copy::BatchEnsureCopyTargetVersionMeta::Request request;
    request.mutable_tasks()->Assign(tasks.begin(), tasks.end());
    const auto response = answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper,
                                   &CopyApiWrapper::BatchEnsureCopyTargetVersionMeta, request);
    std::vector<orvik::CopyMetaFileStatus> statuses;
    statuses.reserve(response.results_size());
    for (const uint32_t result : response.results()) {
        statuses.push_back(static_cast<orvik::CopyMetaFileStatus>(static_cast<uint8_t>(result)));
    }
    return statuses;
}

void CopyApi::batchFinishCopyTargetVersionMeta(const std::vector<FinishMetaTask>& tasks) const
{
    Copy::BatchFinishCopyTargetVersionMeta::Request request;
    request.mutable_tasks()->Assign(tasks.begin(), tasks.end());
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::BatchFinishCopyTargetVersionMeta,
             request);
}

CopyApi::GetVersionMetaFilenamesResponse CopyApi::getVersionMetaFilenames(const std::string& versionUid) const
{
    Copy::GetVersionMetaFilenames::Request request;
    request.set_version_uid(versionUid);
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::GetVersionMetaFilenames, request);
}

CopyApi::GetVersionMetaFilenamesResponse CopyApi::getVersionMetaFilenames_V2(const std::string& versionUid) const
{
    Copy::GetVersionMetaFilenames::Request request;
    request.set_version_uid(versionUid);
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::GetVersionMetaFilenames_V2,
                    request);
}

CopyApi::CreateConnectorDaemonResponse CopyApi::createConnectorDaemon(const CreateConnectorDaemonRequest& request) const
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::CreateConnectorDaemon, request);
}

CopyApi::JobIdType CopyApi::setSaasCopyVersionImmutableTime(const SetSaasCopyVersionImmutableTimeRequest& request) const
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::SetSaasCopyVersionImmutableTime,
                    request)
        .job_id();
}

void CopyApi::batchDiscardCopyVersion(const BatchDiscardCopyVersionRequest& request) const
{
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::BatchDiscardCopyVersion, request);
}

void CopyApi::batchUpdateWorkloadSpec(const BatchUpdateWorkloadSpecRequest& request) const
{
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::BatchUpdateWorkloadSpec, request);
}

CopyApi::ListVersionsContainingFilesResponse
CopyApi::listVersionsContainingFiles(uint64_t connectionConfigId, const std::vector<std::string>& paths) const
{
    Copy::ListVersionsContainingFiles::Request request;
    request.set_connection_config_id(connectionConfigId);
    request.mutable_paths()->Assign(paths.begin(), paths.end());
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::ListVersionsContainingFiles,
                    request);
}

CopyApi::GetCopyProgressResponse CopyApi::getCopyProgress(uint64_t jobId) const
{
    Copy::GetCopyProgress::Request request;
    request.set_job_id(jobId);
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::GetCopyProgress, request);
}

CopyApi::NegotiateWorkloadResponse CopyApi::negotiateWorkload(const NegotiateWorkloadRequest& request) const
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &CopyApiWrapper::NegotiateWorkload, request);
}

} // namespace DedupAgent::Grpc
