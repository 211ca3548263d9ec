#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "orvik/grpc/header.h"
#include "orvik/grpc/ovx_api.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/grpc/status.h"
#include "ovx_service.grpc.pb.h"

namespace DedupEngine::Grpc {

// The stubs of the management services on one channel, each RPC forwarded as it is.
class OVXApiWrapper {
public:
    explicit OVXApiWrapper(const std::shared_ptr<grpc::Channel>& channel)
        : _connectionStub(api::StorageConnectionService::NewStub(channel)),
          _storageStub(api::ExternalStorageService::NewStub(channel)),
          _versionStub(api::VersionService::NewStub(channel)), _workloadStub(api::Workload::NewStub(channel)),
          _activityStub(api::Activity::NewStub(channel)), _infraStub(api::Infra::NewStub(channel))
    {}

#define PALISOR_OVX_RPC(stub, Rpc, Request, Response)                                                                  \
    grpc::Status Rpc(grpc::ClientContext* context, const Request& request, Response* response)                         \
    {                                                                                                                  \
        return stub->Rpc(context, request, response);                                                                  \
    }
    PALISOR_OVX_RPC(_connectionStub, GetCred, api::GetCredRequest, api::GetCredResponse)
    PALISOR_OVX_RPC(_connectionStub, MarkDeleteConnection, api::MarkDeleteConnectionRequest,
                    api::MarkDeleteConnectionResponse)
    PALISOR_OVX_RPC(_connectionStub, UpdateUsedSpace, api::UpdateUsedSpaceRequest, api::UpdateUsedSpaceResponse)
    PALISOR_OVX_RPC(_connectionStub, ChangeServiceStatus, api::ChangeServiceStatusRequest,
                    api::ChangeServiceStatusResponse)
    PALISOR_OVX_RPC(_connectionStub, ListLocalAvailableConnections, api::ListLocalAvailableConnectionsRequest,
                    api::ListLocalAvailableConnectionsResponse)
    PALISOR_OVX_RPC(_connectionStub, RecoveryConnection, api::RecoveryConnectionRequest,
                    api::RecoveryConnectionResponse)
    PALISOR_OVX_RPC(_connectionStub, GetRecoveryConnectionStatus, api::GetRecoveryConnectionStatusRequest,
                    api::GetRecoveryConnectionStatusResponse)
    PALISOR_OVX_RPC(_connectionStub, ReportCompactResult, api::ReportCompactResultRequest, google::protobuf::Empty)
    PALISOR_OVX_RPC(_storageStub, GetBasicExternalStorage, api::GetBasicExternalStorageRequest,
                    api::GetBasicExternalStorageResponse)
    PALISOR_OVX_RPC(_versionStub, BackupVersionFinish, api::BackupVersionFinishRequest, google::protobuf::Empty)
    PALISOR_OVX_RPC(_versionStub, CopyVersionFinish, api::CopyVersionFinishRequest, google::protobuf::Empty)
    PALISOR_OVX_RPC(_versionStub, BatchCopyVersionFinish, api::BatchCopyVersionFinishRequest,
                    api::BatchCopyVersionFinishResponse)
    PALISOR_OVX_RPC(_versionStub, RollbackCopyVersion, api::RollbackCopyVersionRequest,
                    api::RollbackCopyVersionResponse)
    PALISOR_OVX_RPC(_versionStub, DestinationCopyVersionFinish, api::DestinationCopyVersionFinishRequest,
                    google::protobuf::Empty)
    PALISOR_OVX_RPC(_versionStub, BatchDestinationCopyVersionFinish, api::BatchDestinationCopyVersionFinishRequest,
                    api::BatchCopyVersionFinishResponse)
    PALISOR_OVX_RPC(_versionStub, UpdateSnapshotUsage, api::UpdateSnapshotUsageRequest, google::protobuf::Empty)
    PALISOR_OVX_RPC(_versionStub, BatchUpdateSnapshotUsage, api::BatchUpdateSnapshotUsageRequest,
                    google::protobuf::Empty)
    PALISOR_OVX_RPC(_versionStub, BatchUpdateCopySnapshotUsage, api::BatchUpdateCopySnapshotUsageRequest,
                    google::protobuf::Empty)
    PALISOR_OVX_RPC(_workloadStub, GetCurrentWorkloadUids, api::GetCurrentWorkloadUidsRequest,
                    api::GetCurrentWorkloadUidsResponse)
    PALISOR_OVX_RPC(_workloadStub, GetOriginalWorkloadUids, api::GetOriginalWorkloadUidsRequest,
                    api::GetOriginalWorkloadUidsResponse)
    PALISOR_OVX_RPC(_activityStub, CreateCopyTieringActivity, api::CreateCopyTieringActivityRequest,
                    google::protobuf::Empty)
    PALISOR_OVX_RPC(_infraStub, AirgapAddStrictPolicy, api::AirgapAddStrictPolicyRequest, google::protobuf::Empty)
    PALISOR_OVX_RPC(_infraStub, AirgapStrictModeSettingGet, api::AirgapStrictModeSettingGetRequest,
                    api::AirgapStrictModeSettingGetResponse)
#undef PALISOR_OVX_RPC

private:
    std::unique_ptr<api::StorageConnectionService::Stub> _connectionStub;
    std::unique_ptr<api::ExternalStorageService::Stub> _storageStub;
    std::unique_ptr<api::VersionService::Stub> _versionStub;
    std::unique_ptr<api::Workload::Stub> _workloadStub;
    std::unique_ptr<api::Activity::Stub> _activityStub;
    std::unique_ptr<api::Infra::Stub> _infraStub;
};

// Exactly one entry, "x-real-ip" = "127.0.0.1"; nothing of any destination's credentials.
orvik::Grpc::Header get_ovx_internal_header(int timeout);

// A failed TLS handshake with the management address says so, naming the address and the setting
// that allows plaintext; any other status is returned as it is.
grpc::Status explainTlsFailure(const grpc::Status& status);

template <typename Request, typename Response>
Response OVXApi::_call(int timeout, grpc::Status (OVXApiWrapper::*rpc)(grpc::ClientContext*, const Request&, Response*),
                       const Request& request)
{
    Response response;
    OVXApiWrapper& wrapper = *_apiWrapper;
    orvik::Grpc::ovxServiceRetryDecorator(
        get_ovx_internal_header(timeout),
        [&wrapper, rpc, request, &response](int, grpc::ClientContext* context) {
            orvik::Grpc::checkResponse(*context, explainTlsFailure((wrapper.*rpc)(context, request, &response)));
        },
        _retryPolicy);
    return response;
}

} // namespace DedupEngine::Grpc
