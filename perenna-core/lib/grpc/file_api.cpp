#include "grpc/file_api.h"

#include "grpc/file_api_wrapper.h"
#include "orvik/grpc/util.h"

namespace DedupAgent::Grpc {

namespace File = DedupEngine::Grpc::Backup::File;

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
