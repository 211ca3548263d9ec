#include "zelmdedup-agent/grpc/proxy_api.h"

#include <grpcpp/channel.h>

#include <utility>

#include "grpc/rpc_forwarding.h"
#include "orvik/grpc/channel.h"
#include "proxy_service.grpc.pb.h"
#include "vyre_repo.pb.h"

namespace DedupAgent::Grpc {

namespace VyreRepo = DedupEngine::Grpc::ServiceProxy::VyreRepo;
namespace ProxyV1 = DedupEngine::Grpc::ProxyService::V1;

class ProxyApiWrapper {
public:
    explicit ProxyApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _repoStub(ProxyV1::ProxyRepo::NewStub(_channel))
    {}

    PALISOR_FORWARD_RPC(_repoStub, CreateVyreAccount, VyreRepo::CreateVyreAccount)
    PALISOR_FORWARD_RPC(_repoStub, CreateTarget, VyreRepo::CreateTarget)
    PALISOR_FORWARD_RPC(_repoStub, DeleteVyreAccount, VyreRepo::DeleteVyreAccount)

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<ProxyV1::ProxyRepo::Stub> _repoStub;
};

ProxyApi::ProxyApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(auth, std::move(retryPolicy)),
      _apiWrapper(std::make_unique<ProxyApiWrapper>(orvik::Grpc::createChannel(_auth)))
{}

ProxyApi::~ProxyApi() = default;

void ProxyApi::createVyreAccount() const
{
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &ProxyApiWrapper::CreateVyreAccount,
             VyreRepo::CreateVyreAccount::Request());
}

void ProxyApi::createTarget() const
{
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &ProxyApiWrapper::CreateTarget,
             VyreRepo::CreateTarget::Request());
}

void ProxyApi::deleteVyreAccount() const
{
    answerOf(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &ProxyApiWrapper::DeleteVyreAccount,
             VyreRepo::DeleteVyreAccount::Request());
}

} // namespace DedupAgent::Grpc
