// Client of the backup server's version service.
#pragma once

#include <memory>

#include "orvik/grpc/grpc_api_client.h"
#include "version.pb.h"

namespace DedupAgent::Grpc {

class VersionApiWrapper;

// Client of the backup server's version service: lists, deletes and discards backup versions.
class VersionApi : public orvik::Grpc::GrpcApiClient {
public:
    using ListVersion_Response = DedupEngine::Grpc::Backup::Version::ListVersion_Response;
    using ListWorkload_Response = DedupEngine::Grpc::Backup::Version::ListWorkload_Response;

    // An empty policy means the destination's default policy.
    VersionApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~VersionApi() override;

    void deleteVersion(const DedupEngine::Grpc::Backup::Version::DeleteVersion_Request& request) const;
    void batchDeleteVersion(const DedupEngine::Grpc::Backup::Version::BatchDeleteVersion_Request& request) const;
    void discardVersion(const DedupEngine::Grpc::Backup::Version::DiscardVersion_Request& request) const;
    // One page as the server answers it.
    ListVersion_Response listVersion(const DedupEngine::Grpc::Backup::Version::ListVersion_Request& request) const;
    ListWorkload_Response listWorkload(const DedupEngine::Grpc::Backup::Version::ListWorkload_Request& request) const;

protected:
    std::unique_ptr<VersionApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
