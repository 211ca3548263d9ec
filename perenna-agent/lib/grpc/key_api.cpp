#include "zelmdedup-agent/grpc/key_api.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "grpc/initialised_channel.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/util.h"

namespace DedupAgent::Grpc {

namespace Key = DedupEngine::Grpc::Backup::Key;
namespace V1 = DedupEngine::Grpc::BackupService::V1;

class BackupKeyApiWrapper {
public:
    explicit BackupKeyApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _keyStub(V1::BackupKey::NewStub(_channel))
    {}

    void GetPublicKey(grpc::ClientContext* context, const Key::GetPublicKey::Request& request,
                      Key::GetPublicKey::Response& response)
    {
        orvik::Grpc::checkResponse(*context, _keyStub->GetPublicKey(context, request, &response));
    }

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupKey::Stub> _keyStub;
};

BackupKeyApi::BackupKeyApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<BackupKeyApiWrapper>(createChannelAfterGrpcInit(_auth)))
{}

BackupKeyApi::~BackupKeyApi() = default;

BackupKeyApi::GetPublicKey_Response BackupKeyApi::getPublicKey()
{
    GetPublicKey_Response response;
    orvik::Grpc::callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupKeyApiWrapper::GetPublicKey,
                                  Key::GetPublicKey::Request(), response);
    return response;
}

} // namespace DedupAgent::Grpc
