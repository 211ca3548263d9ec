// Client of the backup server's key service.
#pragma once

#include <memory>

#include "key.pb.h"
#include "orvik/grpc/grpc_api_client.h"

namespace DedupAgent::Grpc {

class BackupKeyApiWrapper;

// Client of the backup server's key service.
class BackupKeyApi : public orvik::Grpc::GrpcApiClient {
public:
    using GetPublicKey_Response = DedupEngine::Grpc::Backup::Key::GetPublicKey_Response;

    // An empty policy means the destination's default policy.
    BackupKeyApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~BackupKeyApi() override;

    // The server's public key and its id, unchecked.
    GetPublicKey_Response getPublicKey();

protected:
    std::unique_ptr<BackupKeyApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
