/*
 * Formats a symbol line shaped like module(name+offset) [address] with its C++ name demangled.
 */
#include "stack-trace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace agentbackuputils::exception {

std::string demangle_trace(pid_t pid, int frame, const char* symbol)
{
    std::string result = "#" + std::to_string(frame) + " (" + std::to_string(pid) + ") ";
    const char* open = std::strchr(symbol, '(');
    const char* plus = open ? std::strchr(open, '+') : nullptr;
    const char* close = plus ? std::strchr(plus, ')') : nullptr;
    // "prog(+0x1d) [0x4005]" has '+' right after '(', so there is no name to demangle and the line
    // is kept whole.
    if (!close || plus == open + 1) {
        return result + symbol;
    }

    const std::string mangled(open + 1, plus);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    result.append(symbol, open);
    result += '(';
    result += (status == 0 && demangled) ? demangled.get() : mangled;
    // plus points into the original line, so this appends the offset, the closing parenthesis and
    // the address together.
    result += plus;
    return result;
}

} // namespace agentbackuputils::exception
