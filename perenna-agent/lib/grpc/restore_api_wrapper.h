/*
 * Gives the restore RPCs a uniform C++ shape: a context, a constant request and a response to
 * fill, with errors thrown instead of returned. That common signature lets a caller such as
 * callBackupServer take any of the methods as a member pointer and run it under a retry policy.
 * The methods are generated by one macro, and all stubs share the channel given to the
 * constructor.
 */
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <utility>

#include "orvik/grpc/util.h"
#include "restore_service.grpc.pb.h"

namespace DedupAgent::Grpc {

// The restore channel and one stub per restore service, with one forwarding method per RPC that
// throws the error the server's record names for a failed status. Members are released in reverse:
// the stubs, then the channel.
class RestoreApiWrapper {
public:
    // The parameter is moved into _channel first, so the stubs must be built from the member; the
    // parameter is null by then. This works because members are initialised in the order of their
    // declaration, not in the order of this list.
    explicit RestoreApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)),
          _streamStub(DedupEngine::Grpc::RestoreService::V1::RestoreStream::NewStub(_channel)),
          _portalStub(DedupEngine::Grpc::RestoreService::V1::RestorePortal::NewStub(_channel)),
          _instantRestoreStub(DedupEngine::Grpc::RestoreService::V1::RestoreInstantRestore::NewStub(_channel)),
          _jobQueueStub(DedupEngine::Grpc::RestoreService::V1::RestoreJobQueue::NewStub(_channel)),
          _managementStub(DedupEngine::Grpc::RestoreService::V1::RestoreManagement::NewStub(_channel))
    {}

// Rpc serves both as the stub's method name and as the message group inside Package, so the two
// must be spelled alike. The blocking call finishes before checkResponse runs, which lets the
// check read the server's metadata from the same context. A gRPC client context serves one call
// only, so a repeated attempt needs a new one.
#define PALISOR_RESTORE_RPC(stub, Package, Rpc)                                                                        \
    void Rpc(grpc::ClientContext* context, const DedupEngine::Grpc::Restore::Package::Rpc::Request& request,           \
             DedupEngine::Grpc::Restore::Package::Rpc::Response& response)                                             \
    {                                                                                                                  \
        orvik::Grpc::checkResponse(*context, stub->Rpc(context, request, &response));                                  \
    }
    // The first argument must be the stub whose service declares the RPC. For this line the macro
    // yields CreateStream, taking Stream::CreateStream::Request and Response and calling
    // _streamStub->CreateStream.
    PALISOR_RESTORE_RPC(_streamStub, Stream, CreateStream)
    PALISOR_RESTORE_RPC(_streamStub, Stream, CloseStream)
    PALISOR_RESTORE_RPC(_streamStub, Stream, OpenFile)
    PALISOR_RESTORE_RPC(_streamStub, Stream, GetDataSize)
    PALISOR_RESTORE_RPC(_streamStub, Stream, LocateBlock)
    PALISOR_RESTORE_RPC(_streamStub, Stream, ReadFile)
    PALISOR_RESTORE_RPC(_streamStub, Stream, CloseFile)
    PALISOR_RESTORE_RPC(_streamStub, Stream, ReadBucketData)
    PALISOR_RESTORE_RPC(_streamStub, Stream, GetDataKey)
    PALISOR_RESTORE_RPC(_streamStub, Stream, GetProgress)
    PALISOR_RESTORE_RPC(_streamStub, Stream, CreateRestoreVersionMetaTask)
    PALISOR_RESTORE_RPC(_streamStub, Stream, BatchCreateRestoreVersionMetaTask)
    PALISOR_RESTORE_RPC(_streamStub, Stream, GetRestoreVersionMetaProgress)
    PALISOR_RESTORE_RPC(_streamStub, Stream, BatchGetRestoreVersionMetaProgress)
    PALISOR_RESTORE_RPC(_streamStub, Stream, CheckLinkKey)
    PALISOR_RESTORE_RPC(_streamStub, Stream, KeepAlive)
    PALISOR_RESTORE_RPC(_streamStub, Stream, CheckStreamTokenValid)
    PALISOR_RESTORE_RPC(_streamStub, Stream, BatchGetVersionMetaPath)
    PALISOR_RESTORE_RPC(_portalStub, Portal, MountFuse)
    PALISOR_RESTORE_RPC(_portalStub, Portal, CreatePortal)
    PALISOR_RESTORE_RPC(_portalStub, Portal, DeletePortal)
    PALISOR_RESTORE_RPC(_instantRestoreStub, InstantRestore, PrepareInstantRestore)
    PALISOR_RESTORE_RPC(_instantRestoreStub, InstantRestore, GetPrepareInstantRestoreProgress)
    PALISOR_RESTORE_RPC(_instantRestoreStub, InstantRestore, StopPrepareInstantRestore)
    PALISOR_RESTORE_RPC(_jobQueueStub, JobQueue, StopAllJobs)
    PALISOR_RESTORE_RPC(_jobQueueStub, JobQueue, IsJobRunning)
    PALISOR_RESTORE_RPC(_managementStub, Management, StopRestoreProcess)
    PALISOR_RESTORE_RPC(_managementStub, Management, StopConnectionRestoreProcess)
    PALISOR_RESTORE_RPC(_managementStub, Management, StopAllRestoreProcess)
#undef PALISOR_RESTORE_RPC

private:
    // Must stay declared before the stubs, because their initialisers read it.
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<DedupEngine::Grpc::RestoreService::V1::RestoreStream::Stub> _streamStub;
    std::unique_ptr<DedupEngine::Grpc::RestoreService::V1::RestorePortal::Stub> _portalStub;
    std::unique_ptr<DedupEngine::Grpc::RestoreService::V1::RestoreInstantRestore::Stub> _instantRestoreStub;
    std::unique_ptr<DedupEngine::Grpc::RestoreService::V1::RestoreJobQueue::Stub> _jobQueueStub;
    std::unique_ptr<DedupEngine::Grpc::RestoreService::V1::RestoreManagement::Stub> _managementStub;
};

} // namespace DedupAgent::Grpc
