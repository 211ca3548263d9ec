// The system's memory and a process's resident size, read from the kernel's text files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvik/path.h"

namespace orvik::resource {

// "key: number [unit]"; the number is in the file's own unit.
struct MemInfoLine {
    std::string key;
    uint64_t value = 0;
};

// Bytes.
struct SystemMem {
    uint64_t available = 0;
    uint64_t total = 0;
};

// The status file of a process (with its "VmRSS" line).
using StatusFilePathGetter = std::function<Path(pid_t)>;
using VmRSSFetcher = std::function<std::optional<uint64_t>(pid_t, StatusFilePathGetter)>;

inline const Path MemInfoPath{"/proc/meminfo"};

std::optional<MemInfoLine> parseMemInfoLine(const std::string& line);
// The first line of a key wins; a file that cannot be opened gives an empty map.
std::unordered_map<std::string, uint64_t> parseMemInfo(const Path& filePath);
// Without "MemAvailable" the available memory is estimated from the free, buffer and cache lines.
SystemMem getSystemMem(const Path& filePath);
// Resident size in bytes; nothing when the status file is missing or has no "VmRSS" line.
std::optional<uint64_t> getVmRSS(pid_t pid, StatusFilePathGetter pathGetter);

} // namespace orvik::resource
