// The exception classes of the backup utilities, with errno and backtrace.
#pragma once

#include <json/value.h>

#include <cstdarg>
#include <exception>
#include <string>
#include <vector>

namespace agentbackuputils::exception {

using Backtrace = std::vector<std::string>;

// printf-style formatting into a string of any length.
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Throws the class that `errnoIn` selects (FileNotExist for ENOENT, NotFound for ECHILD, NoSpace for ENOSPC,
// else Exception) with the errno as error code and ", errno=[<number>/<text>]" after the formatted message.
[[noreturn]] void throwErrnoError(int errnoIn, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

class Exception : public std::exception {
public:
    // The format is always interpreted: a literal percent sign must be written twice.
    explicit Exception(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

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
    // For subclasses whose own formatting constructor fills in the message with _setWhat.
    Exception() = default;
    // Message from a format, and the stack at this point.
    void _setWhat(const char* fmt, va_list args);
    void _setErrorCode(int code);
    void _setNetworkCode(int code);
    void _setErrorParams(const Json::Value& params);
    void _setBacktrace();

private:
    friend void throwErrnoError(int errnoIn, const char* fmt, ...);

    std::string _whatMsg;
    Backtrace _bt;
    int _errorCode = 0;
    int _networkCode = 0;
    Json::Value _errorParams{Json::objectValue};
};

// Subclasses declare their own formatting constructor: an inherited one would not have its
// call sites' formats checked.
class InvalidArgument : public Exception {
public:
    explicit InvalidArgument(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

class InternalError : public Exception {
public:
    explicit InternalError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    InternalError(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

class NotFound : public Exception {
public:
    explicit NotFound(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

protected:
    NotFound() = default;
};

class FileNotExist : public NotFound {
public:
    explicit FileNotExist(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

class Timeout : public Exception {
public:
    explicit Timeout(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

class ParseError : public Exception {
public:
    explicit ParseError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

class NoSpace : public Exception {
public:
    explicit NoSpace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// The error code is the Oracle error number.
class RMANError : public Exception {
public:
    RMANError(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

class OracleError : public Exception {
public:
    OracleError(int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

} // namespace agentbackuputils::exception
