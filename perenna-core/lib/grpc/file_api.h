#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "file_status.h"
#include "orvik/grpc/grpc_api_client.h"

// Callers of getFragmentation() include "file.pb.h".
namespace DedupEngine::Grpc::Backup::File {
class GetFragmentation_Response;
}

namespace DedupAgent::Grpc {

class FileApiWrapper;

// Client of the backup server's file service: a server-side repository file's state, size and
// fragmentation.
class FileApi : public orvik::Grpc::GrpcApiClient {
public:
    // An empty policy means the destination's default policy.
    FileApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy);
    ~FileApi() override;

    // An empty connection id is not sent.
    std::pair<orvik::FileStatus, uint64_t> getFileStatusAndSize(const std::string& filePath,
                                                                const std::optional<std::string>& connectionId);
    DedupEngine::Grpc::Backup::File::GetFragmentation_Response getFragmentation(const std::string& filePath);

private:
    std::unique_ptr<FileApiWrapper> _apiWrapper;
};

} // namespace DedupAgent::Grpc
