// Random hex names and uuid-shaped texts of the snapshot tool.
#pragma once

#include <cstddef>
#include <string>

namespace Snapshot::Utils {

// n characters from "0123456789abcdef"; names, not secrets.
std::string randomString(size_t n);
// 36 characters shaped 8-4-4-4-12 of random hex digits, without version marks.
std::string randomUuid();

} // namespace Snapshot::Utils
