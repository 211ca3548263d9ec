#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/fmt/json.h"
#include "orvik/grpc/status.h"
#include "support/thrown.h"

namespace {

// A context that made no call: the method part of the message stays empty.
core_test::Thrown checked(grpc::StatusCode code, const std::string& detail)
{
    const grpc::ClientContext context;
    const auto thrown = core_test::thrownBy([&] { orvik::Grpc::checkResponse(context, grpc::Status(code, detail)); });
    return thrown.value_or(core_test::Thrown{"<nothing thrown>"});
}

TEST(CheckResponse, TurnsTheServerRecordIntoItsNamedClass)
{
    Json::Value record(Json::objectValue);
    record["name"] = "orvik::exception::server::PodShutdown";
    record["error_code"] = 1234;
    record["error_params"]["pod"] = "backup-0";
    record["error_msg"] = "pod is shutting down";
    const std::string detail = orvik::fmt::to_string(record);

    const auto thrown = checked(grpc::StatusCode::UNAVAILABLE, detail);
    EXPECT_EQ(thrown.name, "orvik::exception::server::PodShutdown");
    EXPECT_EQ(thrown.errorCode, 1234);
    EXPECT_EQ(thrown.params["pod"].asString(), "backup-0");
    EXPECT_EQ(thrown.status, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(thrown.message, "send [] failed, detail[" + detail + "]");
}

TEST(CheckResponse, OtherDetailsGiveTheClassOfTheStatusCode)
{
    struct Case {
        grpc::StatusCode code;
        std::string detail;
        std::string name;
    };
    const Case cases[] = {
        {grpc::StatusCode::NOT_FOUND, "no such file", "orvik::exception::server::GrpcNotFound"},
        {grpc::StatusCode::UNAVAILABLE, "", "orvik::exception::server::GrpcUnavailable"},
        {grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded", "orvik::exception::server::GrpcDeadlineExceeded"},
        {grpc::StatusCode::UNIMPLEMENTED, "[1,2]", "orvik::exception::server::GrpcUnimplemented"},
        {grpc::StatusCode::INTERNAL, "{}", "orvik::exception::server::GrpcInternal"},
        {grpc::StatusCode::PERMISSION_DENIED, R"({"name":"no::such::Class"})",
         "orvik::exception::server::GrpcPermissionDenied"},
    };
    for (const Case& c : cases) {
        const auto thrown = checked(c.code, c.detail);
        EXPECT_EQ(thrown.name, c.name) << c.detail;
        EXPECT_EQ(thrown.message, "send [] failed, detail[" + c.detail + "]");
    }
    EXPECT_EQ(checked(grpc::StatusCode::OK, "ignored").name, "<nothing thrown>");
}

TEST(StatusCodeNames, StandardNamesAndNotApplicable)
{
    EXPECT_EQ(orvik::Grpc::toStatusCodeString(grpc::StatusCode::OK), "OK");
    EXPECT_EQ(orvik::Grpc::toStatusCodeString(grpc::StatusCode::DEADLINE_EXCEEDED), "DEADLINE_EXCEEDED");
    EXPECT_EQ(orvik::Grpc::toStatusCodeString(grpc::StatusCode::UNAUTHENTICATED), "UNAUTHENTICATED");
    EXPECT_EQ(orvik::Grpc::toStatusCodeString(static_cast<grpc::StatusCode>(17)), "N/A");
    EXPECT_EQ(orvik::Grpc::toStatusCodeString(static_cast<grpc::StatusCode>(-1)), "N/A");
    EXPECT_EQ(orvik::Grpc::getStatusString(grpc::Status(grpc::StatusCode::ABORTED, "x")), "ABORTED");
}

} // namespace
