#include "zelmdedup-agent/grpc/connection_api.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <utility>

#include "backup_connection.pb.h"
#include "backup_service.grpc.pb.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/util.h"

namespace DedupAgent::Grpc {

namespace Connection = DedupEngine::Grpc::Backup::Connection;
namespace V1 = DedupEngine::Grpc::BackupService::V1;
using orvik::Grpc::callBackupServer;

class ConnectionApiWrapper {
public:
    explicit ConnectionApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _connectionStub(V1::BackupConnection::NewStub(_channel))
    {}

#define PALISOR_CONNECTION_RPC(Rpc)                                                                                    \
    void Rpc(grpc::ClientContext* context, const Connection::Rpc::Request& request,                                    \
             Connection::Rpc::Response& response)                                                                      \
    {                                                                                                                  \
        orvik::Grpc::checkResponse(*context, _connectionStub->Rpc(context, request, &response));                       \
    }
    PALISOR_CONNECTION_RPC(Relink)
    PALISOR_CONNECTION_RPC(Delete)
    PALISOR_CONNECTION_RPC(Migrate)
    PALISOR_CONNECTION_RPC(CleanUp)
    PALISOR_CONNECTION_RPC(RemoveStorage)
#undef PALISOR_CONNECTION_RPC

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupConnection::Stub> _connectionStub;
};

ConnectionApi::ConnectionApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<ConnectionApiWrapper>(orvik::Grpc::createChannel(_auth)))
{}

ConnectionApi::~ConnectionApi() = default;

uint64_t ConnectionApi::relinkConnection(const std::string& connectionId) const
{
    Connection::Relink::Request request;
    request.set_connection_id(connectionId);
    Connection::Relink::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &ConnectionApiWrapper::Relink, request, response);
    return response.job_id();
}

uint64_t ConnectionApi::deleteConnection(const std::string& connectionId) const
{
    Connection::Delete::Request request;
    request.set_connection_id(connectionId);
    Connection::Delete::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &ConnectionApiWrapper::Delete, request, response);
    return response.job_id();
}

uint64_t ConnectionApi::migrateConnection(const std::string& connectionId) const
{
    Connection::Migrate::Request request;
    request.set_connection_id(connectionId);
    Connection::Migrate::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &ConnectionApiWrapper::Migrate, request, response);
    return response.job_id();
}

uint64_t ConnectionApi::cleanupConnection() const
{
    Connection::CleanUp::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &ConnectionApiWrapper::CleanUp,
                     Connection::CleanUp::Request(), response);
    return response.job_id();
}

void ConnectionApi::removeStorage(const std::string& storageId) const
{
    Connection::RemoveStorage::Request request;
    request.set_storage_id(storageId);
    Connection::RemoveStorage::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &ConnectionApiWrapper::RemoveStorage, request,
                     response);
}

} // namespace DedupAgent::Grpc
