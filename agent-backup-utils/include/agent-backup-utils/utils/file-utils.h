// File helpers of the service's utility code.
#pragma once

#include <filesystem>
#include <string>

namespace agentbackuputils {

// Removes the file; a missing one is only logged. Throws std::filesystem::filesystem_error when the system
// refuses, std::runtime_error "delete file failed" when the file vanished meanwhile.
void removeFile(const std::filesystem::path& path);
// True as soon as `path` exists; otherwise tests again after each of `count` one-second waits.
bool waitForPath(const std::string& path, int count);

// True when the JSON file `path` holds {"type": "mac", "value": v} with v, upper-cased, equal to `expected`; then
// `value` receives it.
bool verifyMacConfig(const std::string& path, const std::string& expected, std::string& value);
void writeMacConfig(const std::string& path, const std::string& value);

} // namespace agentbackuputils
