// The task-service half of the backup client.
#include <json/value.h>

#include <utility>

#include "grpc/backup_api_wrapper.h"
#include "orvik/callback/http_request_callback.h"
#include "orvik/capabilities.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/target_info.h"
#include "orvik/utility"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/util/connection_context.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Grpc {

namespace Task = DedupEngine::Grpc::Backup::Task;
using orvik::Grpc::callBackupServer;

namespace {

constexpr int ConnectServerTimeoutSeconds = 21600;

std::shared_ptr<orvik::RetryPolicy> defaultPolicyFor(const orvik::AuthInfo& auth)
{
    return orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(auth.getAuthType(), orvik::exponential_retry_seconds,
                                                         std::nullopt);
}

template <typename Request> void setConnection(Request& request, const std::optional<orvik::ConnectionContext>& context)
{
    if (context) {
        request.set_connection_id(context->getConnectionId());
        request.set_version_type(context->getVersionType());
    }
}

template <typename Paths, typename Add> void addPosixPaths(const Paths& paths, Add add)
{
    for (const orvik::Path& path : paths) {
        add(path.posix_str());
    }
}

std::list<orvik::FileProgress> toFileProgress(const Task::StatFile::Response& response, size_t sent)
{
    if (static_cast<size_t>(response.files_size()) != sent) {
        ORVIK_THROW(orvik::exception::Exception, "Unmatched file count[%zu][%d]", sent, response.files_size());
    }
    std::list<orvik::FileProgress> result;
    for (const Task::FileInfo& file : response.files()) {
        result.push_back({orvik::Path(file.path()), static_cast<int64_t>(file.crtime()),
                          static_cast<int64_t>(file.mtime()), file.file_size(), file.transfer_size(), file.delta_size(),
                          file.block(), static_cast<orvik::StatFileStatus>(file.status())});
    }
    return result;
}

} // namespace

BackupApi::CreateTask_Response BackupApi::createTask(const orvik::AuthInfo& auth, const std::string& action,
                                                     const orvik::TargetInfo& targetInfo,
                                                     const std::optional<std::string>& identifier,
                                                     uint64_t timeoutSeconds, const std::string& sourceBackupServer,
                                                     CreateTask_BackupSubtype subtype,
                                                     const std::optional<std::string>& connectionId)
{
    const orvik::AuthInfo prepared = orvik::AuthInfo::PrepareBackupApiAuth(auth);
    BackupApiWrapper wrapper(orvik::Grpc::createChannel(prepared));

    Json::Value json(Json::objectValue);
    json["action"] = action;
    json["begin_callback"] = orvik::HttpRequestCallback::CreateNoOpJson();
    json["disconnect_callback"] = orvik::HttpRequestCallback::CreateNoOpJson();
    json["timeout"] = Json::UInt64(timeoutSeconds);
    json["target_info"]["target_type"] = targetInfo.targetType;
    json["target_info"]["target_id"] = targetInfo.targetId;
    if (identifier) {
        json["identifier"] = *identifier;
    }
    json["source_backup_server"] = sourceBackupServer;
    json["sub_type"] = static_cast<int>(subtype);
    if (connectionId) {
        json["connection_id"] = *connectionId;
    }
    Task::CreateTask::Request request;
    orvik::Grpc::JsonToMessage(json, request);

    orvik::Grpc::Header header;
    header.setTargetInfo(targetInfo);
    CreateTask_Response response;
    callBackupServer(prepared, header, defaultPolicyFor(prepared), wrapper, &BackupApiWrapper::CreateTask, request,
                     response);
    return response;
}

BackupApi::ResumeTask_Response BackupApi::resumeTask()
{
    _requireToken();
    ResumeTask_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::ResumeTask,
                     Task::ResumeTask::Request(), response);
    return response;
}

BackupApi::ConnectServer_Response BackupApi::connectServer(const std::string& repoUuid,
                                                           const std::optional<std::string>& encryptDataKey,
                                                           const orvik::CapabilitiesCheckInfo& capabilitiesCheckInfo)
{
    ORVIK_LOG_INFO("connect server account[%s]", _auth.getAccountId().c_str());
    _requireToken();
    orvik::Grpc::Header header = _baseHeader;
    header.setResumeForCompatibility();
    header.setTimeout(ConnectServerTimeoutSeconds);

    Task::ConnectServer::Request request;
    for (const std::string& capability : capabilitiesCheckInfo.agentCapabilities) {
        request.mutable_capabilities_check_info()->add_agent_capabilities(capability);
    }
    for (const std::string& capability : capabilitiesCheckInfo.requiredServerCapabilities) {
        request.mutable_capabilities_check_info()->add_required_server_capabilities(capability);
    }
    request.set_local_repo_uuid(orvik::blobToHex(repoUuid));
    if (encryptDataKey) {
        request.set_enc_data_key(orvik::toBase64(*encryptDataKey, orvik::Base64Mode::STANDARD));
    }
    ConnectServer_Response response;
    callBackupServer(_auth, header, _retryPolicy, *_apiWrapper, &BackupApiWrapper::ConnectServer, request, response);

    if (encryptDataKey && !response.has_data_key_id()) {
        ORVIK_THROW(orvik::exception::Exception, "data_key_id should be returned when encryptDataKey is provided");
    }
    if (response.swift_thread_num() == 0) {
        ORVIK_THROW(orvik::exception::Exception, "Invalid thread number");
    }
    return response;
}

BackupApi::GetCapabilities_Response BackupApi::getCapabilities()
{
    GetCapabilities_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::GetCapabilities,
                     Task::GetCapabilities::Request(), response);
    return response;
}

std::string BackupApi::getToken(const orvik::AuthInfo& auth, const std::optional<orvik::TargetInfo>& targetInfo,
                                uint64_t jobId, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
{
    const orvik::AuthInfo prepared = orvik::AuthInfo::PrepareBackupApiAuth(auth);
    BackupApiWrapper wrapper(orvik::Grpc::createChannel(prepared));
    orvik::Grpc::Header header;
    if (targetInfo) {
        header.setTargetInfo(*targetInfo);
    }
    Task::GetToken::Request request;
    request.set_job_id(jobId);
    Task::GetToken::Response response;
    callBackupServer(prepared, header, std::move(retryPolicy), wrapper, &BackupApiWrapper::GetToken, request, response);
    return response.token();
}

uint64_t BackupApi::getJobIdFromToken(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
{
    const orvik::AuthInfo prepared = orvik::AuthInfo::PrepareBackupApiAuth(auth);
    BackupApiWrapper wrapper(orvik::Grpc::createChannel(prepared));
    const std::string token = auth.getToken();
    if (token.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "dedupToken empty");
    }
    Task::GetJobIdFromToken::Request request;
    request.set_token(token);
    Task::GetJobIdFromToken::Response response;
    callBackupServer(prepared, orvik::Grpc::Header(), std::move(retryPolicy), wrapper,
                     &BackupApiWrapper::GetJobIdFromToken, request, response);
    return response.job_id();
}

std::list<orvik::FileProgress>
BackupApi::statFile(const std::list<orvik::Path>& pathList,
                    const std::optional<orvik::ConnectionContext>& connectionContext) const
{
    Task::StatFile::Request request;
    addPosixPaths(pathList, [&](const std::string& path) { request.add_file_paths(path); });
    setConnection(request, connectionContext);
    Task::StatFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::StatFile, request, response);
    return toFileProgress(response, pathList.size());
}

std::list<orvik::FileProgress> BackupApi::statFile(const std::list<orvik::Path>& pathList,
                                                   const std::optional<std::string>& connectionId,
                                                   const std::optional<VersionType>& versionType) const
{
    Task::StatFile::Request request;
    addPosixPaths(pathList, [&](const std::string& path) { request.add_file_paths(path); });
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    if (versionType) {
        request.set_version_type(*versionType);
    }
    Task::StatFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::StatFile, request, response);
    return toFileProgress(response, pathList.size());
}

orvik::RefFileStat BackupApi::statRefFile(const orvik::Path& path, const std::optional<std::string>& connectionId)
{
    Task::StatRefFile::Request request;
    request.set_file_path(path.posix_str());
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    Task::StatRefFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::StatRefFile, request, response);
    return {orvik::Path(response.path()), static_cast<orvik::StatFileStatus>(response.status()), response.deleted(),
            static_cast<int64_t>(response.mtime()), static_cast<int64_t>(response.crtime())};
}

void BackupApi::discardFile(const std::list<orvik::Path>& paths,
                            const std::optional<orvik::ConnectionContext>& connectionContext)
{
    Task::DiscardFile::Request request;
    addPosixPaths(paths, [&](const std::string& path) { request.add_paths(path); });
    setConnection(request, connectionContext);
    Task::DiscardFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::DiscardFile, request, response);
}

uint64_t BackupApi::deleteFile(const std::list<orvik::Path>& paths,
                               const std::optional<orvik::ConnectionContext>& connectionContext,
                               uint64_t delayDeleteSecond)
{
    Task::DeleteFile::Request request;
    addPosixPaths(paths, [&](const std::string& path) { request.add_paths(path); });
    request.set_delay_delete_second(delayDeleteSecond);
    setConnection(request, connectionContext);
    Task::DeleteFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::DeleteFile, request, response);
    return response.job_id();
}

std::optional<std::string> BackupApi::getLatestCompletedPathInChain(const ChainSpecifier& chainSpecifier) const
{
    Task::GetLatestCompletedPathInChain::Request request;
    request.set_connection_id(chainSpecifier.connectionId);
    request.set_chain_id(chainSpecifier.chainId);
    if (chainSpecifier.connectionConfigId) {
        request.set_connection_config_id(*chainSpecifier.connectionConfigId);
    }
    Task::GetLatestCompletedPathInChain::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::GetLatestCompletedPathInChain,
                     request, response);
    return response.has_path() ? std::optional<std::string>(response.path()) : std::nullopt;
}

BackupApi::LatestCompletedPathsInChains
BackupApi::batchGetLatestCompletedPathInChain(const std::vector<ChainSpecifier>& chainSpecifiers)
{
    Task::BatchGetLatestCompletedPathInChain::Request request;
    for (const ChainSpecifier& chain : chainSpecifiers) {
        Task::GetLatestCompletedPathInChain::Request* task = request.add_tasks();
        task->set_connection_id(chain.connectionId);
        task->set_chain_id(chain.chainId);
    }
    LatestCompletedPathsInChains response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper,
                     &BackupApiWrapper::BatchGetLatestCompletedPathInChain, request, response);
    return response;
}

BackupApi::FileMapStatuses BackupApi::batchGetFileMapStatuses(const std::vector<orvik::Path>& paths)
{
    Task::BatchGetFileMapStatuses::Request request;
    for (const orvik::Path& path : paths) {
        request.add_paths(path.str());
    }
    FileMapStatuses response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::BatchGetFileMapStatuses,
                     request, response);
    return response;
}

BackupApi::FileMetaStatuses BackupApi::batchGetFileMetaStatuses(const std::vector<orvik::Path>& paths,
                                                                const std::optional<std::string>& connectionId,
                                                                const std::optional<uint64_t>& connectionConfigId)
{
    Task::BatchGetFileMetaStatuses::Request request;
    for (const orvik::Path& path : paths) {
        request.add_paths(path.str());
    }
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    if (connectionConfigId) {
        request.set_connection_config_id(*connectionConfigId);
    }
    FileMetaStatuses response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::BatchGetFileMetaStatuses,
                     request, response);
    return response;
}

BackupApi::TaskStatuses BackupApi::batchGetTaskStatuses(const std::vector<std::string>& tokens)
{
    Task::BatchGetTaskStatuses::Request request;
    for (const std::string& token : tokens) {
        request.add_tokens(token);
    }
    TaskStatuses response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::BatchGetTaskStatuses, request,
                     response);
    return response;
}

BackupApi::GetAgentCachingFiles_Response BackupApi::getAgentCachingFiles(const std::optional<uint64_t>& requiredFid)
{
    Task::GetAgentCachingFiles::Request request;
    if (requiredFid) {
        request.set_required_fid(*requiredFid);
    }
    GetAgentCachingFiles_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::GetAgentCachingFiles, request,
                     response);
    return response;
}

BackupApi::GetAgentAction_Response BackupApi::getAgentAction(const std::vector<uint64_t>& fids)
{
    if (fids.size() > MaxAgentActionFids) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Too many fids[%zu] in a single rpc", fids.size());
    }
    Task::GetAgentAction::Request request;
    request.mutable_fids()->Add(fids.begin(), fids.end());
    GetAgentAction_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::GetAgentAction, request,
                     response);
    if (!response.has_agent_action()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "AgentAction should not be empty");
    }
    return response;
}

void BackupApi::notifyAgentActionDone(AgentAction agentAction)
{
    Task::NotifyAgentActionDone::Request request;
    request.set_agent_action(agentAction);
    Task::NotifyAgentActionDone::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::NotifyAgentActionDone, request,
                     response);
}

} // namespace DedupAgent::Grpc
