#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "exception/exception_mapper.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "ovx_version.pb.h"

namespace ex = orvik::exception;
namespace srv = orvik::exception::server;
using Code = api::VersionServiceEnums_ErrorCode;

namespace {

Json::Value sampleParams()
{
    Json::Value params;
    params["volume"] = "/dev/sda1";
    params["retry"] = 3;
    return params;
}

template <typename T> std::unique_ptr<ex::Exception> make(int errorCode = 17)
{
    return std::make_unique<T>(errorCode, 299, sampleParams(), "[1]src/x.cpp:9 failed at 100%% of %s");
}

using Maker = std::unique_ptr<ex::Exception> (*)(int);

struct ServerRow {
    const char* local;
    Maker make;
    std::string expectedName;
    grpc::StatusCode status;
    int networkCode;
};

struct CodeRow {
    const char* name;
    Maker make;
    Code expected;
};

} // namespace

TEST(ExceptionMapper, MapsEveryLocalClassByItsExactClass)
{
    const ServerRow rows[] = {
        {"AccountSuspended", &make<ex::AccountSuspended>, srv::GrpcPermissionDenied::_ExceptionName,
         grpc::StatusCode::PERMISSION_DENIED, 403},
        {"AuthKeyExpired", &make<ex::AuthKeyExpired>, srv::GrpcUnauthenticated::_ExceptionName,
         grpc::StatusCode::UNAUTHENTICATED, 401},
        {"Cancel", &make<ex::Cancel>, srv::GrpcCancelled::_ExceptionName, grpc::StatusCode::CANCELLED, 499},
        {"CreateStreamTwice", &make<ex::CreateStreamTwice>, srv::InvalidRequest::_ExceptionName,
         grpc::StatusCode::INVALID_ARGUMENT, 400},
        {"DataCorrupt", &make<ex::DataCorrupt>, srv::DataCorrupt::_ExceptionName, grpc::StatusCode::INTERNAL, 500},
        {"DbError", &make<ex::DbError>, srv::GrpcUnavailable::_ExceptionName, grpc::StatusCode::UNAVAILABLE, 503},
        {"Disconnect", &make<ex::Disconnect>, srv::ConnectionLost::_ExceptionName, grpc::StatusCode::ABORTED, 409},
        {"FileContentChange", &make<ex::FileContentChange>, srv::GrpcInternal::_ExceptionName,
         grpc::StatusCode::INTERNAL, 500},
        {"FileExist", &make<ex::FileExist>, srv::GrpcInternal::_ExceptionName, grpc::StatusCode::INTERNAL, 500},
        {"FileNotExist", &make<ex::FileNotExist>, srv::NotFound::_ExceptionName, grpc::StatusCode::NOT_FOUND, 404},
        {"FsReadonly", &make<ex::FsReadonly>, srv::FsReadonly::_ExceptionName, grpc::StatusCode::FAILED_PRECONDITION,
         400},
        {"ImgNotFound", &make<ex::ImgNotFound>, srv::NotFound::_ExceptionName, grpc::StatusCode::NOT_FOUND, 404},
        {"InvalidArgument", &make<ex::InvalidArgument>, srv::GrpcInternal::_ExceptionName, grpc::StatusCode::INTERNAL,
         500},
        {"InvalidDataStructure", &make<ex::InvalidDataStructure>, srv::GrpcInternal::_ExceptionName,
         grpc::StatusCode::INTERNAL, 500},
        {"InvalidDecryptPassword", &make<ex::InvalidDecryptPassword>, srv::GrpcInvalidArgument::_ExceptionName,
         grpc::StatusCode::INVALID_ARGUMENT, 400},
        {"InvalidRequest", &make<ex::InvalidRequest>, srv::InvalidRequest::_ExceptionName,
         grpc::StatusCode::INVALID_ARGUMENT, 400},
        {"InvalidToken", &make<ex::InvalidToken>, srv::InvalidRequest::_ExceptionName,
         grpc::StatusCode::INVALID_ARGUMENT, 400},
        {"IOError", &make<ex::IOError>, srv::GrpcInternal::_ExceptionName, grpc::StatusCode::INTERNAL, 500},
        {"JobConflict", &make<ex::JobConflict>, srv::GrpcFailedPrecondition::_ExceptionName,
         grpc::StatusCode::FAILED_PRECONDITION, 400},
        {"JobForbidden", &make<ex::JobForbidden>, srv::GrpcFailedPrecondition::_ExceptionName,
         grpc::StatusCode::FAILED_PRECONDITION, 400},
        {"Locked", &make<ex::Locked>, srv::GrpcUnavailable::_ExceptionName, grpc::StatusCode::UNAVAILABLE, 503},
        {"NetworkError", &make<ex::NetworkError>, srv::GrpcDataLoss::_ExceptionName, grpc::StatusCode::DATA_LOSS, 500},
        {"NoImplement", &make<ex::NoImplement>, srv::APIVersionNotSupport::_ExceptionName,
         grpc::StatusCode::INVALID_ARGUMENT, 400},
        {"NoPerm", &make<ex::NoPerm>, srv::GrpcInternal::_ExceptionName, grpc::StatusCode::INTERNAL, 500},
        {"NoQuota", &make<ex::NoQuota>, srv::ServerNoQuota::_ExceptionName, grpc::StatusCode::FAILED_PRECONDITION, 400},
        {"NoSpace", &make<ex::NoSpace>, srv::ServerNoSpace::_ExceptionName, grpc::StatusCode::FAILED_PRECONDITION, 400},
        {"NoSuchAddress", &make<ex::NoSuchAddress>, srv::GrpcUnavailable::_ExceptionName, grpc::StatusCode::UNAVAILABLE,
         503},
        {"NotDir", &make<ex::NotDir>, srv::GrpcInternal::_ExceptionName, grpc::StatusCode::INTERNAL, 500},
        {"NotEnoughMemory", &make<ex::NotEnoughMemory>, srv::GrpcResourceExhausted::_ExceptionName,
         grpc::StatusCode::RESOURCE_EXHAUSTED, 429},
        {"NotFound", &make<ex::NotFound>, srv::NotFound::_ExceptionName, grpc::StatusCode::NOT_FOUND, 404},
        {"QuotaExceeded", &make<ex::QuotaExceeded>, srv::GrpcFailedPrecondition::_ExceptionName,
         grpc::StatusCode::FAILED_PRECONDITION, 400},
        {"QuotaUpdateError", &make<ex::QuotaUpdateError>, srv::GrpcUnavailable::_ExceptionName,
         grpc::StatusCode::UNAVAILABLE, 503},
        {"RequestTimeout", &make<ex::RequestTimeout>, srv::GrpcDeadlineExceeded::_ExceptionName,
         grpc::StatusCode::DEADLINE_EXCEEDED, 504},
        {"ResourceBusy", &make<ex::ResourceBusy>, srv::GrpcResourceExhausted::_ExceptionName,
         grpc::StatusCode::RESOURCE_EXHAUSTED, 429},
        {"ServerInternalError", &make<ex::ServerInternalError>, srv::GrpcInternal::_ExceptionName,
         grpc::StatusCode::INTERNAL, 500},
        {"ServerTerminated", &make<ex::ServerTerminated>, srv::GrpcAborted::_ExceptionName, grpc::StatusCode::ABORTED,
         409},
        {"ServiceUnavailable", &make<ex::ServiceUnavailable>, srv::GrpcUnavailable::_ExceptionName,
         grpc::StatusCode::UNAVAILABLE, 503},
        {"SqlConnectionFail", &make<ex::SqlConnectionFail>, srv::GrpcUnavailable::_ExceptionName,
         grpc::StatusCode::UNAVAILABLE, 503},
        {"SqlDuplicate", &make<ex::SqlDuplicate>, srv::DatabaseDuplicate::_ExceptionName,
         grpc::StatusCode::ALREADY_EXISTS, 409},
        {"SqlMultiRec", &make<ex::SqlMultiRec>, srv::DatabaseRecordNotUnique::_ExceptionName,
         grpc::StatusCode::INTERNAL, 500},
        {"SqlNoRec", &make<ex::SqlNoRec>, srv::NotFound::_ExceptionName, grpc::StatusCode::NOT_FOUND, 404},
        {"SqlNoTable", &make<ex::SqlNoTable>, srv::DatabaseTableNotFound::_ExceptionName, grpc::StatusCode::NOT_FOUND,
         404},
        {"SqlWriteConflict", &make<ex::SqlWriteConflict>, srv::DatabaseWriteConflict::_ExceptionName,
         grpc::StatusCode::RESOURCE_EXHAUSTED, 429},
        {"SslVerifyFailed", &make<ex::SslVerifyFailed>, srv::SslVerifyFailed::_ExceptionName,
         grpc::StatusCode::INTERNAL, 500},
        {"StopServeConnection", &make<ex::StopServeConnection>, srv::GrpcAborted::_ExceptionName,
         grpc::StatusCode::ABORTED, 409},
        {"SubscriptionExpired", &make<ex::SubscriptionExpired>, srv::SubscriptionExpired::_ExceptionName,
         grpc::StatusCode::PERMISSION_DENIED, 403},
        {"Timeout", &make<ex::Timeout>, srv::GrpcDeadlineExceeded::_ExceptionName, grpc::StatusCode::DEADLINE_EXCEEDED,
         504},
        {"TimeSkewError", &make<ex::TimeSkewError>, srv::ClientTimeSkew::_ExceptionName,
         grpc::StatusCode::UNAUTHENTICATED, 401},
        {"Unauthorized", &make<ex::Unauthorized>, srv::GrpcUnauthenticated::_ExceptionName,
         grpc::StatusCode::UNAUTHENTICATED, 401},
        {"VerifyFail", &make<ex::VerifyFail>, srv::GrpcInvalidArgument::_ExceptionName,
         grpc::StatusCode::INVALID_ARGUMENT, 400},
        {"VersionNotSupport", &make<ex::VersionNotSupport>, srv::APIVersionNotSupport::_ExceptionName,
         grpc::StatusCode::INVALID_ARGUMENT, 400},
        {"WrongHeadMagicError", &make<ex::WrongHeadMagicError>, srv::GrpcInternal::_ExceptionName,
         grpc::StatusCode::INTERNAL, 500},
        {"WrongTailCrcError", &make<ex::WrongTailCrcError>, srv::GrpcInternal::_ExceptionName,
         grpc::StatusCode::INTERNAL, 500},
        // Classes without a row, server classes included, fall back to GrpcUnknown.
        {"Exception", &make<ex::Exception>, srv::GrpcUnknown::_ExceptionName, grpc::StatusCode::UNKNOWN, 500},
        {"ImmutableTimeExpired", &make<ex::ImmutableTimeExpired>, srv::GrpcUnknown::_ExceptionName,
         grpc::StatusCode::UNKNOWN, 500},
        {"SessionExpired", &make<ex::SessionExpired>, srv::GrpcUnknown::_ExceptionName, grpc::StatusCode::UNKNOWN, 500},
        {"server::NotFound", &make<srv::NotFound>, srv::GrpcUnknown::_ExceptionName, grpc::StatusCode::UNKNOWN, 500},
        {"server::GrpcInternal", &make<srv::GrpcInternal>, srv::GrpcUnknown::_ExceptionName, grpc::StatusCode::UNKNOWN,
         500},
        {"server::ServerException", &make<srv::ServerException>, srv::GrpcUnknown::_ExceptionName,
         grpc::StatusCode::UNKNOWN, 500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.local);
        const auto input = row.make(17);
        const auto mapped = ex::ExceptionMapper::GetMappedServerException(*input);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mapped->getExceptionName(), row.expectedName);
        EXPECT_EQ(mapped->getGrpcStatusCode(), row.status);
        EXPECT_EQ(mapped->getNetworkCode(), row.networkCode);
        EXPECT_EQ(mapped->getErrorCode(), 17);
        EXPECT_EQ(mapped->getErrorParams(), sampleParams());
        EXPECT_STREQ(mapped->what(), input->what());
    }
}

TEST(ExceptionMapper, NoSpaceKeepsThrowSiteMessageAndCodeButTakesServerStatus)
{
    try {
        ORVIK_THROW(ex::NoSpace, "no space left on [%s] at 99%%", "/pv");
    } catch (const ex::NoSpace& e) {
        ex::NoSpace withNetworkCode(28, 507, e.getErrorParams(), e.what());
        const auto mapped = ex::ExceptionMapper::GetMappedServerException(withNetworkCode);
        EXPECT_NE(dynamic_cast<const srv::ServerNoSpace*>(mapped.get()), nullptr);
        EXPECT_EQ(mapped->getErrorCode(), 28);
        EXPECT_EQ(mapped->getGrpcStatusCode(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(mapped->getNetworkCode(), 400);
        EXPECT_STREQ(mapped->what(), e.what());
        EXPECT_NE(std::string(mapped->what()).find("exception_mapper_test.cpp:"), std::string::npos);
    }
}

TEST(ExceptionMapper, BacktraceIsCapturedWhereTheMappingRuns)
{
    const ex::Timeout input("[1]a.cpp:1 slow");
    const auto mapped = ex::ExceptionMapper::GetMappedServerException(input);
    const auto mentionsMapper = [](const ex::Backtrace& bt) {
        for (const auto& line : bt) {
            if (line.find("GetMappedServerException") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(mentionsMapper(input.getBacktrace()));
    EXPECT_TRUE(mentionsMapper(mapped->getBacktrace()));
}

TEST(ExceptionMapper, VersionServiceErrorCodes)
{
    const CodeRow rows[] = {
        {"Unauthorized", &make<ex::Unauthorized>, api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED},
        {"server::Unauthorized", &make<srv::Unauthorized>, api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED},
        {"server::InvalidAccessKey", &make<srv::InvalidAccessKey>, api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED},
        {"server::AccessKeyRevoked", &make<srv::AccessKeyRevoked>, api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED},
        {"server::ClientTimeSkew", &make<srv::ClientTimeSkew>, api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED},
        {"server::InvalidSignature", &make<srv::InvalidSignature>, api::VersionServiceEnums_ErrorCode_ERR_AUTH_FAILED},
        {"NoSpace", &make<ex::NoSpace>, api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE},
        {"NoQuota", &make<ex::NoQuota>, api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE},
        {"server::ServerNoSpace", &make<srv::ServerNoSpace>, api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE},
        {"server::ServerNoQuota", &make<srv::ServerNoQuota>, api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE},
        {"server::TooManyRequest", &make<srv::TooManyRequest>,
         api::VersionServiceEnums_ErrorCode_ERR_TOO_MANY_REQUESTS},
        {"server::JobNotExist", &make<srv::JobNotExist>, api::VersionServiceEnums_ErrorCode_ERR_CANCELLED},
        {"server::GrpcDataLoss", &make<srv::GrpcDataLoss>,
         api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_DISCONNECTED},
        {"NetworkError", &make<ex::NetworkError>, api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_DISCONNECTED},
        {"server::InvalidLinkKey", &make<srv::InvalidLinkKey>, api::VersionServiceEnums_ErrorCode_ERR_INVALID_LINK_KEY},
        {"server::MissingLinkKey", &make<srv::MissingLinkKey>, api::VersionServiceEnums_ErrorCode_ERR_MISSING_LINK_KEY},
        {"server::ExternalStorageDataCorrupted", &make<srv::ExternalStorageDataCorrupted>,
         api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_DATA_CORRUPTED},
        {"server::UnderMaintenance", &make<srv::UnderMaintenance>,
         api::VersionServiceEnums_ErrorCode_ERR_UNDER_MAINTENANCE},
        {"ResourceBusy", &make<ex::ResourceBusy>, api::VersionServiceEnums_ErrorCode_ERR_RESOURCE_BUSY},
        {"server::VaultNotMounted", &make<srv::VaultNotMounted>,
         api::VersionServiceEnums_ErrorCode_ERR_VAULT_NOT_MOUNTED},
        {"server::InconsistentParam", &make<srv::InconsistentParam>,
         api::VersionServiceEnums_ErrorCode_ERR_INCONSISTENT_PARAM},
        {"server::ServerCapabilitiesNotSupported", &make<srv::ServerCapabilitiesNotSupported>,
         api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_VERSION_UNSUPPORTED},
        {"server::GrpcUnimplemented", &make<srv::GrpcUnimplemented>,
         api::VersionServiceEnums_ErrorCode_ERR_DESTINATION_VERSION_UNSUPPORTED},
        {"server::ImageProceeding", &make<srv::ImageProceeding>,
         api::VersionServiceEnums_ErrorCode_ERR_IMAGE_PROCEEDING},
        {"server::FsReadonly", &make<srv::FsReadonly>, api::VersionServiceEnums_ErrorCode_ERR_FS_READONLY},
        {"SslVerifyFailed", &make<ex::SslVerifyFailed>, api::VersionServiceEnums_ErrorCode_ERR_SSL_VERIFY_FAILED},
        {"server::SslVerifyFailed", &make<srv::SslVerifyFailed>,
         api::VersionServiceEnums_ErrorCode_ERR_SSL_VERIFY_FAILED},
        // Exact class only: subclasses and classes without a row are unknown.
        {"DataCorrupt", &make<ex::DataCorrupt>, api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN},
        {"FileNotExist", &make<ex::FileNotExist>, api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN},
        {"server::ReAuthenticationNeeded", &make<srv::ReAuthenticationNeeded>,
         api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN},
        {"server::AgentCapabilitiesNotSupported", &make<srv::AgentCapabilitiesNotSupported>,
         api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN},
        {"Exception", &make<ex::Exception>, api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ex::ExceptionMapper::GetMappedVersionServiceErrorCode(*row.make(17)), row.expected);
    }
}

TEST(ExceptionMapper, BusyDatabaseIsResourceBusyOtherDatabaseErrorsAreUnknown)
{
    struct Case {
        Maker make;
        int errorCode;
        Code expected;
    };
    const Case cases[] = {
        {&make<ex::DbError>, 5, api::VersionServiceEnums_ErrorCode_ERR_RESOURCE_BUSY},
        {&make<ex::DbError>, 1, api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN},
        {&make<ex::DbError>, 0, api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN},
        // The busy code means nothing for other classes.
        {&make<ex::SqlNoRec>, 5, api::VersionServiceEnums_ErrorCode_ERR_UNKNOWN},
        {&make<ex::NoSpace>, 5, api::VersionServiceEnums_ErrorCode_ERR_NO_SPACE},
    };
    for (const auto& c : cases) {
        const auto e = c.make(c.errorCode);
        SCOPED_TRACE(e->getExceptionName() + " code " + std::to_string(c.errorCode));
        EXPECT_EQ(ex::ExceptionMapper::GetMappedVersionServiceErrorCode(*e), c.expected);
    }
}
