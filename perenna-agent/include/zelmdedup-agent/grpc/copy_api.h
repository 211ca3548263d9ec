// Client of the backup server's copy service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "copy.pb.h"
#include "orvik/grpc/grpc_api_client.h"
#include "version.pb.h"

namespace orvik {

// State of a version's metadata files at the copy destination, as the server numbers it.
enum class CopyMetaFileStatus : uint8_t { Writing = 0, Complete = 1 };

} // namespace orvik

namespace DedupAgent::Grpc {

class CopyApiWrapper;

// Client of the backup server's copy service: one call per RPC, requests either passed through or
// filled from plain arguments, answers returned whole or reduced to the value the caller needs.
class CopyApi : public orvik::Grpc::GrpcApiClient {
public:
    using BatchCreateRequest = DedupEngine::Grpc::Backup::Copy::BatchCreateCopyTasks_Request;
    using BatchCreateResponse = DedupEngine::Grpc::Backup::Copy::BatchCreateCopyTasks_Response;
    using BatchCreateSaasCopyRequest = DedupEngine::Grpc::Backup::Copy::BatchCreateSaasCopyTasks_Request;
    using BatchCreateSaasCopyResponse = DedupEngine::Grpc::Backup::Copy::BatchCreateSaasCopyTasks_Response;
    using CancelCopyTaskResponse = DedupEngine::Grpc::Backup::Copy::CancelCopyTask_Response;
    using CopyTargetVersions = DedupEngine::Grpc::Backup::Copy::BatchGetCopyTargetVersion_Response;
    using BatchAddTargetVersionRequest = DedupEngine::Grpc::Backup::Copy::BatchAddCopyTargetVersion_Request;
    using BatchAddTargetVersionResponse = DedupEngine::Grpc::Backup::Copy::BatchAddCopyTargetVersion_Response;
    using JobIdType = uint64_t;
    using BatchSetImmutableTimeRequest =
        DedupEngine::Grpc::Backup::Copy::BatchSetCopyTargetVersionImmutableTime_Request;
    using GetImmutableTimeSettingProgressResponse =
        DedupEngine::Grpc::Backup::Copy::GetImmutableTimeSettingProgress_Response;
    using BatchTriggerRequest = DedupEngine::Grpc::Backup::Copy::BatchTriggerCopyDestinationCallback_Request;
    using BatchTriggerResponse = DedupEngine::Grpc::Backup::Copy::BatchTriggerCopyDestinationCallback_Response;
    using DeleteCopyTargetVersionByTargets_Request =
        DedupEngine::Grpc::Backup::Copy::DeleteCopyTargetVersionByTargets_Request;
    using StatCopyFile_Request = DedupEngine::Grpc::Backup::Copy::StatCopyFile_Request;
    using StatCopyFile_Response = DedupEngine::Grpc::Backup::Copy::StatCopyFile_Response;
    using GetVersionMetaFilenamesResponse = DedupEngine::Grpc::Backup::Copy::GetVersionMetaFilenames_Response;
    using CreateConnectorDaemonRequest = DedupEngine::Grpc::Backup::Copy::CreateConnectorDaemon_Request;
    using CreateConnectorDaemonResponse = DedupEngine::Grpc::Backup::Copy::CreateConnectorDaemon_Response;
    using SetSaasCopyVersionImmutableTimeRequest =
        DedupEngine::Grpc::Backup::Copy::SetSaasCopyVersionImmutableTime_Request;
    using BatchDiscardCopyVersionRequest = DedupEngine::Grpc::Backup::Copy::BatchDiscardCopyVersion_Request;
    using BatchUpdateWorkloadSpecRequest = DedupEngine::Grpc::Backup::Copy::BatchUpdateWorkloadSpec_Request;
    using ListVersionsContainingFilesResponse = DedupEngine::Grpc::Backup::Copy::ListVersionsContainingFiles_Response;
    using GetCopyProgressResponse = DedupEngine::Grpc::Backup::Copy::GetCopyProgress_Response;
    using NegotiateWorkloadRequest = DedupEngine::Grpc::Backup::Copy::NegotiateWorkload_Request;
    using NegotiateWorkloadResponse = DedupEngine::Grpc::Backup::Copy::NegotiateWorkload_Response;
    using EnsureMetaTask = DedupEngine::Grpc::Backup::Copy::BatchEnsureCopyTargetVersionMeta_Task;
    using FinishMetaTask = DedupEngine::Grpc::Backup::Copy::BatchFinishCopyTargetVersionMeta_Task;
    using VersionType = DedupEngine::Grpc::Backup::Version::VersionType;

    // An empty policy means the destination's default policy.
    CopyApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~CopyApi() override;

    BatchCreateResponse batchCreateCopyTasks(const BatchCreateRequest& request) const;
    BatchCreateSaasCopyResponse batchCreateSaasCopyTasks(const BatchCreateSaasCopyRequest& request) const;
    CancelCopyTaskResponse cancelCopyTask(const std::vector<std::string>& versionUids) const;
    CopyTargetVersions batchGetCopyTargetVersion(const std::vector<std::string>& versionUids) const;
    void batchAddCopyTargetVersion(const BatchAddTargetVersionRequest& request) const;
    void batchAddCopyTargetVersion_V2(const BatchAddTargetVersionRequest& request) const;
    JobIdType setCopyTargetVersionImmutableTime(const std::string& versionUid, uint64_t immutableTime,
                                                const std::string& encryptionKeyPath,
                                                const std::string& encryptionKey) const;
    JobIdType batchSetCopyTargetVersionImmutableTime(const BatchSetImmutableTimeRequest& request) const;
    GetImmutableTimeSettingProgressResponse getImmutableTimeSettingProgress(uint64_t jobId,
                                                                            const std::string& versionUid) const;
    BatchTriggerResponse batchTriggerCopyDestinationCallback(const BatchTriggerRequest& request) const;
    void deleteCopyTargetVersionByTargets(const DeleteCopyTargetVersionByTargets_Request& request) const;
    // Empty when the server names no configuration; a present 0 is returned as 0.
    std::optional<uint64_t> ensureConnectionConfig(const std::string& connectionId,
                                                   const std::optional<VersionType>& versionType) const;
    StatCopyFile_Response statCopyFile(const StatCopyFile_Request& request) const;
    // One status per result of the answer, whatever the number of tasks sent; values unchecked.
    std::vector<orvik::CopyMetaFileStatus>
    batchEnsureCopyTargetVersionMeta(const std::vector<EnsureMetaTask>& tasks) const;
    void batchFinishCopyTargetVersionMeta(const std::vector<FinishMetaTask>& tasks) const;
    GetVersionMetaFilenamesResponse getVersionMetaFilenames(const std::string& versionUid) const;
    GetVersionMetaFilenamesResponse getVersionMetaFilenames_V2(const std::string& versionUid) const;
    CreateConnectorDaemonResponse createConnectorDaemon(const CreateConnectorDaemonRequest& request) const;
    JobIdType setSaasCopyVersionImmutableTime(const SetSaasCopyVersionImmutableTimeRequest& request) const;
    void batchDiscardCopyVersion(const BatchDiscardCopyVersionRequest& request) const;
    void batchUpdateWorkloadSpec(const BatchUpdateWorkloadSpecRequest& request) const;
    ListVersionsContainingFilesResponse listVersionsContainingFiles(uint64_t connectionConfigId,
                                                                    const std::vector<std::string>& paths) const;
    GetCopyProgressResponse getCopyProgress(uint64_t jobId) const;
    NegotiateWorkloadResponse negotiateWorkload(const NegotiateWorkloadRequest& request) const;

protected:
    std::unique_ptr<CopyApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
