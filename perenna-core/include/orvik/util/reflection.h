// Readable type names.
#pragma once

#include <string>
#include <typeinfo>

namespace orvik::reflection {

// The demangled name of a type, or its mangled name when demangling fails.
std::string GetTypeNameByTypeInfo(const std::type_info& typeInfo);

template <typename T> std::string GetTypeNameByType()
{
    return GetTypeNameByTypeInfo(typeid(T));
}

} // namespace orvik::reflection
