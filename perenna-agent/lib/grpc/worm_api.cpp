#include "zelmdedup-agent/grpc/worm_api.h"

#include <grpcpp/channel.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "grpc/initialised_channel.h"
#include "grpc/rpc_forwarding.h"

namespace DedupAgent::Grpc {

namespace Worm = DedupEngine::Grpc::Backup::Worm;
namespace V1 = DedupEngine::Grpc::BackupService::V1;

class WormApiWrapper {
public:
    explicit WormApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _stub(V1::BackupWorm::NewStub(_channel))
    {}

    PALISOR_FORWARD_RPC(_stub, SetFilesImmutableTime, Worm::SetFilesImmutableTime)
    PALISOR_FORWARD_RPC(_stub, SetSaasBackupVersionImmutableTime, Worm::SetSaasBackupVersionImmutableTime)

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupWorm::Stub> _stub;
};

WormApi::WormApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<WormApiWrapper>(createChannelAfterGrpcInit(_auth)))
{}

WormApi::~WormApi() = default;

uint64_t WormApi::setFilesImmutableTime(const SetFilesImmutableTime_Request& request) const
{
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &WormApiWrapper::SetFilesImmutableTime, request)
        .job_id();
}

uint64_t
WormApi::setSaasBackupVersionImmutableTime(const std::string& streamUuid,
                                           const std::vector<VersionImmutableTime>& versionImmutableTimes) const
{
    Worm::SetSaasBackupVersionImmutableTime::Request request;
    request.set_stream_uuid(streamUuid);
    request.mutable_version_immutable_times()->Reserve(static_cast<int>(versionImmutableTimes.size()));
    request.mutable_version_immutable_times()->Assign(versionImmutableTimes.begin(), versionImmutableTimes.end());
    return answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &WormApiWrapper::SetSaasBackupVersionImmutableTime,
                    request)
        .job_id();
}

} // namespace DedupAgent::Grpc
