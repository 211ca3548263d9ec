// Client of the service proxy's repository service.
#pragma once

#include <memory>

#include "orvik/grpc/grpc_api_client.h"

namespace DedupAgent::Grpc {

class ProxyApiWrapper;

// Client of the service proxy's repository service. It dials the address of the credentials it
// is given, unprepared; its requests carry nothing, the credentials and target travel as metadata.
class ProxyApi : public orvik::Grpc::GrpcApiClient {
public:
    // An empty policy means the destination's default policy.
    ProxyApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~ProxyApi() override;

    void createVyreAccount() const;
    void createTarget() const;
    void deleteVyreAccount() const;

protected:
    std::unique_ptr<ProxyApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
