#pragma once

#include <grpcpp/support/status_code_enum.h>
#include <json/value.h>

#include <functional>
#include <map>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace grpc {
class Status;
}

namespace orvik::exception {

// Returns for OK; otherwise throws the class the error record names, else the class of the
// status code (refined by the transform rules for transport failures).
void throwFromGrpcStatus(const grpc::Status& status, const Json::Value& record);

// Turns a failed gRPC status into a typed exception. For UNKNOWN, INTERNAL, UNAVAILABLE and
// UNAUTHENTICATED, keywords in the message pick a more specific class first.
class ExceptionTransformer {
public:
    ExceptionTransformer() = delete;

    [[noreturn]] static void ThrowFromGrpcStatus(grpc::StatusCode code, const Json::Value& errorParams,
                                                 const std::string& message);

private:
    using ThrowFunc = void (*)(const Json::Value& errorParams, const std::string& message);
    using TransformRule =
        std::pair<std::string, std::function<void(const Json::Value& errorParams, const std::string& message)>>;

    template <typename CurrentException>
    [[noreturn]] static void _TransformGrpcException(const Json::Value& errorParams, const std::string& message);

    template <typename T>
    [[noreturn]] static void _ThrowGrpcException(const Json::Value& errorParams, const std::string& message);

    static const ThrowFunc _DataLossThrowFunc;
    static const ThrowFunc _SslVerifyFailedThrowFunc;
    static const ThrowFunc _ReAuthThrowFunc;
    static const std::map<std::type_index, std::vector<TransformRule>> _TransformRulesMapping;
};

} // namespace orvik::exception
