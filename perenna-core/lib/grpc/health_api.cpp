#include "grpc/health_api.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "backup_service.grpc.pb.h"
#include "health.pb.h"
#include "orvik/grpc/util.h"
#include "orvik/utility"

namespace DedupEngine::Grpc {

namespace Health = Backup::Health;

class HealthApiWrapper {
public:
    explicit HealthApiWrapper(const std::shared_ptr<grpc::Channel>& channel)
        : _healthStub(BackupService::V1::BackupHealth::NewStub(channel))
    {}

    grpc::Status CheckConnection(grpc::ClientContext* context, const Health::CheckConnection::Request& request,
                                 Health::CheckConnection::Response* response)
    {
        return _healthStub->CheckConnection(context, request, response);
    }

    grpc::Status Greeting(grpc::ClientContext* context, const Health::Greeting::Request& request,
                          Health::Greeting::Response* response)
    {
        return _healthStub->Greeting(context, request, response);
    }

private:
    std::unique_ptr<BackupService::V1::BackupHealth::Stub> _healthStub;
};

namespace {

constexpr uint64_t HealthMaxRetry = 3;

} // namespace

HealthApi::HealthApi(const orvik::AuthInfo& auth)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth),
                    orvik::RetryPolicy::GetGrpcFixedTimesRetryPolicy(HealthMaxRetry, orvik::exponential_retry_seconds,
                                                                     std::nullopt)),
      _apiWrapper(std::make_unique<HealthApiWrapper>(orvik::Grpc::createChannel(_auth)))
{}

HealthApi::~HealthApi() = default;

void HealthApi::checkConnection()
{
    const Health::CheckConnection::Request request;
    Health::CheckConnection::Response response;
    orvik::Grpc::grpcServiceRetryDecorator(
        _auth,
        [this, request, &response](int, grpc::ClientContext* context) {
            orvik::Grpc::checkResponse(*context, _apiWrapper->CheckConnection(context, request, &response));
        },
        _retryPolicy, _baseHeader);
}

Health::Greeting::Response HealthApi::greeting()
{
    const Health::Greeting::Request request;
    Health::Greeting::Response response;
    orvik::Grpc::grpcServiceRetryDecorator(
        _auth,
        [this, request, &response](int, grpc::ClientContext* context) {
            orvik::Grpc::checkResponse(*context, _apiWrapper->Greeting(context, request, &response));
        },
        _retryPolicy, _baseHeader);
    return response;
}

} // namespace DedupEngine::Grpc
