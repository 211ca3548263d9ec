#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "exception/grpc_status.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "support/thrown.h"

namespace ex = orvik::exception;
namespace srv = orvik::exception::server;

namespace {

using core_test::Thrown;
using core_test::thrownBy;

Json::Value params()
{
    Json::Value p;
    p["job"] = 42;
    return p;
}

// A record without a class name, as a server sends for a plain status.
Json::Value anonymousRecord(const std::string& message, int errorCode = 0)
{
    Json::Value record;
    record["error_code"] = errorCode;
    record["error_params"] = params();
    record["error_msg"] = message;
    return record;
}

std::optional<Thrown> fromStatus(grpc::StatusCode code, const Json::Value& record)
{
    return thrownBy([&] { ex::throwFromGrpcStatus(grpc::Status(code, "status text"), record); });
}

// A class chosen by the status keeps the record's message and params but not its error code.
void expectStatusClass(const std::optional<Thrown>& thrown, const std::string& name, grpc::StatusCode status,
                       int networkCode, const std::string& message)
{
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->name, name);
    EXPECT_EQ(thrown->status, status);
    EXPECT_EQ(thrown->networkCode, networkCode);
    EXPECT_EQ(thrown->errorCode, 0);
    EXPECT_EQ(thrown->params, params());
    EXPECT_EQ(thrown->message, message);
}

} // namespace

TEST(GrpcStatus, EachStatusCodeThrowsItsClass)
{
    struct Row {
        int code;
        std::string name;
        grpc::StatusCode status;
        int networkCode;
    };
    const Row rows[] = {
        {1, srv::GrpcCancelled::_ExceptionName, grpc::StatusCode::CANCELLED, 499},
        {2, srv::GrpcUnknown::_ExceptionName, grpc::StatusCode::UNKNOWN, 500},
        {3, srv::GrpcInvalidArgument::_ExceptionName, grpc::StatusCode::INVALID_ARGUMENT, 400},
        {4, srv::GrpcDeadlineExceeded::_ExceptionName, grpc::StatusCode::DEADLINE_EXCEEDED, 504},
        {5, srv::GrpcNotFound::_ExceptionName, grpc::StatusCode::NOT_FOUND, 404},
        {6, srv::GrpcAlreadyExists::_ExceptionName, grpc::StatusCode::ALREADY_EXISTS, 409},
        {7, srv::GrpcPermissionDenied::_ExceptionName, grpc::StatusCode::PERMISSION_DENIED, 403},
        {8, srv::GrpcResourceExhausted::_ExceptionName, grpc::StatusCode::RESOURCE_EXHAUSTED, 429},
        {9, srv::GrpcFailedPrecondition::_ExceptionName, grpc::StatusCode::FAILED_PRECONDITION, 400},
        {10, srv::GrpcAborted::_ExceptionName, grpc::StatusCode::ABORTED, 409},
        {11, srv::GrpcOutOfRange::_ExceptionName, grpc::StatusCode::OUT_OF_RANGE, 400},
        {12, srv::GrpcUnimplemented::_ExceptionName, grpc::StatusCode::UNIMPLEMENTED, 501},
        {13, srv::GrpcInternal::_ExceptionName, grpc::StatusCode::INTERNAL, 500},
        {14, srv::GrpcUnavailable::_ExceptionName, grpc::StatusCode::UNAVAILABLE, 503},
        {15, srv::GrpcDataLoss::_ExceptionName, grpc::StatusCode::DATA_LOSS, 500},
        {16, srv::GrpcUnauthenticated::_ExceptionName, grpc::StatusCode::UNAUTHENTICATED, 401},
    };
    // The record's error code is not carried over when the class comes from the status.
    const Json::Value record = anonymousRecord("disk 100% full", 77);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        expectStatusClass(fromStatus(static_cast<grpc::StatusCode>(row.code), record), row.name, row.status,
                          row.networkCode, "disk 100% full");
    }
}

TEST(GrpcStatus, OkNeverThrowsEvenWithANamedRecord)
{
    Json::Value record = anonymousRecord("m");
    record["name"] = ex::NoSpace::_ExceptionName;
    EXPECT_FALSE(fromStatus(grpc::StatusCode::OK, record).has_value());
    EXPECT_FALSE(fromStatus(grpc::StatusCode::OK, Json::Value(Json::arrayValue)).has_value());
}

TEST(GrpcStatus, StatusOutsideTheTableGivesTheBaseClass)
{
    const auto thrown = fromStatus(static_cast<grpc::StatusCode>(17), anonymousRecord("odd %s", 9));
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->name, ex::Exception::_ExceptionName);
    EXPECT_EQ(thrown->message, "unknown grpc status[17] with [odd %s]");
    EXPECT_EQ(thrown->errorCode, 0);
    EXPECT_EQ(thrown->params, params());
}

TEST(GrpcStatus, NamedRecordWinsOverTheStatusCode)
{
    Json::Value record = anonymousRecord("[7]srv.go:12 job gone", 31);
    record["name"] = "orvik::exception::server::JobNotExist";
    for (int code = 1; code <= 17; ++code) {
        SCOPED_TRACE(code);
        const auto thrown = fromStatus(static_cast<grpc::StatusCode>(code), record);
        ASSERT_TRUE(thrown.has_value());
        EXPECT_EQ(thrown->name, srv::JobNotExist::_ExceptionName);
        EXPECT_EQ(thrown->errorCode, 31);
        EXPECT_EQ(thrown->networkCode, 404);
        EXPECT_EQ(thrown->message, "[7]srv.go:12 job gone");
    }

    record["name"] = ex::NoSpace::_ExceptionName;
    const auto local = fromStatus(grpc::StatusCode::INTERNAL, record);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->name, ex::NoSpace::_ExceptionName);
    EXPECT_EQ(local->networkCode, 0);
    EXPECT_EQ(local->errorCode, 31);

    // A name nobody knows falls through to the status code.
    record["name"] = "NoSpace";
    const auto unknownName = fromStatus(grpc::StatusCode::NOT_FOUND, record);
    ASSERT_TRUE(unknownName.has_value());
    EXPECT_EQ(unknownName->name, srv::GrpcNotFound::_ExceptionName);
    EXPECT_EQ(unknownName->errorCode, 0);
}

TEST(GrpcStatus, TransformRulesRefineTransportFailures)
{
    struct Row {
        grpc::StatusCode code;
        std::string message;
        std::string name;
        grpc::StatusCode status;
        int networkCode;
    };
    const std::string dataLoss = srv::GrpcDataLoss::_ExceptionName;
    const auto DL = grpc::StatusCode::DATA_LOSS;
    const Row rows[] = {
        {grpc::StatusCode::UNKNOWN, "x Stream removed y", dataLoss, DL, 500},
        {grpc::StatusCode::UNKNOWN, "Error in HTTP transport completing operation: eof", dataLoss, DL, 500},
        {grpc::StatusCode::UNKNOWN, "Error in HTTP transport completing operation:", srv::GrpcUnknown::_ExceptionName,
         grpc::StatusCode::UNKNOWN, 500},
        {grpc::StatusCode::UNKNOWN, "stream removed", srv::GrpcUnknown::_ExceptionName, grpc::StatusCode::UNKNOWN, 500},
        {grpc::StatusCode::UNAVAILABLE, "ipv4:1.2.3.4: Failed to connect to remote host: refused", dataLoss, DL, 500},
        {grpc::StatusCode::UNAVAILABLE, "tcp handshaker shutdown", dataLoss, DL, 500},
        {grpc::StatusCode::UNAVAILABLE, "ssl: certificate verify failed", ex::SslVerifyFailed::_ExceptionName,
         grpc::StatusCode::INTERNAL, 0},
        {grpc::StatusCode::UNAVAILABLE, "WSA Error", dataLoss, DL, 500},
        {grpc::StatusCode::UNAVAILABLE, "socket is null", dataLoss, DL, 500},
        {grpc::StatusCode::UNAVAILABLE, "Remote storage is disconnected", dataLoss, DL, 500},
        {grpc::StatusCode::UNAVAILABLE, "keepalive watchdog timeout", dataLoss, DL, 500},
        {grpc::StatusCode::UNAVAILABLE, "connection refused", srv::GrpcUnavailable::_ExceptionName,
         grpc::StatusCode::UNAVAILABLE, 503},
        // The earlier rule of the list wins, not the earlier position in the message.
        {grpc::StatusCode::UNAVAILABLE, "certificate verify failed; Failed to connect to remote host", dataLoss, DL,
         500},
        {grpc::StatusCode::INTERNAL, "Received RST_STREAM with error code 2", dataLoss, DL, 500},
        {grpc::StatusCode::INTERNAL, "Stream removed", srv::GrpcInternal::_ExceptionName, grpc::StatusCode::INTERNAL,
         500},
        {grpc::StatusCode::UNAUTHENTICATED, R"({"error":{"invalid_nonce":true}})",
         srv::ReAuthenticationNeeded::_ExceptionName, grpc::StatusCode::UNAUTHENTICATED, 401},
        {grpc::StatusCode::UNAUTHENTICATED, "invalid_nonce", srv::GrpcUnauthenticated::_ExceptionName,
         grpc::StatusCode::UNAUTHENTICATED, 401},
        {grpc::StatusCode::UNAUTHENTICATED, R"("invalid_nonce" :)", srv::GrpcUnauthenticated::_ExceptionName,
         grpc::StatusCode::UNAUTHENTICATED, 401},
        // Keywords of other codes do nothing for codes without rules.
        {grpc::StatusCode::DATA_LOSS, "socket is null", dataLoss, DL, 500},
        {grpc::StatusCode::ABORTED, "Stream removed", srv::GrpcAborted::_ExceptionName, grpc::StatusCode::ABORTED, 409},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        expectStatusClass(fromStatus(row.code, anonymousRecord(row.message, 5)), row.name, row.status, row.networkCode,
                          row.message);
    }
}

TEST(GrpcStatus, RulesLookAtTheRecordMessageNotTheStatusText)
{
    const auto thrown = thrownBy([] {
        ex::throwFromGrpcStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Failed to connect to remote host"),
                                anonymousRecord("busy"));
    });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->name, srv::GrpcUnavailable::_ExceptionName);
}

TEST(GrpcStatus, UnreadableRecordThrowsTheParseError)
{
    Json::Value record(Json::arrayValue);
    record.append("Failed to connect to remote host");
    const auto thrown = fromStatus(grpc::StatusCode::UNAVAILABLE, record);
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->name, ex::Exception::_ExceptionName);
    EXPECT_NE(thrown->message.find(R"(parse json[["Failed to connect to remote host"]] failed, what [)"),
              std::string::npos)
        << thrown->message;
}

TEST(GrpcStatus, TransformerNeverReturnsEvenForOk)
{
    const auto thrown =
        thrownBy([] { ex::ExceptionTransformer::ThrowFromGrpcStatus(grpc::StatusCode::OK, params(), "m"); });
    ASSERT_TRUE(thrown.has_value());
    EXPECT_EQ(thrown->name, ex::Exception::_ExceptionName);
    EXPECT_EQ(thrown->message, "unknown grpc status[0] with [m]");
}
