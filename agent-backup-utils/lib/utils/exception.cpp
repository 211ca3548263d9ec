#include <agent-backup-utils/utils/exception.h>

#include "format.h"
#include "stack-trace.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace agentbackuputils::exception {

std::string sprintf(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = detail::formatV(fmt, args);
    va_end(args);
    return text;
}

Exception::Exception(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _setWhat(fmt, args);
    va_end(args);
}

InvalidArgument::InvalidArgument(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _setWhat(fmt, args);
    va_end(args);
}

InternalError::InternalError(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _setWhat(fmt, args);
    va_end(args);
}

// The remaining classes differ only in their name (and an error code up front).
#define AGENT_BACKUP_FORMAT_CONSTRUCTOR(Class)                                                                         \
    Class::Class(const char* fmt, ...)                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, fmt);                                                                                           \
        _setWhat(fmt, args);                                                                                           \
        va_end(args);                                                                                                  \
    }
#define AGENT_BACKUP_CODED_FORMAT_CONSTRUCTOR(Class)                                                                   \
    Class::Class(int code, const char* fmt, ...)                                                                       \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, fmt);                                                                                           \
        _setWhat(fmt, args);                                                                                           \
        va_end(args);                                                                                                  \
        _setErrorCode(code);                                                                                           \
    }

AGENT_BACKUP_FORMAT_CONSTRUCTOR(NotFound)
AGENT_BACKUP_FORMAT_CONSTRUCTOR(FileNotExist)
AGENT_BACKUP_FORMAT_CONSTRUCTOR(Timeout)
AGENT_BACKUP_FORMAT_CONSTRUCTOR(ParseError)
AGENT_BACKUP_FORMAT_CONSTRUCTOR(NoSpace)
AGENT_BACKUP_CODED_FORMAT_CONSTRUCTOR(InternalError)
AGENT_BACKUP_CODED_FORMAT_CONSTRUCTOR(RMANError)
AGENT_BACKUP_CODED_FORMAT_CONSTRUCTOR(OracleError)

const char* Exception::what() const noexcept
{
    return _whatMsg.c_str();
}

Backtrace Exception::getBacktrace() const
{
    return _bt;
}

std::string Exception::getExceptionName() const
{
    const char* raw = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                          &std::free);
    return (status == 0 && demangled) ? std::string(demangled.get()) : std::string(raw);
}

int Exception::getErrorCode() const
{
    return _errorCode;
}

int Exception::getNetworkCode() const
{
    return _networkCode;
}

Json::Value Exception::getErrorParams() const
{
    return _errorParams;
}

void Exception::updateErrParam(const std::string& key, const Json::Value& value)
{
    _errorParams[key] = value;
}

void Exception::updateWhat(const std::string& what)
{
    _whatMsg = what;
}

void Exception::updateWhat(std::string&& what)
{
    _whatMsg = std::move(what);
}

void Exception::dump() const
{
    std::fprintf(stderr, "===== Exception Dump Start =====\n");
    std::fprintf(stderr, "Exception class: %s\n", getExceptionName().c_str());
    std::fprintf(stderr, "Exception what: %s\n", _whatMsg.c_str());
    for (const auto& line : _bt) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fprintf(stderr, "===== Exception Dump End =====\n");
}

Json::Value Exception::dumpJson() const
{
    Json::Value json(Json::objectValue);
    json["exception_name"] = getExceptionName();
    json["error_string"] = _whatMsg;
    json["error_code"] = _errorCode;
    if (!_bt.empty()) {
        Json::Value& bt = json["bt"] = Json::Value(Json::arrayValue);
        for (const auto& line : _bt) {
            bt.append(line);
        }
    }
    return json;
}

Json::Value Exception::toJson() const
{
    Json::Value json(Json::objectValue);
    json["name"] = getExceptionName();
    json["error_code"] = _errorCode;
    json["error_params"] = _errorParams;
    json["error_msg"] = _whatMsg;
    return json;
}

void Exception::_setWhat(const char* fmt, va_list args)
{
    _setBacktrace();
    _whatMsg = detail::formatV(fmt, args);
}

void Exception::_setErrorCode(int code)
{
    _errorCode = code;
}

void Exception::_setNetworkCode(int code)
{
    _networkCode = code;
}

void Exception::_setErrorParams(const Json::Value& params)
{
    _errorParams = params;
}

void Exception::_setBacktrace()
{
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
    if (!symbols) {
        return;
    }
    const pid_t pid = ::getpid();
    for (int i = 0; i < count; ++i) {
        _bt.push_back(demangle_trace(pid, i, symbols.get()[i]));
    }
}

} // namespace agentbackuputils::exception
