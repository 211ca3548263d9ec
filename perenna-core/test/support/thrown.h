#pragma once

#include <grpcpp/support/status_code_enum.h>
#include <json/value.h>

#include <functional>
#include <optional>
#include <string>

#include "orvik/exception/exception_base.h"
#include "palisor/testing/expect_error.h"

namespace core_test {

// What an error-model exception carried.
struct Thrown {
    std::string name;
    int errorCode = 0;
    int networkCode = 0;
    grpc::StatusCode status = grpc::StatusCode::OK;
    Json::Value params;
    std::string message;
};

// What the call threw, or nothing when it returned.
inline std::optional<Thrown> thrownBy(const std::function<void()>& call)
{
    try {
        call();
    } catch (const orvik::exception::Exception& e) {
        return Thrown{e.getExceptionName(),  e.getErrorCode(),   e.getNetworkCode(),
                      e.getGrpcStatusCode(), e.getErrorParams(), e.what()};
    }
    return std::nullopt;
}

// The message the call threw as ExceptionClass without its "[pid]file:line " throw-site prefix.
template <typename ExceptionClass> std::string reasonOf(const std::function<void()>& call)
{
    const std::string what = palisor::testing::messageOf<ExceptionClass>(call);
    return what.substr(what.find(' ') + 1);
}

} // namespace core_test
