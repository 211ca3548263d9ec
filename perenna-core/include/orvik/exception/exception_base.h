// The base class of every exception of the system: message, codes and backtrace.
#pragma once

#include <grpcpp/support/status_code_enum.h>
#include <json/value.h>

#include <exception>
#include <list>
#include <string>
#include <utility>

#include "orvik/util/reflection.h"
#include "orvik/util/sprintf.h"

namespace orvik::exception {

using Backtrace = std::list<std::string>;

// The format text itself without arguments ('%' stays), printf formatting with them.
template <typename... Args> std::string whatMessage(const char* format, Args&&... args)
{
    if constexpr (sizeof...(Args) == 0) {
        return std::string(format);
    } else {
        return orvik::util::sprintf(format, std::forward<Args>(args)...);
    }
}

class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(const std::string& message) : _whatMsg(message) { _setBacktrace(); }
    explicit Exception(std::string&& message) : _whatMsg(std::move(message)) { _setBacktrace(); }

    template <typename... Args> explicit Exception(const char* format, Args&&... args)
    {
        _setBacktrace();
        _whatMsg = whatMessage(format, std::forward<Args>(args)...);
    }

    template <typename... Args> Exception(int errorCode, const char* format, Args&&... args)
    {
        _setErrorCode(errorCode);
        _setBacktrace();
        _whatMsg = whatMessage(format, std::forward<Args>(args)...);
    }

    template <typename... Args> Exception(int errorCode, int networkCode, const char* format, Args&&... args)
    {
        _setErrorCode(errorCode);
        _setNetworkCode(networkCode);
        _setBacktrace();
        _whatMsg = whatMessage(format, std::forward<Args>(args)...);
    }

    template <typename... Args>
    Exception(int errorCode, int networkCode, const Json::Value& errorParams, const char* format, Args&&... args)
    {
        _setErrorCode(errorCode);
        _setNetworkCode(networkCode);
        _setErrorParams(errorParams);
        _setBacktrace();
        _whatMsg = whatMessage(format, std::forward<Args>(args)...);
    }

    template <typename... Args>
    Exception(int errorCode, const Json::Value& errorParams, const char* format, Args&&... args)
    {
        _setErrorCode(errorCode);
        _setErrorParams(errorParams);
        _setBacktrace();
        _whatMsg = whatMessage(format, std::forward<Args>(args)...);
    }

    template <typename... Args> Exception(const Json::Value& errorParams, const char* format, Args&&... args)
    {
        _setErrorParams(errorParams);
        _setBacktrace();
        _whatMsg = whatMessage(format, std::forward<Args>(args)...);
    }

    Exception(const Exception&) = default;
    Exception(Exception&&) noexcept = default;
    Exception& operator=(const Exception&) = default;
    Exception& operator=(Exception&&) noexcept = default;
    ~Exception() override = default;

    const char* what() const noexcept override { return _whatMsg.c_str(); }

    int getErrorCode() const { return _errorCode; }
    int getNetworkCode() const { return _networkCode; }
    grpc::StatusCode getGrpcStatusCode() const { return _grpcStatusCode; }
    const Json::Value getErrorParams() const { return _errorParams; }
    const Backtrace getBacktrace() const { return _bt; }

    // Name of the dynamic class, e.g. "orvik::exception::FileNotExist".
    const std::string getExceptionName() const;
    static std::string GetExceptionName() { return reflection::GetTypeNameByType<Exception>(); }
    inline static const std::string _ExceptionName = GetExceptionName();

    void updateErrParam(const std::string& key, const Json::Value& value);
    Json::Value toJson() const;

    // Writes class, message and backtrace to standard error.
    void dump() const;

protected:
    void updateWhat(const std::string& message) { _whatMsg = message; }
    void updateWhat(std::string&& message) { _whatMsg = std::move(message); }
    void _setNetworkCode(int networkCode) { _networkCode = networkCode; }
    // Also sets the network code to the status's HTTP code.
    void _setGrpcStatusCode(grpc::StatusCode status);

private:
    void _setErrorCode(int errorCode) { _errorCode = errorCode; }
    void _setErrorParams(const Json::Value& errorParams) { _errorParams = errorParams; }
    void _setBacktrace();

    std::string _whatMsg;
    Backtrace _bt;
    int _errorCode = 0;
    int _networkCode = 0;
    grpc::StatusCode _grpcStatusCode = grpc::StatusCode::INTERNAL;
    Json::Value _errorParams = Json::Value(Json::objectValue);
};

// HTTP status number of a gRPC status; 500 for a status without a row.
int to_http_code(grpc::StatusCode status);

// One backtrace line from a frame text of backtrace_symbols: "#<i> (<pid>) module(name+rest".
std::string demangle_trace(pid_t pid, int index, char* symbol);

} // namespace orvik::exception
