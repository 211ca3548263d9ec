#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "orvik/exception/error_json.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"
#include "support/thrown.h"

namespace ex = orvik::exception;
namespace srv = orvik::exception::server;

namespace {

using core_test::thrownBy;

Json::Value sampleParams()
{
    Json::Value params;
    params["path"] = "/pv/a";
    params["sizes"].append(1);
    params["sizes"].append(2);
    return params;
}

// Classes with a status of their own replace the network code of the record's receiver.
template <typename T>
constexpr bool hasOwnStatus = std::is_base_of_v<srv::ServerException, T> && !std::is_same_v<srv::ServerException, T>;

template <typename T> void expectRoundTrip()
{
    SCOPED_TRACE(T::_ExceptionName);
    const T original(28, 299, sampleParams(), "[1]lib/x.cpp:7 write failed at 100%% [%s]");
    const Json::Value record = original.toJson();
    EXPECT_EQ(record["name"].asString(), T::_ExceptionName);

    constexpr int receivedNetworkCode = 507;
    try {
        ex::throwFromJson(record, receivedNetworkCode);
        ADD_FAILURE() << "nothing thrown";
    } catch (const ex::Exception& e) {
        EXPECT_EQ(typeid(e), typeid(T));
        EXPECT_STREQ(e.what(), original.what());
        EXPECT_EQ(e.getErrorCode(), 28);
        EXPECT_EQ(e.getErrorParams(), sampleParams());
        EXPECT_EQ(e.getGrpcStatusCode(), original.getGrpcStatusCode());
        const int expectedNetworkCode =
            hasOwnStatus<T> ? ex::to_http_code(original.getGrpcStatusCode()) : receivedNetworkCode;
        EXPECT_EQ(e.getNetworkCode(), expectedNetworkCode);
    }
}

template <typename... Classes> void expectRoundTripOfEach()
{
    (expectRoundTrip<Classes>(), ...);
}

Json::Value parsed(const char* text)
{
    Json::Value value;
    std::istringstream stream(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &value, &errors)) << errors;
    return value;
}

} // namespace

TEST(ErrorJson, RecordHasTheFourMembers)
{
    const ex::NoSpace e(28, 507, sampleParams(), "[1]a.cpp:2 full");
    const Json::Value record = e.toJson();
    EXPECT_EQ(record.size(), 4u);
    EXPECT_EQ(record["name"], Json::Value("orvik::exception::NoSpace"));
    EXPECT_TRUE(record["error_code"].isInt());
    EXPECT_EQ(record["error_code"].asInt(), 28);
    EXPECT_EQ(record["error_params"], sampleParams());
    EXPECT_EQ(record["error_msg"], Json::Value("[1]a.cpp:2 full"));

    const ex::Timeout nullParams(0, Json::Value(), "t");
    EXPECT_TRUE(nullParams.toJson()["error_params"].isNull());
    EXPECT_TRUE(nullParams.toJson().isMember("error_params"));
}

TEST(ErrorJson, EveryClassComesBackAsItself)
{
    expectRoundTripOfEach<
        ex::Exception, ex::InvalidArgument, ex::InvalidRequest, ex::InvalidDataStructure, ex::Cancel, ex::NotFound,
        ex::FileNotExist, ex::FileExist, ex::FileContentChange, ex::NotDir, ex::NoSpace, ex::NoPerm, ex::NoQuota,
        ex::FsReadonly, ex::IOError, ex::DataCorrupt, ex::Locked, ex::Timeout, ex::Disconnect, ex::VerifyFail,
        ex::DbError, ex::SqlConnectionFail, ex::SqlNoRec, ex::SqlMultiRec, ex::SqlWriteConflict, ex::SqlDuplicate,
        ex::SqlNoTable, ex::ResourceBusy, ex::InvalidToken, ex::NetworkError, ex::NoSuchAddress, ex::Unauthorized,
        ex::RequestTimeout, ex::ServerInternalError, ex::ServiceUnavailable, ex::ImgNotFound, ex::NotEnoughMemory,
        ex::VersionNotSupport, ex::TimeSkewError, ex::WrongHeadMagicError, ex::WrongTailCrcError, ex::QuotaUpdateError,
        ex::QuotaExceeded, ex::SubscriptionExpired, ex::CreateStreamTwice, ex::ServerTerminated,
        ex::InvalidDecryptPassword, ex::JobConflict, ex::JobForbidden, ex::AccountSuspended, ex::StopServeConnection,
        ex::AuthKeyExpired, ex::NoImplement, ex::SslVerifyFailed, ex::ImmutableTimeExpired, ex::SessionExpired>();
    expectRoundTripOfEach<
        srv::ServerException, srv::GrpcInvalidArgument, srv::GrpcFailedPrecondition, srv::GrpcOutOfRange,
        srv::GrpcUnauthenticated, srv::GrpcPermissionDenied, srv::GrpcNotFound, srv::GrpcAlreadyExists,
        srv::GrpcAborted, srv::GrpcResourceExhausted, srv::GrpcCancelled, srv::GrpcUnknown, srv::GrpcInternal,
        srv::GrpcDataLoss, srv::GrpcUnimplemented, srv::GrpcUnavailable, srv::GrpcDeadlineExceeded, srv::InvalidRequest,
        srv::NotFound, srv::DataCorrupt, srv::JobNotExist, srv::DatabaseTableNotFound, srv::DatabaseRecordNotFound,
        srv::DatabaseRecordNotUnique, srv::DatabaseDuplicate, srv::DatabaseWriteConflict, srv::ConnectionLost,
        srv::PortalMissing, srv::PortalPathNotFound, srv::PortalPathNotDir, srv::PortalFileTypeNotSupport,
        srv::KeyPairNotFound, srv::APIVersionNotSupport, srv::SubscriptionExpired, srv::VyreUserNoPermission,
        srv::MSP_UserNoPermission, srv::DeviceAccessDenied, srv::AgentCapabilitiesNotSupported,
        srv::ServerCapabilitiesNotSupported, srv::PodShutdown, srv::NeedResume, srv::CanNotResume, srv::TooManyRequest,
        srv::RefFileExists, srv::ImageProceeding, srv::InvalidSignature, srv::InvalidAccessKey, srv::AccessKeyRevoked,
        srv::ClientTimeSkew, srv::ReAuthenticationNeeded, srv::Unauthorized, srv::StorageConnectionNotFound,
        srv::ExternalStorageNotFound, srv::ImmutableViolation, srv::ServerNoSpace, srv::ServerNoQuota,
        srv::InvalidLinkKey, srv::MissingLinkKey, srv::InvalidLinkKeyVersion, srv::UnderMaintenance,
        srv::VaultNotMounted, srv::InconsistentParam, srv::FsReadonly, srv::ExternalStorageDataCorrupted,
        srv::SslVerifyFailed>();
}

TEST(ErrorJson, NetworkCodeOfStatusClassesComesFromTheStatus)
{
    struct Row {
        std::string name;
        int expectedNetworkCode;
    };
    const Row rows[] = {
        {"orvik::exception::server::GrpcNotFound", 404},
        {"orvik::exception::server::JobNotExist", 404},
        {"orvik::exception::server::ReAuthenticationNeeded", 401},
        {"orvik::exception::server::ServerException", 507},
        {"orvik::exception::NoSpace", 507},
        {"orvik::exception::Exception", 507},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Json::Value record;
        record["name"] = row.name;
        const auto thrown = thrownBy([&] { ex::throwFromJson(record, 507); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(thrown->name, row.name);
        EXPECT_EQ(thrown->networkCode, row.expectedNetworkCode);
    }
}

TEST(ErrorJson, UnknownOrMissingNameGivesTheBaseClassWithTheRecordContent)
{
    const char* const names[] = {"NoSpace", "orvik::exception::nospace", "orvik::exception::server::Nope", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        Json::Value record;
        record["name"] = name;
        record["error_code"] = 12;
        record["error_params"] = sampleParams();
        record["error_msg"] = "[9]b.cpp:3 gone %d";
        const auto thrown = thrownBy([&] { ex::throwFromJson(record, 418); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(thrown->name, ex::Exception::_ExceptionName);
        EXPECT_EQ(thrown->errorCode, 12);
        EXPECT_EQ(thrown->networkCode, 418);
        EXPECT_EQ(thrown->params, sampleParams());
        EXPECT_EQ(thrown->message, "[9]b.cpp:3 gone %d");
    }
}

TEST(ErrorJson, ParseTakesWhatIsUsableMemberByMember)
{
    struct Row {
        const char* record;
        std::string name;
        int errorCode;
        Json::Value params;
        std::string message;
    };
    Json::Value objectParams;
    objectParams["a"] = 1;
    const Row rows[] = {
        {"{}", "", 0, Json::Value(), ""},
        {"null", "", 0, Json::Value(), ""},
        {R"({"error_code":"5"})", "", 0, Json::Value(), ""},
        {R"({"error_code":1.5})", "", 0, Json::Value(), ""},
        {R"({"error_code":2.0})", "", 2, Json::Value(), ""},
        {R"({"error_code":-2147483648})", "", -2147483648, Json::Value(), ""},
        {R"({"error_code":2147483648})", "", 0, Json::Value(), ""},
        {R"({"error_code":true})", "", 0, Json::Value(), ""},
        {R"({"error_params":[1,2]})", "", 0, Json::Value(), ""},
        {R"({"error_params":"x"})", "", 0, Json::Value(), ""},
        {R"({"error_params":{"a":1}})", "", 0, objectParams, ""},
        {R"({"name":12,"error_msg":true})", "12", 0, Json::Value(), "true"},
        {R"({"name":null,"error_msg":null})", "", 0, Json::Value(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.record);
        const auto [name, errorCode, params, message] = ex::parseFromJson(parsed(row.record));
        EXPECT_EQ(name, row.name);
        EXPECT_EQ(errorCode, row.errorCode);
        EXPECT_EQ(params, row.params);
        EXPECT_EQ(message, row.message);
    }
}

TEST(ErrorJson, EmptyRecordRethrowsAsBaseClassWithEmptyMessage)
{
    for (const char* text : {"{}", "null"}) {
        SCOPED_TRACE(text);
        const auto thrown = thrownBy([&] { ex::throwFromJson(parsed(text), 0); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(thrown->name, ex::Exception::_ExceptionName);
        EXPECT_EQ(thrown->message, "");
        EXPECT_TRUE(thrown->params.isNull());
    }
}

TEST(ErrorJson, UnreadableRecordThrowsParseErrorFromThisUnit)
{
    const std::string prefix = "[" + std::to_string(::getpid()) + "]perenna-core/lib/exception/error_json.cpp:";
    const char* const records[] = {R"([1,"a"])", R"("text")", R"({"name":["a"]})", R"({"error_msg":{"k":1}})"};
    for (const char* text : records) {
        SCOPED_TRACE(text);
        const Json::Value record = parsed(text);
        const auto thrown = thrownBy([&] { ex::parseFromJson(record); });
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(thrown->name, ex::Exception::_ExceptionName);
        EXPECT_EQ(thrown->message.rfind(prefix, 0), 0u) << thrown->message;
        const std::string expected = std::string(" parse json[") + text + "] failed, what [";
        EXPECT_NE(thrown->message.find(expected), std::string::npos) << thrown->message;
    }
}

TEST(ErrorJson, ThrowSiteErrorCrossesTheBoundaryUnchanged)
{
    Json::Value record;
    try {
        ORVIK_THROW(ex::NoSpace, "no room for [%s] (100%%)", "/pv/x");
    } catch (const ex::Exception& e) {
        ex::NoSpace withCode(28, e.getErrorParams(), e.what());
        record = withCode.toJson();
    }
    try {
        ex::throwFromJson(record, 0);
    } catch (const ex::NoSpace& e) {
        EXPECT_EQ(e.getErrorCode(), 28);
        EXPECT_EQ(std::string(e.what()).rfind(
                      "[" + std::to_string(::getpid()) + "]perenna-core/test/error_json_test.cpp:", 0),
                  0u);
        EXPECT_NE(std::string(e.what()).find("no room for [/pv/x] (100%)"), std::string::npos);
        return;
    }
    FAIL() << "not rethrown as NoSpace";
}
