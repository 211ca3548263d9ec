#pragma once

#include <map>
#include <memory>
#include <typeindex>

namespace api {
enum VersionServiceEnums_ErrorCode : int;
}

namespace orvik::exception {

class Exception;
namespace server {
class ServerException;
}

// Translates any error of the hierarchy into the servers' vocabulary. Rows match the exact
// dynamic class only; a row says nothing about subclasses.
class ExceptionMapper {
public:
    ExceptionMapper() = delete;

    // A new server exception with the message, error code and params of e; classes without a
    // row give server::GrpcUnknown.
    static std::unique_ptr<server::ServerException> GetMappedServerException(const Exception& e);

    // The version service's error code for e; ERR_UNKNOWN for classes without a row.
    static api::VersionServiceEnums_ErrorCode GetMappedVersionServiceErrorCode(const Exception& e);

private:
    using ServerExceptionFactory = std::unique_ptr<server::ServerException> (*)(const Exception&);

    static const std::map<std::type_index, ServerExceptionFactory> _exceptionMapping;
    static const std::map<std::type_index, api::VersionServiceEnums_ErrorCode> _versionServiceErrorCodeMapping;
};

} // namespace orvik::exception
