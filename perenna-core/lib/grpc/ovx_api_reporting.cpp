#include "orvik/grpc/ovx_api.h"
#include "ovx_api_wrapper.h"

namespace DedupEngine::Grpc {

namespace {

constexpr const char* StrictModeS3PolicyId = "strict_mode_enable_s3";

} // namespace

void OVXApi::saasBackupFinish(const api::BackupVersionFinishRequest& request)
{
    google::protobuf::Empty response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BackupVersionFinish, request, response);
}

void OVXApi::copyVersionFinish(const api::CopyVersionFinishRequest& request)
{
    google::protobuf::Empty response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::CopyVersionFinish, request, response);
}

api::BatchCopyVersionFinishResponse OVXApi::batchCopyVersionFinish(const api::BatchCopyVersionFinishRequest& request)
{
    api::BatchCopyVersionFinishResponse response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BatchCopyVersionFinish, request, response);
    return response;
}

void OVXApi::destinationCopyVersionFinish(const api::DestinationCopyVersionFinishRequest& request)
{
    google::protobuf::Empty response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::DestinationCopyVersionFinish, request, response);
}

api::BatchCopyVersionFinishResponse
OVXApi::batchDestinationCopyVersionFinish(const api::BatchDestinationCopyVersionFinishRequest& request)
{
    api::BatchCopyVersionFinishResponse response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BatchDestinationCopyVersionFinish, request, response);
    return response;
}

api::RollbackCopyVersionResponse OVXApi::rollbackCopyVersion(const std::vector<std::string>& versionUids)
{
    api::RollbackCopyVersionRequest request;
    for (const std::string& versionUid : versionUids) {
        request.add_version_uids(versionUid);
    }
    api::RollbackCopyVersionResponse response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::RollbackCopyVersion, request, response);
    return response;
}

void OVXApi::updateSnapshotUsage(const api::UpdateSnapshotUsageRequest& request)
{
    google::protobuf::Empty response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::UpdateSnapshotUsage, request, response);
}

void OVXApi::batchUpdateSnapshotUsage(const api::BatchUpdateSnapshotUsageRequest& request)
{
    google::protobuf::Empty response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BatchUpdateSnapshotUsage, request, response);
}

void OVXApi::batchUpdateCopySnapshotUsage(const api::BatchUpdateCopySnapshotUsageRequest& request)
{
    google::protobuf::Empty response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BatchUpdateCopySnapshotUsage, request, response);
}

void OVXApi::createCopyTieringActivity(const api::CreateCopyTieringActivityRequest& request)
{
    google::protobuf::Empty response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::CreateCopyTieringActivity, request, response);
}

api::GetCurrentWorkloadUidsResponse OVXApi::getCurrentWorkloadUids(const api::GetCurrentWorkloadUidsRequest& request)
{
    api::GetCurrentWorkloadUidsResponse response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::GetCurrentWorkloadUids, request, response);
    return response;
}

api::GetOriginalWorkloadUidsResponse OVXApi::getOriginalWorkloadUids(const api::GetOriginalWorkloadUidsRequest& request)
{
    api::GetOriginalWorkloadUidsResponse response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::GetOriginalWorkloadUids, request, response);
    return response;
}

void OVXApi::airgapAddStrictPolicy()
{
    api::AirgapAddStrictPolicyRequest request;
    request.set_id(StrictModeS3PolicyId);
    request.set_mode_type(api::TYPE_SRC_BACKUP_CONTAINER);
    google::protobuf::Empty response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::AirgapAddStrictPolicy, request, response);
}

bool OVXApi::airgapStrictModeGet()
{
    const api::AirgapStrictModeSettingGetRequest request;
    api::AirgapStrictModeSettingGetResponse response;
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::AirgapStrictModeSettingGet, request, response);
    return response.enabled();
}

} // namespace DedupEngine::Grpc
