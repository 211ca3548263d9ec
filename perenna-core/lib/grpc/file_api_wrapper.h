// The channel and stub of the backup server's file service, one forwarder per method.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "backup_service.grpc.pb.h"
#include "file.pb.h"

namespace DedupAgent::Grpc {

class FileApiWrapper {
public:
    using Service = DedupEngine::Grpc::BackupService::V1::BackupFile;

    explicit FileApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _file_stub(Service::NewStub(_channel))
    {}

    grpc::Status StatFile(grpc::ClientContext* context,
                          const DedupEngine::Grpc::Backup::File::StatFile::Request& request,
                          DedupEngine::Grpc::Backup::File::StatFile::Response* response)
    {
        return _file_stub->StatFile(context, request, response);
    }

    grpc::Status FindMissingFileMetaId(grpc::ClientContext* context,
                                       const DedupEngine::Grpc::Backup::File::FindMissingFileMetaId::Request& request,
                                       DedupEngine::Grpc::Backup::File::FindMissingFileMetaId::Response* response)
    {
        return _file_stub->FindMissingFileMetaId(context, request, response);
    }

    grpc::Status GetFragmentation(grpc::ClientContext* context,
                                  const DedupEngine::Grpc::Backup::File::GetFragmentation::Request& request,
                                  DedupEngine::Grpc::Backup::File::GetFragmentation::Response* response)
    {
        return _file_stub->GetFragmentation(context, request, response);
    }

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<Service::Stub> _file_stub;
};

} // namespace DedupAgent::Grpc
