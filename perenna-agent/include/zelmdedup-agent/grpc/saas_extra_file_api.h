// Clients of the backup server's two saas extra-file services.
#pragma once

#include <memory>

#include "orvik/grpc/grpc_api_client.h"
#include "saas_extra_file.pb.h"

namespace DedupAgent::Grpc {

class SaasExtraFileApiWrapper;
class VaultSaasExtraFileApiWrapper;

// Client of one of the backup server's two saas extra-file services; they take the same requests
// and differ only in their method paths. Requests go out unchanged and answers come back whole.
template <typename Wrapper> class BasicSaasExtraFileApi : public orvik::Grpc::GrpcApiClient {
public:
    using Stat_Request = DedupEngine::Grpc::Backup::SaasExtraFile::Stat_Request;
    using Stat_Response = DedupEngine::Grpc::Backup::SaasExtraFile::Stat_Response;
    using ListFilesInDir_Request = DedupEngine::Grpc::Backup::SaasExtraFile::ListFilesInDir_Request;
    using ListFilesInDir_Response = DedupEngine::Grpc::Backup::SaasExtraFile::ListFilesInDir_Response;
    using Remove_Request = DedupEngine::Grpc::Backup::SaasExtraFile::Remove_Request;
    using SetImmutableTime_Request = DedupEngine::Grpc::Backup::SaasExtraFile::SetImmutableTime_Request;
    using SetImmutableTime_Response = DedupEngine::Grpc::Backup::SaasExtraFile::SetImmutableTime_Response;

    // An empty policy means the destination's default policy.
    BasicSaasExtraFileApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~BasicSaasExtraFileApi() override;

    Stat_Response stat(const Stat_Request& request) const;
    // One page; paging through last_key and next_key is the caller's.
    ListFilesInDir_Response listFilesInDir(const ListFilesInDir_Request& request) const;
    void remove(const Remove_Request& request) const;
    // The per-path results, unread.
    SetImmutableTime_Response setImmutableTime(const SetImmutableTime_Request& request) const;

protected:
    std::unique_ptr<Wrapper> _apiWrapper;
};

using SaasExtraFileApi = BasicSaasExtraFileApi<SaasExtraFileApiWrapper>;
using VaultSaasExtraFileApi = BasicSaasExtraFileApi<VaultSaasExtraFileApiWrapper>;

extern template class BasicSaasExtraFileApi<SaasExtraFileApiWrapper>;
extern template class BasicSaasExtraFileApi<VaultSaasExtraFileApiWrapper>;

} // namespace DedupAgent::Grpc
