#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <utility>

#include "backup_service.grpc.pb.h"
#include "orvik/grpc/util.h"

namespace DedupAgent::Grpc {

// The channel and the stubs of the stream and task services, with one forwarding method per RPC
// that throws the error the server's record names for a failed status.
class BackupApiWrapper {
public:
    explicit BackupApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)),
          _streamStub(DedupEngine::Grpc::BackupService::V1::BackupStream::NewStub(_channel)),
          _taskStub(DedupEngine::Grpc::BackupService::V1::BackupTask::NewStub(_channel))
    {}

#define PALISOR_BACKUP_RPC(stub, Package, Rpc)                                                                         \
    void Rpc(grpc::ClientContext* context, const DedupEngine::Grpc::Backup::Package::Rpc::Request& request,            \
             DedupEngine::Grpc::Backup::Package::Rpc::Response& response)                                              \
    {                                                                                                                  \
        orvik::Grpc::checkResponse(*context, stub->Rpc(context, request, &response));                                  \
    }
    PALISOR_BACKUP_RPC(_streamStub, Stream, CreateStream)
    PALISOR_BACKUP_RPC(_streamStub, Stream, OpenFile)
    PALISOR_BACKUP_RPC(_streamStub, Stream, ReferenceBlock)
    PALISOR_BACKUP_RPC(_streamStub, Stream, ReadReferenceCompositions)
    PALISOR_BACKUP_RPC(_streamStub, Stream, Clone)
    PALISOR_BACKUP_RPC(_streamStub, Stream, WriteFile)
    PALISOR_BACKUP_RPC(_streamStub, Stream, DedupQuery)
    PALISOR_BACKUP_RPC(_streamStub, Stream, CloseFile)
    PALISOR_BACKUP_RPC(_streamStub, Stream, Checkpoint)
    PALISOR_BACKUP_RPC(_streamStub, Stream, UploadFileOffset)
    PALISOR_BACKUP_RPC(_streamStub, Stream, QueryBucketExtentSet)
    PALISOR_BACKUP_RPC(_streamStub, Stream, HandleDuplicatedCopy)
    PALISOR_BACKUP_RPC(_streamStub, Stream, KeepAlive)
    PALISOR_BACKUP_RPC(_streamStub, Stream, GetSuspendInfo)
    PALISOR_BACKUP_RPC(_streamStub, Stream, CloseStream)
    PALISOR_BACKUP_RPC(_streamStub, Stream, UploadFingerprint)
    PALISOR_BACKUP_RPC(_taskStub, Task, CreateTask)
    PALISOR_BACKUP_RPC(_taskStub, Task, ResumeTask)
    PALISOR_BACKUP_RPC(_taskStub, Task, ConnectServer)
    PALISOR_BACKUP_RPC(_taskStub, Task, GetCapabilities)
    PALISOR_BACKUP_RPC(_taskStub, Task, GetToken)
    PALISOR_BACKUP_RPC(_taskStub, Task, GetJobIdFromToken)
    PALISOR_BACKUP_RPC(_taskStub, Task, StatFile)
    PALISOR_BACKUP_RPC(_taskStub, Task, StatRefFile)
    PALISOR_BACKUP_RPC(_taskStub, Task, DiscardFile)
    PALISOR_BACKUP_RPC(_taskStub, Task, DeleteFile)
    PALISOR_BACKUP_RPC(_taskStub, Task, GetLatestCompletedPathInChain)
    PALISOR_BACKUP_RPC(_taskStub, Task, BatchGetLatestCompletedPathInChain)
    PALISOR_BACKUP_RPC(_taskStub, Task, BatchGetFileMapStatuses)
    PALISOR_BACKUP_RPC(_taskStub, Task, BatchGetFileMetaStatuses)
    PALISOR_BACKUP_RPC(_taskStub, Task, GetAgentCachingFiles)
    PALISOR_BACKUP_RPC(_taskStub, Task, GetAgentAction)
    PALISOR_BACKUP_RPC(_taskStub, Task, NotifyAgentActionDone)
    PALISOR_BACKUP_RPC(_taskStub, Task, BatchGetTaskStatuses)
#undef PALISOR_BACKUP_RPC

    // KeepAlive's stub call for the single-attempt path.
    grpc::Status keepAliveOnce(grpc::ClientContext* context,
                               const DedupEngine::Grpc::Backup::Stream::KeepAlive::Request& request,
                               DedupEngine::Grpc::Backup::Stream::KeepAlive::Response& response)
    {
        return _streamStub->KeepAlive(context, request, &response);
    }

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<DedupEngine::Grpc::BackupService::V1::BackupStream::Stub> _streamStub;
    std::unique_ptr<DedupEngine::Grpc::BackupService::V1::BackupTask::Stub> _taskStub;
};

} // namespace DedupAgent::Grpc
