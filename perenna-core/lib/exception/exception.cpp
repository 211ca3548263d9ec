#include "orvik/exception/exception_base.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <typeinfo>

namespace orvik::exception {
namespace {

constexpr int kMaxFrames = 64;

const std::map<grpc::StatusCode, int> GrpcStatusToHttpCodeMap = {
    {grpc::StatusCode::OK, 200},
    {grpc::StatusCode::CANCELLED, 499},
    {grpc::StatusCode::UNKNOWN, 500},
    {grpc::StatusCode::INVALID_ARGUMENT, 400},
    {grpc::StatusCode::DEADLINE_EXCEEDED, 504},
    {grpc::StatusCode::NOT_FOUND, 404},
    {grpc::StatusCode::ALREADY_EXISTS, 409},
    {grpc::StatusCode::PERMISSION_DENIED, 403},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, 429},
    {grpc::StatusCode::FAILED_PRECONDITION, 400},
    {grpc::StatusCode::ABORTED, 409},
    {grpc::StatusCode::OUT_OF_RANGE, 400},
    {grpc::StatusCode::UNIMPLEMENTED, 501},
    {grpc::StatusCode::INTERNAL, 500},
    {grpc::StatusCode::UNAVAILABLE, 503},
    {grpc::StatusCode::DATA_LOSS, 500},
    {grpc::StatusCode::UNAUTHENTICATED, 401},
};

} // namespace

int to_http_code(grpc::StatusCode status)
{
    const auto row = GrpcStatusToHttpCodeMap.find(status);
    return row == GrpcStatusToHttpCodeMap.end() ? 500 : row->second;
}

std::string demangle_trace(pid_t pid, int index, char* symbol)
{
    std::string prefix = "#" + std::to_string(index) + " (" + std::to_string(pid) + ") ";
    char* open = std::strchr(symbol, '(');
    char* plus = open ? std::strchr(open, '+') : nullptr;
    char* close = plus ? std::strchr(plus, ')') : nullptr;
    if (open == nullptr || plus == nullptr || close == nullptr || plus == open + 1) {
        return prefix + symbol;
    }
    *open = '\0';
    *plus = '\0';
    int status = 0;
    char* demangled = abi::__cxa_demangle(open + 1, nullptr, nullptr, &status);
    std::string line = prefix + symbol + "(" + ((status == 0 && demangled) ? demangled : open + 1) + "+" + (plus + 1);
    *open = '(';
    *plus = '+';
    std::free(demangled);
    return line;
}

const std::string Exception::getExceptionName() const
{
    return reflection::GetTypeNameByTypeInfo(typeid(*this));
}

void Exception::updateErrParam(const std::string& key, const Json::Value& value)
{
    _errorParams[key] = value;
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

void Exception::_setGrpcStatusCode(grpc::StatusCode status)
{
    _grpcStatusCode = status;
    _networkCode = to_http_code(status);
}

void Exception::_setBacktrace()
{
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    char** symbols = ::backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        return;
    }
    const pid_t pid = ::getpid();
    for (int i = 0; i < count; ++i) {
        _bt.push_back(demangle_trace(pid, i, symbols[i]));
    }
    std::free(symbols);
}

} // namespace orvik::exception
