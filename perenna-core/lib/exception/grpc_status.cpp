#include "exception/grpc_status.h"

#include <grpcpp/support/status.h>

#include <typeinfo>

#include "orvik/exception/error_json.h"
#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "orvik/exception/throw.h"

namespace orvik::exception {

// No format arguments: the server's message is kept as it stands.
template <typename T>
void ExceptionTransformer::_ThrowGrpcException(const Json::Value& errorParams, const std::string& message)
{
    throw T(errorParams, message.c_str());
}

template <typename CurrentException>
void ExceptionTransformer::_TransformGrpcException(const Json::Value& errorParams, const std::string& message)
{
    const auto rules = _TransformRulesMapping.find(std::type_index(typeid(CurrentException)));
    if (rules == _TransformRulesMapping.end()) {
        ORVIK_THROW(Exception, "exception is not defined in transform mapping yet");
    }
    for (const auto& [keyword, throwFunc] : rules->second) {
        if (message.find(keyword) != std::string::npos) {
            throwFunc(errorParams, message);
        }
    }
    _ThrowGrpcException<CurrentException>(errorParams, message);
}

const ExceptionTransformer::ThrowFunc ExceptionTransformer::_DataLossThrowFunc =
    &ExceptionTransformer::_ThrowGrpcException<server::GrpcDataLoss>;
const ExceptionTransformer::ThrowFunc ExceptionTransformer::_SslVerifyFailedThrowFunc =
    &ExceptionTransformer::_ThrowGrpcException<SslVerifyFailed>;
const ExceptionTransformer::ThrowFunc ExceptionTransformer::_ReAuthThrowFunc =
    &ExceptionTransformer::_ThrowGrpcException<server::ReAuthenticationNeeded>;

// Transport failures that reach us under a generic status, tried in order.
const std::map<std::type_index, std::vector<ExceptionTransformer::TransformRule>>
    ExceptionTransformer::_TransformRulesMapping = {
        {std::type_index(typeid(server::GrpcUnknown)),
         {
             {"Stream removed", _DataLossThrowFunc},
             {"Error in HTTP transport completing operation: ", _DataLossThrowFunc},
         }},
        {std::type_index(typeid(server::GrpcUnavailable)),
         {
             {"Failed to connect to remote host", _DataLossThrowFunc},
             {"tcp handshaker shutdown", _DataLossThrowFunc},
             {"certificate verify failed", _SslVerifyFailedThrowFunc},
             {"WSA Error", _DataLossThrowFunc},
             {"socket is null", _DataLossThrowFunc},
             {"Remote storage is disconnected", _DataLossThrowFunc},
             {"keepalive watchdog timeout", _DataLossThrowFunc},
         }},
        {std::type_index(typeid(server::GrpcInternal)),
         {
             {"Received RST_STREAM with error code", _DataLossThrowFunc},
         }},
        {std::type_index(typeid(server::GrpcUnauthenticated)),
         {
             {"\"invalid_nonce\":", _ReAuthThrowFunc},
         }},
};

void ExceptionTransformer::ThrowFromGrpcStatus(grpc::StatusCode code, const Json::Value& errorParams,
                                               const std::string& message)
{
    switch (code) {
    case grpc::StatusCode::CANCELLED:
        _ThrowGrpcException<server::GrpcCancelled>(errorParams, message);
    case grpc::StatusCode::UNKNOWN:
        _TransformGrpcException<server::GrpcUnknown>(errorParams, message);
    case grpc::StatusCode::INVALID_ARGUMENT:
        _ThrowGrpcException<server::GrpcInvalidArgument>(errorParams, message);
    case grpc::StatusCode::DEADLINE_EXCEEDED:
        _ThrowGrpcException<server::GrpcDeadlineExceeded>(errorParams, message);
    case grpc::StatusCode::NOT_FOUND:
        _ThrowGrpcException<server::GrpcNotFound>(errorParams, message);
    case grpc::StatusCode::ALREADY_EXISTS:
        _ThrowGrpcException<server::GrpcAlreadyExists>(errorParams, message);
    case grpc::StatusCode::PERMISSION_DENIED:
        _ThrowGrpcException<server::GrpcPermissionDenied>(errorParams, message);
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
        _ThrowGrpcException<server::GrpcResourceExhausted>(errorParams, message);
    case grpc::StatusCode::FAILED_PRECONDITION:
        _ThrowGrpcException<server::GrpcFailedPrecondition>(errorParams, message);
    case grpc::StatusCode::ABORTED:
        _ThrowGrpcException<server::GrpcAborted>(errorParams, message);
    case grpc::StatusCode::OUT_OF_RANGE:
        _ThrowGrpcException<server::GrpcOutOfRange>(errorParams, message);
    case grpc::StatusCode::UNIMPLEMENTED:
        _ThrowGrpcException<server::GrpcUnimplemented>(errorParams, message);
    case grpc::StatusCode::INTERNAL:
        _TransformGrpcException<server::GrpcInternal>(errorParams, message);
    case grpc::StatusCode::UNAVAILABLE:
        _TransformGrpcException<server::GrpcUnavailable>(errorParams, message);
    case grpc::StatusCode::DATA_LOSS:
        _ThrowGrpcException<server::GrpcDataLoss>(errorParams, message);
    case grpc::StatusCode::UNAUTHENTICATED:
        _TransformGrpcException<server::GrpcUnauthenticated>(errorParams, message);
    default:
        throw Exception(errorParams, "unknown grpc status[%d] with [%s]", static_cast<int>(code), message.c_str());
    }
}

void throwFromGrpcStatus(const grpc::Status& status, const Json::Value& record)
{
    if (status.ok()) {
        return;
    }
    const auto [name, errorCode, errorParams, message] = parseFromJson(record);
    if (!name.empty()) {
        throw_known_exception(name, errorCode, errorParams, message, 0);
    }
    ExceptionTransformer::ThrowFromGrpcStatus(status.error_code(), errorParams, message);
}

} // namespace orvik::exception
