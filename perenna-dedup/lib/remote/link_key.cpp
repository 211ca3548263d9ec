#include "zelmdedup-engine/remote/link_key.h"

#include <algorithm>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/utility"
#include "path_expand/tmp.h"
#include "remote/cloud_permission.h"
#include "remote/link_key_common.h"
#include "zelmdedup-engine/util/config.h"

namespace DedupEngine::Remote {

namespace {

using ConnectionType = api::StorageConnection_Spec_ConnectionType;
using ServiceStatus = api::StorageConnection_Status_ServiceStatus;

constexpr std::chrono::seconds DefaultWaitRetryTime{180};

DedupEngine::Grpc::ConnectionInfo withoutConnection(const orvik::AuthInfo& auth)
{
    DedupEngine::Grpc::ConnectionInfo info(DedupEngine::Grpc::StorageInfo{}, auth);
    info.connectionType =
        api::StorageConnection_Spec_ConnectionType_StorageConnection_Spec_ConnectionType_INT_MAX_SENTINEL_DO_NOT_USE_;
    info.status =
        api::StorageConnection_Status_ServiceStatus_StorageConnection_Status_ServiceStatus_INT_MAX_SENTINEL_DO_NOT_USE_;
    return info;
}

[[noreturn]] void throwInvalidType(ConnectionType type)
{
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid connection type: %s",
                api::StorageConnection_Spec_ConnectionType_Name(type).c_str());
}

[[noreturn]] void throwInvalidStatus(ServiceStatus status)
{
    ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid connection status: %s",
                api::StorageConnection_Status_ServiceStatus_Name(status).c_str());
}

// Every later claimant uploads after us, so an older key's time must be earlier than ours.
bool isOlder(const orvik::FileInfo& current, const orvik::FileInfo& other)
{
    return current.getMtime() && (!other.getMtime() || *current.getMtime() > *other.getMtime());
}

const orvik::FileInfo& findCurrent(const std::list<orvik::FileInfo>& files, const orvik::Path& linkKeyPath,
                                   bool missingIsNoPerm)
{
    const auto current = std::find_if(files.begin(), files.end(),
                                      [&](const orvik::FileInfo& file) { return file.getRpath() == linkKeyPath; });
    if (current == files.end()) {
        const std::string masked = LinkKeyCommon::getMaskedPath(linkKeyPath);
        if (missingIsNoPerm) {
            ORVIK_THROW(orvik::exception::NoPerm, "Link key not found: %s", masked.c_str());
        }
        ORVIK_THROW(orvik::exception::NotFound, "Link key not found: %s", masked.c_str());
    }
    return *current;
}

[[noreturn]] void throwUploadedAfterRelink(const orvik::Path& linkKeyPath, const orvik::Path& other)
{
    ORVIK_THROW(orvik::exception::Exception, "Someone upload link key after relink: %s, %s",
                LinkKeyCommon::getMaskedPath(linkKeyPath).c_str(), LinkKeyCommon::getMaskedPath(other).c_str());
}

} // namespace

LinkKey::LinkKey(const DedupEngine::Grpc::ConnectionInfo& connectionInfo,
                 const std::shared_ptr<orvik::RetryPolicy>& apiRetryPolicy)
    : _connectionInfo(connectionInfo), _remote(_getRemote(apiRetryPolicy))
{}

LinkKey::LinkKey(const orvik::AuthInfo& auth, const std::shared_ptr<orvik::RetryPolicy>& apiRetryPolicy)
    : LinkKey(withoutConnection(auth), apiRetryPolicy)
{}

LinkKey::Remote LinkKey::_getRemote(const std::shared_ptr<orvik::RetryPolicy>& /*apiRetryPolicy*/) const
{
    const orvik::AuthInfo& auth = _connectionInfo.auth;
    switch (auth.getAuthType()) {
    case orvik::AuthInfo::None:
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid destination type: %s",
                    orvik::AuthInfo::AuthType_traits::to_string_or_throw(auth.getAuthType()).c_str());
    case orvik::AuthInfo::Vault:
        ORVIK_THROW(orvik::exception::InvalidArgument, "cannot create LinkKey for agent");
    case orvik::AuthInfo::S3:
    case orvik::AuthInfo::Azure:
        return orvik::TransferAgent::factory(auth, orvik::DedupResourceContext(auth.getAccountId(), std::nullopt));
    default:
        return std::monostate{};
    }
}

bool LinkKey::create()
{
    if (_connectionInfo.connectionType != api::StorageConnection_Spec_ConnectionType_Copy) {
        throwInvalidType(_connectionInfo.connectionType);
    }
    switch (_connectionInfo.status) {
    case api::StorageConnection_Status_ServiceStatus_Created:
        _upload();
        return true;
    case api::StorageConnection_Status_ServiceStatus_Failed:
    case api::StorageConnection_Status_ServiceStatus_Deleting:
    case api::StorageConnection_Status_ServiceStatus_Scanning:
    case api::
        StorageConnection_Status_ServiceStatus_StorageConnection_Status_ServiceStatus_INT_MIN_SENTINEL_DO_NOT_USE_:
    case api::
        StorageConnection_Status_ServiceStatus_StorageConnection_Status_ServiceStatus_INT_MAX_SENTINEL_DO_NOT_USE_:
        throwInvalidStatus(_connectionInfo.status);
    default:
        return false;
    }
}

void LinkKey::relink()
{
    if (_connectionInfo.connectionType != api::StorageConnection_Spec_ConnectionType_Relink &&
        _connectionInfo.connectionType != api::StorageConnection_Spec_ConnectionType_Migrate) {
        throwInvalidType(_connectionInfo.connectionType);
    }
    switch (_connectionInfo.status) {
    case api::StorageConnection_Status_ServiceStatus_Created:
        _relink();
        return;
    case api::StorageConnection_Status_ServiceStatus_Ready:
    case api::StorageConnection_Status_ServiceStatus_Failed:
    case api::StorageConnection_Status_ServiceStatus_Deleting:
    case api::StorageConnection_Status_ServiceStatus_Scanning:
    case api::
        StorageConnection_Status_ServiceStatus_StorageConnection_Status_ServiceStatus_INT_MIN_SENTINEL_DO_NOT_USE_:
    case api::
        StorageConnection_Status_ServiceStatus_StorageConnection_Status_ServiceStatus_INT_MAX_SENTINEL_DO_NOT_USE_:
        throwInvalidStatus(_connectionInfo.status);
    default:
        return;
    }
}

void LinkKey::evoke()
{
    if (std::holds_alternative<std::monostate>(_remote)) {
        ORVIK_LOG_DEBUG("std::monostate no need to check");
        return;
    }
    CloudPermission::Instance().evoke(std::get<orvik::PTransferAgent>(_remote), _connectionInfo.auth.getLinkKey());
}

void LinkKey::validate()
{
    if (std::holds_alternative<std::monostate>(_remote)) {
        ORVIK_LOG_DEBUG("std::monostate no need to check");
        return;
    }
    CloudPermission::Instance().validate(std::get<orvik::PTransferAgent>(_remote), _connectionInfo.auth.getLinkKey());
}

void LinkKey::_upload()
{
    if (std::holds_alternative<std::monostate>(_remote)) {
        ORVIK_LOG_DEBUG("std::monostate no need to upload");
        return;
    }
    const orvik::AuthInfo::AuthType kind = _connectionInfo.auth.getAuthType();
    std::get<orvik::PTransferAgent>(_remote)->sendEmptyFile(
        LinkKeyCommon::getPath(_connectionInfo.auth.getLinkKey(), kind),
        adaptCloudMetadata(CloudPermission::GetCloudInitMetadata(), kind));
}

void LinkKey::_relink()
{
    _upload();
    if (std::holds_alternative<std::monostate>(_remote)) {
        ORVIK_LOG_DEBUG("std::monostate no need to remove");
        return;
    }
    const orvik::AuthInfo::AuthType kind = _connectionInfo.auth.getAuthType();
    const std::string linkKey = _connectionInfo.auth.getLinkKey();
    const orvik::Path linkKeyPath = LinkKeyCommon::getPath(linkKey, kind);
    const std::string connectionPrefix = LinkKeyCommon::getConnectionPrefix(linkKey, kind).str();
    _waitObsoleteLinkKey(linkKeyPath, connectionPrefix);
    _removeRedundantLinkKey(linkKeyPath, connectionPrefix);
}

void LinkKey::_waitObsoleteLinkKey(const orvik::Path& linkKeyPath, const std::string& connectionPrefix)
{
    const orvik::PTransferAgent& agent = std::get<orvik::PTransferAgent>(_remote);
    const std::list<orvik::FileInfo> files = agent->listPrefix(connectionPrefix);
    const orvik::FileInfo& current = findCurrent(files, linkKeyPath, false);
    const std::string intervalKey = adaptCloudMetadataKey("zelm-link-interval", agent->type());
    std::chrono::seconds waitCheckerDie{0};
    for (const orvik::FileInfo& other : files) {
        if (other.getRpath() == linkKeyPath) {
            continue;
        }
        if (!isOlder(current, other)) {
            throwUploadedAfterRelink(linkKeyPath, other.getRpath());
        }
        try {
            const orvik::FileInfo detail = agent->stat(other.getRpath());
            const auto interval = detail.getMetadata().find(intervalKey);
            const std::chrono::seconds intervalSecs(
                interval == detail.getMetadata().end() ? 0 : orvik::fmt::to_uint64(interval->second));
            const std::chrono::seconds waitingTime =
                _GetWaitingCheckerTime(std::chrono::seconds(current.getMtime().value()),
                                       std::chrono::seconds(detail.getMtime().value()), intervalSecs);
            CloudPermission::IsCloudVersionValid(adaptCloudMetadata(detail.getMetadata(), agent->type()));
            waitCheckerDie = std::max(waitCheckerDie, waitingTime);
        } catch (const orvik::exception::NotFound&) {
            // The key went away meanwhile: its claimant has nothing left to wait for.
        }
    }
    ORVIK_LOG_NOTICE("Wait checker die: %lus", static_cast<unsigned long>(waitCheckerDie.count()));
    orvik::sleep(static_cast<int>(waitCheckerDie.count()));
}

void LinkKey::_removeRedundantLinkKey(const orvik::Path& linkKeyPath, const std::string& connectionPrefix)
{
    const orvik::PTransferAgent& agent = std::get<orvik::PTransferAgent>(_remote);
    const std::list<orvik::FileInfo> files = agent->listPrefix(connectionPrefix);
    const orvik::FileInfo& current = findCurrent(files, linkKeyPath, true);
    for (const orvik::FileInfo& other : files) {
        if (other.getRpath() == linkKeyPath) {
            continue;
        }
        if (!isOlder(current, other)) {
            throwUploadedAfterRelink(linkKeyPath, other.getRpath());
        }
        agent->removeFile(other.getRpath());
    }
}

std::chrono::seconds LinkKey::_GetWaitingCheckerTime(std::chrono::seconds relink, std::chrono::seconds target,
                                                     std::chrono::seconds interval)
{
    if (target > relink) {
        ORVIK_THROW(orvik::exception::Exception, "Should not upload any link key after relink");
    }
    const std::chrono::seconds wait =
        ConfigLoader::GetWaitRetryTime(PathExpand::Tmp::getGlobalConfigFilePath()).value_or(DefaultWaitRetryTime);
    const std::chrono::seconds expired = target + interval + wait;
    return relink < expired ? expired - relink : std::chrono::seconds{0};
}

void LinkKey::HandleLinkKeyException(const orvik::exception::Exception& e, const std::string& connectionId)
{
    if (e.getExceptionName() != orvik::exception::server::InvalidLinkKey::GetExceptionName()) {
        return;
    }
    try {
        DedupEngine::Grpc::OVXApi(nullptr).markDeleteConnectionByConnectionId(connectionId);
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore,
                                          "markDeleteConnectionId failed with connectionId [" + connectionId + "]");
    }
}

} // namespace DedupEngine::Remote
