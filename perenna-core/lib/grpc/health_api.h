#pragma once

#include <memory>

#include "orvik/grpc/grpc_api_client.h"

// Callers of greeting() include "health.pb.h".
namespace DedupEngine::Grpc::Backup::Health {
class Greeting_Response;
}

namespace DedupEngine::Grpc {

class HealthApiWrapper;

// Client of the backup server's health service: whether a destination answers and accepts our
// credentials, and which versions the server runs. Three retries of the retryable failures.
class HealthApi : public orvik::Grpc::GrpcApiClient {
public:
    explicit HealthApi(const orvik::AuthInfo& auth);
    ~HealthApi() override;

    void checkConnection();
    Backup::Health::Greeting_Response greeting();

private:
    std::unique_ptr<HealthApiWrapper> _apiWrapper;
};

} // namespace DedupEngine::Grpc
