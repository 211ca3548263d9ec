#include "zelmdedup-agent/grpc/version_api.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "grpc/initialised_channel.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/util.h"

namespace DedupAgent::Grpc {

namespace Version = DedupEngine::Grpc::Backup::Version;
namespace V1 = DedupEngine::Grpc::BackupService::V1;
using orvik::Grpc::callBackupServer;

class VersionApiWrapper {
public:
    explicit VersionApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _versionStub(V1::BackupVersion::NewStub(_channel))
    {}

#define PALISOR_VERSION_RPC(Rpc, Message)                                                                              \
    void Rpc(grpc::ClientContext* context, const Version::Message::Request& request,                                   \
             Version::Message::Response& response)                                                                     \
    {                                                                                                                  \
        orvik::Grpc::checkResponse(*context, _versionStub->Rpc(context, request, &response));                          \
    }
    PALISOR_VERSION_RPC(DeleteVersion, DeleteVersion)
    PALISOR_VERSION_RPC(ListVersion_V2, ListVersion)
    PALISOR_VERSION_RPC(ListWorkload_V2, ListWorkload)
    PALISOR_VERSION_RPC(DiscardVersion, DiscardVersion)
    PALISOR_VERSION_RPC(BatchDeleteVersion, BatchDeleteVersion)
#undef PALISOR_VERSION_RPC

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupVersion::Stub> _versionStub;
};

VersionApi::VersionApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<VersionApiWrapper>(createChannelAfterGrpcInit(_auth)))
{}

VersionApi::~VersionApi() = default;

void VersionApi::deleteVersion(const Version::DeleteVersion_Request& request) const
{
    Version::DeleteVersion::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &VersionApiWrapper::DeleteVersion, request,
                     response);
}

void VersionApi::batchDeleteVersion(const Version::BatchDeleteVersion_Request& request) const
{
    Version::BatchDeleteVersion::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &VersionApiWrapper::BatchDeleteVersion, request,
                     response);
}

void VersionApi::discardVersion(const Version::DiscardVersion_Request& request) const
{
    Version::DiscardVersion::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &VersionApiWrapper::DiscardVersion, request,
                     response);
}

VersionApi::ListVersion_Response VersionApi::listVersion(const Version::ListVersion_Request& request) const
{
    ListVersion_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &VersionApiWrapper::ListVersion_V2, request,
                     response);
    return response;
}

VersionApi::ListWorkload_Response VersionApi::listWorkload(const Version::ListWorkload_Request& request) const
{
    ListWorkload_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &VersionApiWrapper::ListWorkload_V2, request,
                     response);
    return response;
}

} // namespace DedupAgent::Grpc
