#include "orvik/grpc/ovx_api.h"
#include "ovx_api_wrapper.h"

namespace DedupEngine::Grpc {

namespace {

constexpr const char* StrictModeS3PolicyId = "strict_mode_enable_s3";

} // namespace

void OVXApi::saasBackupFinish(const api::BackupVersionFinishRequest& request)
{
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BackupVersionFinish, request);
}

void OVXApi::copyVersionFinish(const api::CopyVersionFinishRequest& request)
{
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::CopyVersionFinish, request);
}

api::BatchCopyVersionFinishResponse OVXApi::batchCopyVersionFinish(const api::BatchCopyVersionFinishRequest& request)
{
    return _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BatchCopyVersionFinish, request);
}

void OVXApi::destinationCopyVersionFinish(const api::DestinationCopyVersionFinishRequest& request)
{
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::DestinationCopyVersionFinish, request);
}

api::BatchCopyVersionFinishResponse
OVXApi::batchDestinationCopyVersionFinish(const api::BatchDestinationCopyVersionFinishRequest& request)
{
    return _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BatchDestinationCopyVersionFinish, request);
}

api::RollbackCopyVersionResponse OVXApi::rollbackCopyVersion(const std::vector<std::string>& versionUids)
{
    api::RollbackCopyVersionRequest request;
    for (const std::string& versionUid : versionUids) {
        request.add_version_uids(versionUid);
    }
    return _call(OvxRpcDefaultTimeout, &OVXApiWrapper::RollbackCopyVersion, request);
}

void OVXApi::updateSnapshotUsage(const api::UpdateSnapshotUsageRequest& request)
{
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::UpdateSnapshotUsage, request);
}

void OVXApi::batchUpdateSnapshotUsage(const api::BatchUpdateSnapshotUsageRequest& request)
{
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BatchUpdateSnapshotUsage, request);
}

void OVXApi::batchUpdateCopySnapshotUsage(const api::BatchUpdateCopySnapshotUsageRequest& request)
{
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::BatchUpdateCopySnapshotUsage, request);
}

void OVXApi::createCopyTieringActivity(const api::CreateCopyTieringActivityRequest& request)
{
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::CreateCopyTieringActivity, request);
}

api::GetCurrentWorkloadUidsResponse OVXApi::getCurrentWorkloadUids(const api::GetCurrentWorkloadUidsRequest& request)
{
    return _call(OvxRpcDefaultTimeout, &OVXApiWrapper::GetCurrentWorkloadUids, request);
}

api::GetOriginalWorkloadUidsResponse OVXApi::getOriginalWorkloadUids(const api::GetOriginalWorkloadUidsRequest& request)
{
    return _call(OvxRpcDefaultTimeout, &OVXApiWrapper::GetOriginalWorkloadUids, request);
}

void OVXApi::airgapAddStrictPolicy()
{
    api::AirgapAddStrictPolicyRequest request;
    request.set_id(StrictModeS3PolicyId);
    request.set_mode_type(api::TYPE_SRC_BACKUP_CONTAINER);
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::AirgapAddStrictPolicy, request);
}

bool OVXApi::airgapStrictModeGet()
{
    const api::AirgapStrictModeSettingGetRequest request;
    return _call(OvxRpcDefaultTimeout, &OVXApiWrapper::AirgapStrictModeSettingGet, request).enabled();
}

} // namespace DedupEngine::Grpc
