#include "orvik/util/reflection.h"

#include <cxxabi.h>

#include <cstdlib>

namespace orvik::reflection {

std::string GetTypeNameByTypeInfo(const std::type_info& typeInfo)
{
    const char* mangled = typeInfo.name();
    // The run time marks names local to one translation unit with a leading '*'.
    if (*mangled == '*') {
        ++mangled;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string result = (status == 0 && demangled != nullptr) ? demangled : mangled;
    std::free(demangled);
    return result;
}

} // namespace orvik::reflection
