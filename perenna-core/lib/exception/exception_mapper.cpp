#include "exception/exception_mapper.h"

#include <typeinfo>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "ovx_version.pb.h"

namespace orvik::exception {
namespace {

// SQLite's "database is locked" result, which the database layer passes on as the error code.
constexpr int kSqliteBusy = 5;

// The message is taken verbatim (no format arguments); status and network code come from the
// server class, the backtrace from here.
template <typename ServerClass> std::unique_ptr<server::ServerException> makeServerException(const Exception& e)
{
    return std::make_unique<ServerClass>(e.getErrorCode(), e.getErrorParams(), e.what());
}

template <typename LocalClass, typename ServerClass>
std::pair<const std::type_index, std::unique_ptr<server::ServerException> (*)(const Exception&)> row()
{
    return {std::type_index(typeid(LocalClass)), &makeServerException<ServerClass>};
}

template <typename Class>
std::pair<const std::type_index, api::VersionServiceEnums_ErrorCode> codeRow(api::VersionServiceEnums_ErrorCode code)
{
    return {std::type_index(typeid(Class)), code};
}

} // namespace

const std::map<std::type_index, ExceptionMapper::ServerExceptionFactory> ExceptionMapper::_exceptionMapping = {
    row<AccountSuspended, server::GrpcPermissionDenied>(),
    row<AuthKeyExpired, server::GrpcUnauthenticated>(),
    row<Cancel, server::GrpcCancelled>(),
    row<CreateStreamTwice, server::InvalidRequest>(),
    row<DataCorrupt, server::DataCorrupt>(),
    row<DbError, server::GrpcUnavailable>(),
    row<Disconnect, server::ConnectionLost>(),
    row<FileContentChange, server::GrpcInternal>(),
    row<FileExist, server::GrpcInternal>(),
    row<FileNotExist, server::NotFound>(),
    row<FsReadonly, server::FsReadonly>(),
    row<ImgNotFound, server::NotFound>(),
    row<InvalidArgument, server::GrpcInternal>(),
    row<InvalidDataStructure, server::GrpcInternal>(),
    row<InvalidDecryptPassword, server::GrpcInvalidArgument>(),
    row<InvalidRequest, server::InvalidRequest>(),
    row<InvalidToken, server::InvalidRequest>(),
    row<IOError, server::GrpcInternal>(),
    row<JobConflict, server::GrpcFailedPrecondition>(),
    row<JobForbidden, server::GrpcFailedPrecondition>(),
    row<Locked, server::GrpcUnavailable>(),
    row<NetworkError, server::GrpcDataLoss>(),
    row<NoImplement, server::APIVersionNotSupport>(),
    row<NoPerm, server::GrpcInternal>(),
    row<NoQuota, server::ServerNoQuota>(),
    row<NoSpace, server::ServerNoSpace>(),
    row<NoSuchAddress, server::GrpcUnavailable>(),
    row<NotDir, server::GrpcInternal>(),
    row<NotEnoughMemory, server::GrpcResourceExhausted>(),
    row<NotFound, server::NotFound>(),
    row<QuotaExceeded, server::GrpcFailedPrecondition>(),
    row<QuotaUpdateError, server::GrpcUnavailable>(),
    row<RequestTimeout, server::GrpcDeadlineExceeded>(),
    row<ResourceBusy, server::GrpcResourceExhausted>(),
    row<ServerInternalError, server::GrpcInternal>(),
    row<ServerTerminated, server::GrpcAborted>(),
    row<ServiceUnavailable, server::GrpcUnavailable>(),
    row<SqlConnectionFail, server::GrpcUnavailable>(),
    row<SqlDuplicate, server::DatabaseDuplicate>(),
    row<SqlMultiRec, server::DatabaseRecordNotUnique>(),
    row<SqlNoRec, server::NotFound>(),
    row<SqlNoTable, server::DatabaseTableNotFound>(),
    row<SqlWriteConflict, server::DatabaseWriteConflict>(),
    row<SslVerifyFailed, server::SslVerifyFailed>(),
    row<StopServeConnection, server::GrpcAborted>(),
    row<SubscriptionExpired, server::SubscriptionExpired>(),
    row<Timeout, server::GrpcDeadlineExceeded>(),
    row<TimeSkewError, server::ClientTimeSkew>(),
    row<Unauthorized, server::GrpcUnauthenticated>(),
    row<VerifyFail, server::GrpcInvalidArgument>(),
    row<VersionNotSupport, server::APIVersionNotSupport>(),
    row<WrongHeadMagicError, server::GrpcInternal>(),
    row<WrongTailCrcError, server::GrpcInternal>(),
};

const std::map<std::type_index, api::VersionServiceEnums_ErrorCode> ExceptionMapper::_versionServiceErrorCodeMapping = {
    codeRow<Unauthorized>(api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED),
    codeRow<server::Unauthorized>(api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED),
    codeRow<server::InvalidAccessKey>(api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED),
    codeRow<server::AccessKeyRevoked>(api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED),
    codeRow<server::ClientTimeSkew>(api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED),
    codeRow<server::InvalidSignature>(api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED),
    codeRow<NoSpace>(api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE),
    codeRow<NoQuota>(api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE),
    codeRow<server::ServerNoSpace>(api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE),
    codeRow<server::ServerNoQuota>(api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE),
    codeRow<server::TooManyRequest>(api::VersionServiceEnums_ErrorCode_ERR_TOO_MANY_REQUESTS),
    codeRow<server::JobNotExist>(api::VersionServiceEnums_ErrorCode_ERR_CANCELLED),
    codeRow<server::GrpcDataLoss>(api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_DISCONNECTED),
    codeRow<NetworkError>(api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_DISCONNECTED),
    codeRow<server::InvalidLinkKey>(api::VersionServiceEnums_ErrorCode_ERR_INVALID_LINK_KEY),
    codeRow<server::MissingLinkKey>(api::VersionServiceEnums_ErrorCode_ERR_MISSING_LINK_KEY),
    codeRow<server::ExternalStorageDataCorrupted>(api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_DATA_CORRUPTED),
    codeRow<server::UnderMaintenance>(api::VersionServiceEnums_ErrorCode_ERR_UNDER_MAINTENANCE),
    codeRow<ResourceBusy>(api::VersionServiceEnums_ErrorCode_ERR_RESOURCE_BUSY),
    codeRow<server::VaultNotMounted>(api::VersionServiceEnums_ErrorCode_ERR_VAULT_NOT_MOUNTED),
    codeRow<server::InconsistentParam>(api::VersionServiceEnums_ErrorCode_ERR_INCONSISTENT_PARAM),
    codeRow<server::ServerCapabilitiesNotSupported>(
        api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_VERSION_UNSUPPORTED),
    codeRow<server::GrpcUnimplemented>(api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_VERSION_UNSUPPORTED),
    codeRow<server::ImageProceeding>(api::VersionServiceEnums_ErrorCode_ERR_IMAGE_PROCEEDING),
    codeRow<server::FsReadonly>(api::VersionServiceEnums_ErrorCode_ERR_FS_READONLY),
    codeRow<SslVerifyFailed>(api::VersionServiceEnums_ErrorCode_ERR_SSL_VERIFY_FAILED),
    codeRow<server::SslVerifyFailed>(api::VersionServiceEnums_ErrorCode_ERR_SSL_VERIFY_FAILED),
};

std::unique_ptr<server::ServerException> ExceptionMapper::GetMappedServerException(const Exception& e)
{
    const auto found = _exceptionMapping.find(std::type_index(typeid(e)));
    if (found == _exceptionMapping.end()) {
        return makeServerException<server::GrpcUnknown>(e);
    }
    return found->second(e);
}

api::VersionServiceEnums_ErrorCode ExceptionMapper::GetMappedVersionServiceErrorCode(const Exception& e)
{
    const std::type_index type(typeid(e));
    if (type == std::type_index(typeid(DbError)) && e.getErrorCode() == kSqliteBusy) {
        return api::VersionServiceEnums_ErrorCode_ERR_RESOURCE_BUSY;
    }
    const auto found = _versionServiceErrorCodeMapping.find(type);
    return found == _versionServiceErrorCodeMapping.end() ? api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN
                                                          : found->second;
}

} // namespace orvik::exception
