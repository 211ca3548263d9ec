// Checks that names from outside are safe path components.
#pragma once

#include <string>

namespace orvik::detail {

// A name from outside that may become one path component: not empty, no '/', not "." or "..".
bool isPlainName(const std::string& name);
// Every '/'-separated component a plain name: joined under a root, the path stays inside it.
bool isPlainRelativePath(const std::string& path);

} // namespace orvik::detail
