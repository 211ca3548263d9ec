/*
 * Sends the SaaS backup calls to the backup server and turns the answers into values for the
 * agent. A method fills a protobuf request, or takes one ready-made, and passes it with a
 * SaasApiWrapper member pointer to callBackupServer, which runs it with the client's
 * authentication data, header and retry policy. The wrapper method makes the blocking stub call
 * and throws for a status other than OK, so code after the call sees only successful answers.
 * Optional arguments become fields that are set or left unset, and an absent answer becomes
 * nullopt rather than an error.
 */
#include "zelmdedup-agent/grpc/saas_api.h"

#include <grpcpp/channel.h>

#include <utility>

#include "backup_service.grpc.pb.h"
#include "grpc/initialised_channel.h"
#include "grpc/rpc_forwarding.h"
#include "orvik/grpc/backup_call.h"

namespace DedupAgent::Grpc {

namespace Saas = DedupEngine::Grpc::Backup::Saas;
namespace V1 = DedupEngine::Grpc::BackupService::V1;
using orvik::Grpc::callBackupServer;

// Owns the channel and the one stub that the SaaS calls share. It is defined in this source file,
// so code elsewhere can't use its members or destroy it through a unique_ptr.
class SaasApiWrapper {
public:
    // The stub is created from the member because the parameter has already been moved from.
    // _channel must therefore remain declared ahead of _stub.
    explicit SaasApiWrapper(std::shared_ptr<grpc::Channel> channel)
        : _channel(std::move(channel)), _stub(V1::BackupSaas::NewStub(_channel))
    {}

    // The second argument names the stub's method and the third its message group. They usually
    // match, but DeleteSnapshot_V2 uses the messages of DeleteSnapshot, which is why the macro
    // takes them separately.
    PALISOR_FORWARD_RPC(_stub, CreateStream, Saas::CreateStream)
    PALISOR_FORWARD_RPC(_stub, CreateStreamForRebuild, Saas::CreateStreamForRebuild)
    PALISOR_FORWARD_RPC(_stub, DeleteStream, Saas::DeleteStream)
    PALISOR_FORWARD_RPC(_stub, GetLatestCompletedVersion, Saas::GetLatestCompletedVersion)
    PALISOR_FORWARD_RPC(_stub, GetLatestSnapshotVersion, Saas::GetLatestSnapshotVersion)
    PALISOR_FORWARD_RPC(_stub, GetLatestRestorableFile, Saas::GetLatestRestorableFile)
    PALISOR_FORWARD_RPC(_stub, DeleteSnapshot, Saas::DeleteSnapshot)
    PALISOR_FORWARD_RPC(_stub, DeleteSnapshot_V2, Saas::DeleteSnapshot)
    PALISOR_FORWARD_RPC(_stub, BatchSetWorkingVersion, Saas::BatchSetWorkingVersion)
    PALISOR_FORWARD_RPC(_stub, BatchCommitWorkingVersion, Saas::BatchCommitWorkingVersion)
    PALISOR_FORWARD_RPC(_stub, TriggerSaasCompact, Saas::TriggerSaasCompact)
    PALISOR_FORWARD_RPC(_stub, BatchGetSnapshotVersions, Saas::BatchGetSnapshotVersions)
    PALISOR_FORWARD_RPC(_stub, BatchGetCopyTargetVersions, Saas::BatchGetCopyTargetVersions)
    PALISOR_FORWARD_RPC(_stub, CleanupSaasFile, Saas::CleanupSaasFile)
    PALISOR_FORWARD_RPC(_stub, GetWorkloadUidBySnapshotUuid, Saas::GetWorkloadUidBySnapshotUuid)
    PALISOR_FORWARD_RPC(_stub, ListSegments, Saas::ListSegments)
    PALISOR_FORWARD_RPC(_stub, DiscardUncommittedImages, Saas::DiscardUncommittedImages)
    PALISOR_FORWARD_RPC(_stub, GetCompositionHoleRanges, Saas::GetCompositionHoleRanges)

private:
    std::shared_ptr<grpc::Channel> _channel;
    std::unique_ptr<V1::BackupSaas::Stub> _stub;
};

// The base class is initialised first and receives the prepared form of the authentication data.
// The channel is then created from the stored _auth, not from the auth parameter, so channel and
// calls work with the same data.
SaasApi::SaasApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<SaasApiWrapper>(createChannelAfterGrpcInit(_auth)))
{}

// Defaulted here, where SaasApiWrapper is a complete type, because destroying the unique_ptr that
// holds it needs the full definition. Moving this into a place with only a forward declaration
// would not compile.
SaasApi::~SaasApi() = default;

// Returns nothing: success is a normal return, and a failed status arrives as an exception.
void SaasApi::createStream(const std::string& streamUuid, const std::string& targetType,
                           const std::optional<uint64_t>& connectionConfigId) const
{
    Saas::CreateStream::Request request;
    request.set_stream_uuid(streamUuid);
    request.set_target_type(targetType);
    // The test is for presence, not for value. A config id of 0 is handed to the setter, while
    // nullopt leaves the field untouched.
    if (connectionConfigId) {
        request.set_connection_config_id(*connectionConfigId);
    }
    Saas::CreateStream::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::CreateStream, request, response);
}

// The returned type is used directly as the RPC's response, so the caller receives the complete
// message. Without a connection context, neither the connection id nor the version type is set.
SaasApi::CreateStreamForRebuildResp
SaasApi::createStreamForRebuild(const std::string& streamUuid,
                                const std::optional<orvik::ConnectionContext>& connectionContext) const
{
    Saas::CreateStreamForRebuild::Request request;
    request.set_stream_uuid(streamUuid);
    setConnectionContext(request, connectionContext);
    CreateStreamForRebuildResp response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::CreateStreamForRebuild, request,
                     response);
    return response;
}

// Takes the same optional config id as createStream and treats it the same way. The stream is
// named by its uuid alone, with no target type.
void SaasApi::deleteStream(const std::string& streamUuid, const std::optional<uint64_t>& connectionConfigId) const
{
    Saas::DeleteStream::Request request;
    request.set_stream_uuid(streamUuid);
    if (connectionConfigId) {
        request.set_connection_config_id(*connectionConfigId);
    }
    Saas::DeleteStream::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::DeleteStream, request, response);
}

// nullopt means that the server answered successfully but named no completed version. A call that
// fails throws instead, so callers must not treat the two alike.
std::optional<SaasStreamVersionInfo>
SaasApi::getLatestCompletedVersion(const std::string& streamUuid,
                                   const std::optional<orvik::ConnectionContext>& connectionContext) const
{
    Saas::GetLatestCompletedVersion::Request request;
    request.set_stream_uuid(streamUuid);
    setConnectionContext(request, connectionContext);
    Saas::GetLatestCompletedVersion::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::GetLatestCompletedVersion,
                     request, response);
    // This check has to come before version() is read. For an unset message field protobuf returns
    // a default instance, so an absent version would otherwise be parsed as an empty path with
    // version 0 and end offset 0.
    if (!response.has_version()) {
        return std::nullopt;
    }
    const auto& version = response.version();
    // The values are matched to the struct's members by position: parsed path, stream version, end
    // offset. Reordering the members of SaasStreamVersionInfo requires the same change here.
    return SaasStreamVersionInfo{DedupEngine::parseSaasObjectFilePath(version.dedup_file_path()),
                                 version.stream_version(), version.end_offset()};
}

// Looks up a version by stream and snapshot together, and returns only its id.
std::optional<uint64_t>
SaasApi::getLatestSnapshotVersion(const std::string& streamUuid, const std::string& snapshotUuid,
                                  const std::optional<orvik::ConnectionContext>& connectionContext) const
{
    Saas::GetLatestSnapshotVersion::Request request;
    request.set_stream_uuid(streamUuid);
    request.set_snapshot_uuid(snapshotUuid);
    setConnectionContext(request, connectionContext);
    Saas::GetLatestSnapshotVersion::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::GetLatestSnapshotVersion, request,
                     response);
    // Presence decides, so a version id of 0 that the server did set is returned as 0 and not as
    // nullopt. The explicit optional type is needed because the conditional operator finds no
    // common type for a plain integer and nullopt.
    return response.has_version_id() ? std::optional<uint64_t>(response.version_id()) : std::nullopt;
}

// Returns the path unparsed, unlike getLatestCompletedVersion, which runs the same kind of field
// through parseSaasObjectFilePath.
std::optional<orvik::Path>
SaasApi::getLatestRestorableFile(const std::string& streamUuid,
                                 const std::optional<orvik::ConnectionContext>& connectionContext) const
{
    Saas::GetLatestRestorableFile::Request request;
    request.set_stream_uuid(streamUuid);
    setConnectionContext(request, connectionContext);
    Saas::GetLatestRestorableFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::GetLatestRestorableFile, request,
                     response);
    // An unset file would read as a default message with an empty path, so absence is reported as
    // nullopt before the path is built.
    if (!response.has_file()) {
        return std::nullopt;
    }
    return orvik::Path(response.file().dedup_file_path());
}

// The snapshots message is copied into the request, so the caller's object stays unchanged and can
// be used again.
void SaasApi::deleteSnapshot(const SaasSnapshots& snapshots)
{
    Saas::DeleteSnapshot::Request request;
    *request.mutable_snapshots() = snapshots;
    Saas::DeleteSnapshot::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::DeleteSnapshot, request,
                     response);
}

// Builds the same request as deleteSnapshot and differs only in the RPC it names. A change to how
// that request is filled usually belongs in both methods.
void SaasApi::deleteSnapshot_V2(const SaasSnapshots& snapshots)
{
    Saas::DeleteSnapshot::Request request;
    *request.mutable_snapshots() = snapshots;
    Saas::DeleteSnapshot::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::DeleteSnapshot_V2, request,
                     response);
}

// All working versions in the list go out under one connection id and, if given, one config id. An
// empty list still results in a call, with no entries.
void SaasApi::batchSetWorkingVersion(const std::string& connectionId,
                                     const std::vector<SaasWorkingVersion>& workingVersions,
                                     const std::optional<uint64_t>& connectionConfigId)
{
    Saas::BatchSetWorkingVersion::Request request;
    request.set_connection_id(connectionId);
    // Makes room for all entries at once so that the loop doesn't regrow the field. Reserve takes
    // an int, hence the cast from size_t.
    request.mutable_working_versions()->Reserve(static_cast<int>(workingVersions.size()));
    for (const SaasWorkingVersion& workingVersion : workingVersions) {
        // The new entry belongs to the request. For the input {"s1", 7}, {"s2", 9} the request
        // holds two entries in that order, and a stream listed twice is sent twice.
        auto* entry = request.add_working_versions();
        entry->set_stream_uuid(workingVersion.streamUuid);
        entry->set_stream_version(workingVersion.streamVersion);
    }
    if (connectionConfigId) {
        request.set_connection_config_id(*connectionConfigId);
    }
    Saas::BatchSetWorkingVersion::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::BatchSetWorkingVersion, request,
                     response);
}

// Names the streams only, without version numbers, in contrast to batchSetWorkingVersion, which
// pairs each stream with a version.
void SaasApi::batchCommitWorkingVersion(const std::string& connectionId, const std::vector<std::string>& streamUuids,
                                        const std::optional<uint64_t>& connectionConfigId)
{
    Saas::BatchCommitWorkingVersion::Request request;
    request.set_connection_id(connectionId);
    // Assign replaces the field's contents with the range. On this new request that equals
    // appending, and order and duplicates are kept.
    request.mutable_stream_uuids()->Assign(streamUuids.begin(), streamUuids.end());
    if (connectionConfigId) {
        request.set_connection_config_id(*connectionConfigId);
    }
    Saas::BatchCommitWorkingVersion::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::BatchCommitWorkingVersion,
                     request, response);
}

// The two connection ids are independent and either may be missing. They have the same type and
// stand side by side, so swapped arguments compile and would send each id in the other's field.
void SaasApi::triggerCompact(const std::string& streamUuid, const std::optional<std::string>& connectionId,
                             const std::optional<std::string>& sourceConnectionId) const
{
    Saas::TriggerSaasCompact::Request request;
    request.set_stream_uuid(streamUuid);
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    if (sourceConnectionId) {
        request.set_source_connection_id(*sourceConnectionId);
    }
    Saas::TriggerSaasCompact::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::TriggerSaasCompact, request,
                     response);
}

// The caller supplies the finished protobuf request, which is passed on without checks or
// additions. Any connection data it needs must already be set in it.
SaasApi::BatchGetSnapshotVersionsResp SaasApi::batchGetSnapshotVersions(const BatchGetSnapshotVersionsReq& request)
{
    BatchGetSnapshotVersionsResp response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::BatchGetSnapshotVersions, request,
                     response);
    return response;
}

// Works like batchGetSnapshotVersions with its own message types: request and answer pass through
// untouched, so reading absent fields correctly is up to the caller.
SaasApi::BatchGetCopyTargetVersionsResp
SaasApi::batchGetCopyTargetVersions(const BatchGetCopyTargetVersionsReq& request)
{
    BatchGetCopyTargetVersionsResp response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::BatchGetCopyTargetVersions,
                     request, response);
    return response;
}

void SaasApi::cleanupSaasFile(const std::string& streamUuid,
                              const std::optional<uint64_t>& latestCompletedStreamVersion,
                              const std::optional<orvik::ConnectionContext>& connectionContext) const
{
    Saas::CleanupSaasFile::Request request;
    request.set_stream_uuid(streamUuid);
    // nullopt and 0 are different requests: nullopt leaves the field unset, whereas 0 is set as a
    // version number. Callers that know no completed version should pass nullopt, not 0.
    if (latestCompletedStreamVersion) {
        request.set_latest_completed_stream_version(*latestCompletedStreamVersion);
    }
    setConnectionContext(request, connectionContext);
    Saas::CleanupSaasFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::CleanupSaasFile, request,
                     response);
}

// Passes the caller's request through and returns the whole answer, so whether a workload uid was
// found has to be read from the response message.
SaasApi::GetWorkloadUidBySnapshotUuidResp
SaasApi::getWorkloadUidBySnapshotUuid(const GetWorkloadUidBySnapshotUuidReq& request) const
{
    GetWorkloadUidBySnapshotUuidResp response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::GetWorkloadUidBySnapshotUuid,
                     request, response);
    return response;
}

// Returns the answer as a protobuf message by value, so it stays valid after the call and
// independently of this client.
SaasApi::ListSegmentsResponse
SaasApi::listSegments(const std::string& streamUuid,
                      const std::optional<orvik::ConnectionContext>& connectionContext) const
{
    Saas::ListSegments::Request request;
    request.set_stream_uuid(streamUuid);
    setConnectionContext(request, connectionContext);
    ListSegmentsResponse response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::ListSegments, request, response);
    return response;
}

// streamVersion comes last, after the connection context. Leaving it out sends the stream without
// a version limit field, while a given value, 0 included, is set.
void SaasApi::discardUncommittedImages(const std::string& streamUuid,
                                       const std::optional<orvik::ConnectionContext>& connectionContext,
                                       const std::optional<uint64_t>& streamVersion) const
{
    Saas::DiscardUncommittedImages::Request request;
    request.set_stream_uuid(streamUuid);
    setConnectionContext(request, connectionContext);
    if (streamVersion) {
        request.set_stream_version(*streamVersion);
    }
    Saas::DiscardUncommittedImages::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::DiscardUncommittedImages, request,
                     response);
}

// Takes a bare connection id instead of a connection context, so no version type goes with it. The
// offsets are sent as given, with no check or alignment, so their order and bounds are for the
// caller to get right.
SaasApi::GetCompositionHoleRangesResponse
SaasApi::getCompositionHoleRanges(const std::string& dedupFilePath, uint64_t startOffset, uint64_t endOffset,
                                  const std::optional<uint64_t>& compositionStep,
                                  const std::optional<std::string>& connectionId) const
{
    Saas::GetCompositionHoleRanges::Request request;
    request.set_dedup_file_path(dedupFilePath);
    request.set_start_offset(startOffset);
    request.set_end_offset(endOffset);
    // A missing step leaves the field unset; no default is filled in on this side.
    if (compositionStep) {
        request.set_composition_step(*compositionStep);
    }
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    GetCompositionHoleRangesResponse response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &SaasApiWrapper::GetCompositionHoleRanges, request,
                     response);
    return response;
}

} // namespace DedupAgent::Grpc
