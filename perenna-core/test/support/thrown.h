#pragma once

#include <grpcpp/support/status_code_enum.h>
#include <json/value.h>

#include <functional>
#include <optional>
#include <string>

#include "orvik/exception/exception_base.h"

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

// The text after the "[pid]file:line " prefix of the message the call threw as ExceptionClass.
template <typename ExceptionClass> std::string messageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ExceptionClass& e) {
        const std::string what = e.what();
        return what.substr(what.find(' ') + 1);
    }
    return "<nothing thrown>";
}

} // namespace core_test
