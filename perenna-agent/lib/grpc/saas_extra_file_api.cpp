#include "zelmdedup-agent/grpc/saas_extra_file_api.h"

#include <grpcpp/channel.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "grpc/rpc_forwarding.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/channel.h"

namespace DedupAgent::Grpc {

namespace ExtraFile = DedupEngine::Grpc::Backup::SaasExtraFile;
namespace V1 = DedupEngine::Grpc::BackupService::V1;
using orvik::Grpc::callBackupServer;

namespace {

template <typename Service> class ExtraFileWrapper {
public:
    // The class that holds the forwarding methods, for member pointers to them.
    using Forwarding = ExtraFileWrapper;

    explicit ExtraFileWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _fileStub(Service::NewStub(_channel))
    {}

    PALISOR_FORWARD_RPC(_fileStub, Stat, ExtraFile::Stat)
    PALISOR_FORWARD_RPC(_fileStub, ListFilesInDir, ExtraFile::ListFilesInDir)
    PALISOR_FORWARD_RPC(_fileStub, Remove, ExtraFile::Remove)
    PALISOR_FORWARD_RPC(_fileStub, SetImmutableTime, ExtraFile::SetImmutableTime)

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<typename Service::Stub> _fileStub;
};

// The wrapper seen as the class that declares its forwarding methods, so that member pointers to
// them match it.
template <typename Wrapper> typename Wrapper::Forwarding& forwardingOf(Wrapper& wrapper)
{
    return wrapper;
}

} // namespace

class SaasExtraFileApiWrapper : public ExtraFileWrapper<V1::BackupSaasExtraFile> {
    using ExtraFileWrapper::ExtraFileWrapper;
};

class VaultSaasExtraFileApiWrapper : public ExtraFileWrapper<V1::BackupVaultSaasExtraFile> {
    using ExtraFileWrapper::ExtraFileWrapper;
};

// Unlike the saas client, these leave the library's initialisation to the channel's first user.
template <typename Wrapper>
BasicSaasExtraFileApi<Wrapper>::BasicSaasExtraFileApi(const orvik::AuthInfo& auth,
                                                      std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<Wrapper>(orvik::Grpc::createChannel(_auth)))
{}

template <typename Wrapper> BasicSaasExtraFileApi<Wrapper>::~BasicSaasExtraFileApi() = default;

template <typename Wrapper>
typename BasicSaasExtraFileApi<Wrapper>::Stat_Response
BasicSaasExtraFileApi<Wrapper>::stat(const Stat_Request& request) const
{
    Stat_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, forwardingOf(*_apiWrapper), &Wrapper::Forwarding::Stat, request,
                     response);
    return response;
}

template <typename Wrapper>
typename BasicSaasExtraFileApi<Wrapper>::ListFilesInDir_Response
BasicSaasExtraFileApi<Wrapper>::listFilesInDir(const ListFilesInDir_Request& request) const
{
    ListFilesInDir_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, forwardingOf(*_apiWrapper), &Wrapper::Forwarding::ListFilesInDir,
                     request, response);
    return response;
}

template <typename Wrapper> void BasicSaasExtraFileApi<Wrapper>::remove(const Remove_Request& request) const
{
    ExtraFile::Remove::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, forwardingOf(*_apiWrapper), &Wrapper::Forwarding::Remove,
                     request, response);
}

template <typename Wrapper>
typename BasicSaasExtraFileApi<Wrapper>::SetImmutableTime_Response
BasicSaasExtraFileApi<Wrapper>::setImmutableTime(const SetImmutableTime_Request& request) const
{
    SetImmutableTime_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, forwardingOf(*_apiWrapper),
                     &Wrapper::Forwarding::SetImmutableTime, request, response);
    return response;
}

template class BasicSaasExtraFileApi<SaasExtraFileApiWrapper>;
template class BasicSaasExtraFileApi<VaultSaasExtraFileApiWrapper>;

} // namespace DedupAgent::Grpc
