// Client of the backup server's connection service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvik/grpc/grpc_api_client.h"

namespace DedupAgent::Grpc {

class ConnectionApiWrapper;

// Client of the backup server's connection service: work on a whole storage connection. The
// calls that start server work return the id of the server job that does it.
class ConnectionApi : public orvik::Grpc::GrpcApiClient {
public:
    // An empty policy means the destination's default policy.
    ConnectionApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~ConnectionApi() override;

    uint64_t relinkConnection(const std::string& connectionId) const;
    uint64_t deleteConnection(const std::string& connectionId) const;
    uint64_t migrateConnection(const std::string& connectionId) const;
    uint64_t cleanupConnection() const;
    void removeStorage(const std::string& storageId) const;

protected:
    std::unique_ptr<ConnectionApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
