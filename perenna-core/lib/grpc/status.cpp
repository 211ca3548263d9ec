#include "orvik/grpc/status.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <json/value.h>

#include <array>

#include "call_info.h"
#include "exception/grpc_status.h"
#include "orvik/exception/exception_base.h"
#include "orvik/fmt/json.h"
#include "orvik/util/sprintf.h"

namespace orvik::Grpc {

namespace {

// The server's own record when the detail is one; otherwise the detail as a name that matches no class.
Json::Value recordFromDetail(const std::string& detail)
{
    try {
        return orvik::fmt::to_json(detail);
    } catch (...) {
        Json::Value record(Json::objectValue);
        record["name"] = detail;
        return record;
    }
}

[[noreturn]] void throw_grpc_error(const grpc::ClientContext& context, const grpc::Status& status)
{
    const auto callInfo = findCallInfo(context);
    const std::string method = callInfo ? callInfo->method : "";
    const std::string& detail = status.error_message();
    const std::string msg = orvik::util::sprintf("send [%s] failed, detail[%s]", method.c_str(), detail.c_str());

    Json::Value record(Json::objectValue);
    if (!detail.empty()) {
        Json::Value parsed = recordFromDetail(detail);
        if (parsed.isObject() && !parsed.empty()) {
            record = std::move(parsed);
        }
    }
    record["error_msg"] = msg;
    orvik::exception::throwFromGrpcStatus(status, record);
    // Not reached for a failed status; kept so that the function never returns.
    throw orvik::exception::Exception(msg);
}

} // namespace

void checkResponse(const grpc::ClientContext& context, const grpc::Status& status)
{
    if (status.ok()) {
        return;
    }
    throw_grpc_error(context, status);
}

std::string toStatusCodeString(grpc::StatusCode code)
{
    static constexpr std::array<const char*, 17> Names = {
        "OK",        "CANCELLED",       "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
        "NOT_FOUND", "ALREADY_EXISTS",  "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
        "ABORTED",   "OUT_OF_RANGE",    "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
        "DATA_LOSS", "UNAUTHENTICATED",
    };
    const auto index = static_cast<int>(code);
    return index >= 0 && index < static_cast<int>(Names.size()) ? Names[index] : "N/A";
}

std::string getStatusString(const grpc::Status& status)
{
    return toStatusCodeString(status.error_code());
}

} // namespace orvik::Grpc
