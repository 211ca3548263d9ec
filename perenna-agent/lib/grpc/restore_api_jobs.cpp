// The restore client's calls that need no stream: version-metadata jobs, checks, portals, instant
// restore, the job queue and the restore processes.
#include <utility>

#include "grpc/restore_api_wrapper.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/header.h"
#include "orvik/path.h"
#include "zelmdedup-agent/grpc/restore_api.h"

namespace DedupAgent::Grpc {

namespace Stream = DedupEngine::Grpc::Restore::Stream;
namespace Portal = DedupEngine::Grpc::Restore::Portal;
namespace InstantRestore = DedupEngine::Grpc::Restore::InstantRestore;
namespace JobQueue = DedupEngine::Grpc::Restore::JobQueue;
namespace Management = DedupEngine::Grpc::Restore::Management;
using orvik::Grpc::callBackupServer;

// The id returned is the one the server put in its answer, and it has the type that
// getRestoreVersionMetaProgress takes to follow the job. A failed status reaches this code as an
// exception from the wrapper method, so job_id() is not read from a failed call.
uint64_t RestoreApi::createRestoreVersionMetaTask(const std::string& connectionId, const std::string& versionUid,
                                                  const orvik::Path& downloadPath) const
{
    Stream::CreateRestoreVersionMetaTask::Request request;
    request.set_connection_id(connectionId);
    request.set_version_uid(versionUid);
    request.set_download_path(downloadPath.str());
    Stream::CreateRestoreVersionMetaTask::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::CreateRestoreVersionMetaTask,
                     request, response);
    return response.job_id();
}

// One connection id and one download root apply to the whole batch, so versions of different
// connections need separate calls. The entries come back in the order the server put them, and
// nothing here matches them to versionUids.
std::vector<RestoreApi::CreateRestoreVersionMetaTaskResponse> RestoreApi::batchCreateRestoreVersionMetaTask(
    const std::string& connectionId, const std::vector<std::string>& versionUids, const orvik::Path& downloadRoot) const
{
    Stream::BatchCreateRestoreVersionMetaTask::Request request;
    request.set_connection_id(connectionId);
    request.set_download_root(downloadRoot.str());
    // Add with an iterator range appends, and the request is new, so the field ends up with
    // exactly the caller's ids in their order. {"a", "b", "a"} is sent as three entries, since
    // duplicates stay, and an empty vector leaves the field empty while the call is still made.
    request.mutable_version_uids()->Add(versionUids.begin(), versionUids.end());
    Stream::BatchCreateRestoreVersionMetaTask::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper,
                     &RestoreApiWrapper::BatchCreateRestoreVersionMetaTask, request, response);
    // The two iterators select the vector's range constructor, which copies the messages out
    // before the local response is destroyed.
    return {response.responses().begin(), response.responses().end()};
}

// Paths are returned without the version ids they belong to. A caller that pairs them by index
// relies on the server keeping the order of the request.
std::vector<std::string> RestoreApi::batchGetVersionMetaPaths(const std::string& connectionId,
                                                              const std::vector<std::string>& versionUids) const
{
    Stream::BatchGetVersionMetaPath::Request request;
    request.set_connection_id(connectionId);
    request.mutable_version_uids()->Add(versionUids.begin(), versionUids.end());
    Stream::BatchGetVersionMetaPath::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::BatchGetVersionMetaPath,
                     request, response);
    return {response.meta_paths().begin(), response.meta_paths().end()};
}

// RestoreJobProgress is handed to the RPC as its response message, so the caller gets the server's
// answer whole and a field added to that message needs no change here.
RestoreApi::RestoreJobProgress RestoreApi::getRestoreVersionMetaProgress(uint64_t jobId) const
{
    Stream::GetRestoreVersionMetaProgress::Request request;
    request.set_job_id(jobId);
    RestoreJobProgress response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::GetRestoreVersionMetaProgress,
                     request, response);
    return response;
}

// Batch form of getRestoreVersionMetaProgress: the ids travel in one request and the result is a
// copy of the repeated answers, one vector element for each message the server returned.
std::vector<RestoreApi::RestoreJobProgress>
RestoreApi::batchGetRestoreVersionMetaProgress(const std::vector<uint64_t>& jobIds) const
{
    Stream::BatchGetRestoreVersionMetaProgress::Request request;
    request.mutable_job_ids()->Add(jobIds.begin(), jobIds.end());
    Stream::BatchGetRestoreVersionMetaProgress::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper,
                     &RestoreApiWrapper::BatchGetRestoreVersionMetaProgress, request, response);
    return {response.responses().begin(), response.responses().end()};
}

// The response holds nothing that is passed on, so the method reports a failed check only by the
// exception the wrapper throws for a status other than OK.
void RestoreApi::checkLinkKey(const std::string& connectionId) const
{
    Stream::CheckLinkKey::Request request;
    request.set_connection_id(connectionId);
    Stream::CheckLinkKey::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::CheckLinkKey, request,
                     response);
}

// Two kinds of negative outcome must be kept apart: false is the server's own answer about the
// token, while a call that fails ends in an exception and yields no verdict.
bool RestoreApi::checkStreamTokenValid(const std::optional<std::string>& connectionId, const std::string& token) const
{
    Stream::CheckStreamTokenValid::Request request;
    // Only nullopt skips the setter. An optional that holds an empty string still goes through it,
    // so pass nullopt when no connection is meant.
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    request.set_token(token);
    Stream::CheckStreamTokenValid::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::CheckStreamTokenValid, request,
                     response);
    return response.is_valid();
}

// The two optionals are independent, so all four combinations can be sent, from an empty request
// to one with both fields. The mount path returned is the server's value, unchanged.
std::string RestoreApi::mountFuse(const std::optional<std::string>& connectionId,
                                  const std::optional<std::string>& filePath) const
{
    Portal::MountFuse::Request request;
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    if (filePath) {
        request.set_file_path(*filePath);
    }
    Portal::MountFuse::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::MountFuse, request, response);
    return response.mount_path();
}

// Unlike the other calls in this class's job and portal code, this one uses neither _baseHeader
// nor _retryPolicy. A change to either of those members therefore has no effect on creating a
// portal.
std::string RestoreApi::createPortal(const std::optional<std::string>& connectionId, const std::string& imagePath,
                                     const std::string& fsType, uint64_t offset, uint64_t length,
                                     std::list<uint64_t> volumeIds, uint64_t timeout, uint64_t fixedCapacity,
                                     orvik::GetSleepTimeFunc sleepTimeFunc) const
{
    Portal::CreatePortal::Request request;
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    request.set_image_path(imagePath);
    request.set_fs_type(fsType);
    request.set_offset(offset);
    request.set_length(length);
    request.set_timeout(timeout);
    request.set_fixed_capacity(fixedCapacity);
    request.mutable_volume_ids()->Add(volumeIds.begin(), volumeIds.end());
    // The policy is built anew for this call from the authentication type and the caller's sleep
    // function. sleepTimeFunc is moved into it and must not be used after this statement.
    const auto policy =
        orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(_auth.getAuthType(), std::move(sleepTimeFunc), std::nullopt);
    Portal::CreatePortal::Response response;
    // A default-constructed header takes the place of _baseHeader, so values stored in the base
    // header are not passed along with this request.
    callBackupServer(_auth, orvik::Grpc::Header(), policy, *_apiWrapper, &RestoreApiWrapper::CreatePortal, request,
                     response);
    // Keep this id: deletePortal needs it to name the portal.
    return response.portal_id();
}

// portalId is the string createPortal returned. The connection id is optional here too, but this
// call goes out with the shared header and retry policy.
void RestoreApi::deletePortal(const std::optional<std::string>& connectionId, const std::string& portalId) const
{
    Portal::DeletePortal::Request request;
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    request.set_portal_id(portalId);
    Portal::DeletePortal::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::DeletePortal, request,
                     response);
}

// In each pair the first string is the file path and the second the virtual file path. Both have
// the same type, so a swapped pair compiles without complaint. The job id returned is what the
// progress and stop calls below take.
uint64_t RestoreApi::prepareInstantRestore(const std::list<std::pair<std::string, std::string>>& restorePairs) const
{
    InstantRestore::PrepareInstantRestore::Request request;
    for (const auto& [filePath, virtualFilePath] : restorePairs) {
        // add_restore_pairs appends an empty element and returns a pointer to it. The request owns
        // that element, so it must not be deleted. A list of two pairs gives two elements in list
        // order.
        auto* pair = request.add_restore_pairs();
        pair->set_file_path(filePath);
        pair->set_virtual_file_path(virtualFilePath);
    }
    InstantRestore::PrepareInstantRestore::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::PrepareInstantRestore, request,
                     response);
    return response.job_id();
}

// The percentage is returned just as the server sent it, with no scaling, rounding or clamping, so
// a caller that compares it with a limit depends on the server's scale.
float RestoreApi::getPrepareInstantRestoreProgress(uint64_t jobId) const
{
    InstantRestore::GetPrepareInstantRestoreProgress::Request request;
    request.set_job_id(jobId);
    InstantRestore::GetPrepareInstantRestoreProgress::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper,
                     &RestoreApiWrapper::GetPrepareInstantRestoreProgress, request, response);
    return response.percentage();
}

// Takes the id from prepareInstantRestore. The response is dropped, so a normal return says that
// the request was accepted with an OK status and tells nothing about the job's state.
void RestoreApi::stopPrepareInstantRestore(uint64_t jobId) const
{
    InstantRestore::StopPrepareInstantRestore::Request request;
    request.set_job_id(jobId);
    InstantRestore::StopPrepareInstantRestore::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::StopPrepareInstantRestore,
                     request, response);
}

// No job id is sent, so this can't be narrowed to one job. The temporary request lives until the
// end of the full expression, which covers the whole blocking call.
void RestoreApi::stopAllJobs() const
{
    JobQueue::StopAllJobs::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::StopAllJobs,
                     JobQueue::StopAllJobs::Request(), response);
}

// The answer is a single flag for a request without a job id, so true doesn't tell which job is
// running. It describes the moment of the server's answer and may be outdated when the caller acts
// on it.
bool RestoreApi::isJobRunning() const
{
    JobQueue::IsJobRunning::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::IsJobRunning,
                     JobQueue::IsJobRunning::Request(), response);
    return response.is_running();
}

// The request is empty. Apart from the RPC itself, only the authentication data and the base
// header go with the call, in contrast to stopConnectionRestoreProcess, which names its
// connection.
void RestoreApi::stopRestoreProcess() const
{
    Management::StopRestoreProcess::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::StopRestoreProcess,
                     Management::StopRestoreProcess::Request(), response);
}

// Here the connection id is required and set without a check, so an empty string is passed on as
// it is.
void RestoreApi::stopConnectionRestoreProcess(const std::string& connectionId) const
{
    Management::StopConnectionRestoreProcess::Request request;
    request.set_connection_id(connectionId);
    Management::StopConnectionRestoreProcess::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::StopConnectionRestoreProcess,
                     request, response);
}

// Differs from stopRestoreProcess only in the RPC and message types used. Both take no arguments,
// so picking the wrong one is not caught by the compiler.
void RestoreApi::stopAllRestoreProcess() const
{
    Management::StopAllRestoreProcess::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::StopAllRestoreProcess,
                     Management::StopAllRestoreProcess::Request(), response);
}

} // namespace DedupAgent::Grpc
