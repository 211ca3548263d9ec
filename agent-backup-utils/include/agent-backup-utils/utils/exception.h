#pragma once

#include <json/value.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace agentbackuputils::exception {

using Backtrace = std::vector<std::string>;

// printf-style formatting into a string of any length.
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class Exception : public std::exception {
public:
    // The format is always interpreted: a literal percent sign must be written twice.
    template <typename... Args> explicit Exception(const char* fmt, Args&&... args)
    {
        _setBacktrace();
        _whatMsg = ::agentbackuputils::exception::sprintf(fmt, std::forward<Args>(args)...);
    }

    const char* what() const noexcept override;

    Backtrace getBacktrace() const;
    std::string getExceptionName() const;
    int getErrorCode() const;
    int getNetworkCode() const;
    Json::Value getErrorParams() const;

    void updateErrParam(const std::string& key, const Json::Value& value);
    void updateWhat(const std::string& what);
    void updateWhat(std::string&& what);

    // Writes class, message and stack to standard error.
    void dump() const;
    // Diagnostic form: exception_name, error_string, error_code and bt (when there is a stack).
    Json::Value dumpJson() const;
    // Error-record form: name, error_code, error_params, error_msg.
    Json::Value toJson() const;

protected:
    void _setErrorCode(int code);
    void _setNetworkCode(int code);
    void _setErrorParams(const Json::Value& params);
    void _setBacktrace();

private:
    std::string _whatMsg;
    Backtrace _bt;
    int _errorCode = 0;
    int _networkCode = 0;
    Json::Value _errorParams{Json::objectValue};
};

class InvalidArgument : public Exception {
public:
    using Exception::Exception;
};

class InternalError : public Exception {
public:
    using Exception::Exception;
};

} // namespace agentbackuputils::exception
