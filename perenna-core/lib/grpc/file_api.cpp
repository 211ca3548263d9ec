#include "grpc/file_api.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "backup_service.grpc.pb.h"
#include "file.pb.h"
#include "orvik/grpc/util.h"

namespace DedupAgent::Grpc {

namespace File = DedupEngine::Grpc::Backup::File;
namespace V1 = DedupEngine::Grpc::BackupService::V1;

class FileApiWrapper {
public:
    explicit FileApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _file_stub(V1::BackupFile::NewStub(_channel))
    {}

    grpc::Status StatFile(grpc::ClientContext* context, const File::StatFile::Request& request,
                          File::StatFile::Response* response)
    {
        return _file_stub->StatFile(context, request, response);
    }

    grpc::Status GetFragmentation(grpc::ClientContext* context, const File::GetFragmentation::Request& request,
                                  File::GetFragmentation::Response* response)
    {
        return _file_stub->GetFragmentation(context, request, response);
    }

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupFile::Stub> _file_stub;
};

FileApi::FileApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<FileApiWrapper>(orvik::Grpc::createChannel(_auth)))
{}

FileApi::~FileApi() = default;

std::pair<orvik::FileStatus, uint64_t> FileApi::getFileStatusAndSize(const std::string& filePath,
                                                                     const std::optional<std::string>& connectionId)
{
    File::StatFile::Request request;
    request.set_file_path(filePath);
    if (connectionId && !connectionId->empty()) {
        request.set_connection_id(*connectionId);
    }
    File::StatFile::Response response;
    orvik::Grpc::grpcServiceRetryDecorator(
        _auth,
        [this, request, &response](int, grpc::ClientContext* context) {
            orvik::Grpc::checkResponse(*context, _apiWrapper->StatFile(context, request, &response));
        },
        _retryPolicy, _baseHeader);
    return {static_cast<orvik::FileStatus>(static_cast<uint8_t>(response.status())), response.file_size()};
}

File::GetFragmentation::Response FileApi::getFragmentation(const std::string& filePath)
{
    File::GetFragmentation::Request request;
    request.set_file_path(filePath);
    File::GetFragmentation::Response response;
    orvik::Grpc::grpcServiceRetryDecorator(
        _auth,
        [this, request, &response](int, grpc::ClientContext* context) {
            orvik::Grpc::checkResponse(*context, _apiWrapper->GetFragmentation(context, request, &response));
        },
        _retryPolicy, _baseHeader);
    return response;
}

} // namespace DedupAgent::Grpc
