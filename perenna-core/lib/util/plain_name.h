#pragma once

#include <string>

namespace orvik::detail {

// A name from outside that may become one path component: not empty, no '/', not "." or "..".
bool isPlainName(const std::string& name);

} // namespace orvik::detail
