#include "orvik/grpc/ovx_api.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "orvik/env.h"
#include "orvik/env_settings.h"
#include "orvik/grpc/channel.h"
#include "orvik/logger.h"
#include "ovx_api_wrapper.h"
#include "ovx_connection.h"

namespace DedupEngine::Grpc {

namespace {

// The host part of a channel target: "[::1]:80" keeps its brackets, a Unix socket stays whole,
// anything else unknown stays whole too and so never counts as loopback.
std::string hostOfTarget(const std::string& target)
{
    if (target.rfind("unix:", 0) == 0 || target.rfind("unix-abstract:", 0) == 0) {
        return target;
    }
    if (!target.empty() && target.front() == '[') {
        const auto close = target.find(']');
        return close == std::string::npos ? target : target.substr(0, close + 1);
    }
    const auto colon = target.find(':');
    if (colon != std::string::npos && target.find(':', colon + 1) == std::string::npos) {
        return target.substr(0, colon);
    }
    return target;
}

// Plaintext only to this host, unless the environment allows more; TLS with the system's roots otherwise.
bool usesTls(const std::string& target)
{
    return !orvik::Grpc::isLoopbackAddress(hostOfTarget(target)) &&
           !orvik::process::getBoolEnv(orvik::Grpc::AllowPlaintextCredentialsEnvKey, false);
}

std::shared_ptr<grpc::ChannelCredentials> ovxChannelCredentials(const std::string& target)
{
    if (usesTls(target)) {
        return grpc::SslCredentials(grpc::SslCredentialsOptions());
    }
    if (!orvik::Grpc::isLoopbackAddress(hostOfTarget(target))) {
        ORVIK_LOG_WARNING("management service calls travel in plaintext to [%s], allowed by %s", target.c_str(),
                          orvik::Grpc::AllowPlaintextCredentialsEnvKey);
    }
    return grpc::InsecureChannelCredentials();
}

api::GetCredRequest credRequestOfStorage(const std::string& storageUuid)
{
    api::GetCredRequest request;
    request.set_storage_uuid(storageUuid);
    return request;
}

api::GetCredRequest credRequestOfConnection(const std::string& connectionId)
{
    api::GetCredRequest request;
    request.set_connection_id(connectionId);
    return request;
}

std::shared_ptr<grpc::Channel> createOvxChannel()
{
    const std::string target = orvik::getOvxServerAddress();
    return grpc::CreateChannel(target, ovxChannelCredentials(target));
}

} // namespace

grpc::Status explainTlsFailure(const grpc::Status& status)
{
    const std::string target = orvik::getOvxServerAddress();
    std::string message = status.error_message();
    std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE || message.find("handshake") == std::string::npos ||
        !usesTls(target)) {
        return status;
    }
    return {status.error_code(),
            "management service [" + target + "] does not speak TLS (" + status.error_message() +
                "); plaintext to it needs " + orvik::Grpc::AllowPlaintextCredentialsEnvKey + "=true",
            status.error_details()};
}

orvik::Grpc::Header get_ovx_internal_header(int timeout)
{
    orvik::Grpc::Header header;
    header.set("x-real-ip", "127.0.0.1");
    header.setTimeout(timeout);
    return header;
}

OVXApi::OVXApi(std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : _retryPolicy(std::move(retryPolicy)), _apiWrapper(std::make_unique<OVXApiWrapper>(createOvxChannel()))
{}

OVXApi::~OVXApi() = default;

api::GetCredResponse OVXApi::_getCred(const api::GetCredRequest& request)
{
    return _call(OvxRpcShortTimeout, &OVXApiWrapper::GetCred, request);
}

ConnectionConfig OVXApi::getConnectionConfigByStorageUuid(const std::string& storageUuid)
{
    return get_connection_config(_getCred(credRequestOfStorage(storageUuid)));
}

ConnectionConfig OVXApi::getConnectionConfigByConnectionId(const std::string& connectionId)
{
    return get_connection_config(_getCred(credRequestOfConnection(connectionId)));
}

ConnectionInfo OVXApi::getConnectionInfoByConnectionId(const std::string& connectionId)
{
    return get_connection_info(_getCred(credRequestOfConnection(connectionId)));
}

StorageInfo OVXApi::getStorageInfoByStorageUuid(const std::string& storageUuid)
{
    api::GetBasicExternalStorageRequest request;
    request.set_id(storageUuid);
    return getStorageInfo(
        _call(OvxRpcShortTimeout, &OVXApiWrapper::GetBasicExternalStorage, request).storage_cred_info());
}

void OVXApi::markDeleteConnectionByConnectionId(const std::string& connectionId)
{
    api::MarkDeleteConnectionRequest request;
    request.set_connection_id(connectionId);
    request.set_action(api::MarkDeleteConnectionRequest::NotOwner);
    _call(OvxRpcShortTimeout, &OVXApiWrapper::MarkDeleteConnection, request);
}

void OVXApi::updateConnectionUsedSpace(const std::string& connectionId, uint64_t usedSpace, uint64_t transferDataSize)
{
    api::UpdateUsedSpaceRequest request;
    request.set_connection_id(connectionId);
    request.set_used_space(usedSpace);
    request.set_transfer_data_size(transferDataSize);
    _call(OvxRpcShortTimeout, &OVXApiWrapper::UpdateUsedSpace, request);
}

void OVXApi::setConnectionStatus(const std::string& connectionId, api::StorageConnection_Status_ServiceStatus status,
                                 const std::string& changeStatusToken)
{
    api::ChangeServiceStatusRequest request;
    request.set_connection_id(connectionId);
    request.set_status(status);
    request.set_change_status_token(changeStatusToken);
    _call(OvxRpcShortTimeout, &OVXApiWrapper::ChangeServiceStatus, request);
}

void OVXApi::reportCompactResult(const std::optional<std::string>& connectionId,
                                 api::ReportCompactResultRequest_Status status)
{
    api::ReportCompactResultRequest request;
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    request.set_status(status);
    _call(OvxRpcDefaultTimeout, &OVXApiWrapper::ReportCompactResult, request);
}

std::vector<std::string> OVXApi::getAvailableConnectionIds()
{
    const api::ListLocalAvailableConnectionsRequest request;
    const api::ListLocalAvailableConnectionsResponse response =
        _call(OvxRpcDefaultTimeout, &OVXApiWrapper::ListLocalAvailableConnections, request);
    return {response.connection_ids().begin(), response.connection_ids().end()};
}

std::string OVXApi::recoveryConnection(const std::string& connectionId)
{
    api::RecoveryConnectionRequest request;
    request.set_connection_id(connectionId);
    return _call(OvxRpcDefaultTimeout, &OVXApiWrapper::RecoveryConnection, request).key();
}

api::GetRecoveryConnectionStatusResponse OVXApi::getRecoveryConnectionStatus(const std::set<std::string>& connectionIds)
{
    api::GetRecoveryConnectionStatusRequest request;
    for (const std::string& connectionId : connectionIds) {
        request.add_keys(connectionId);
    }
    return _call(OvxRpcDefaultTimeout, &OVXApiWrapper::GetRecoveryConnectionStatus, request);
}

} // namespace DedupEngine::Grpc
