// Client of the backup server's WORM service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvik/grpc/grpc_api_client.h"
#include "worm.pb.h"

namespace DedupAgent::Grpc {

class WormApiWrapper;

// Client of the backup server's WORM service: both calls start a server job that sets immutable
// times and return its id without waiting for it.
class WormApi : public orvik::Grpc::GrpcApiClient {
public:
    using SetFilesImmutableTime_Request = DedupEngine::Grpc::Backup::Worm::SetFilesImmutableTime_Request;
    using VersionImmutableTime =
        DedupEngine::Grpc::Backup::Worm::SetSaasBackupVersionImmutableTime_VersionImmutableTime;

    // An empty policy means the destination's default policy.
    WormApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~WormApi() override;

    uint64_t setFilesImmutableTime(const SetFilesImmutableTime_Request& request) const;
    uint64_t setSaasBackupVersionImmutableTime(const std::string& streamUuid,
                                               const std::vector<VersionImmutableTime>& versionImmutableTimes) const;

protected:
    std::unique_ptr<WormApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
