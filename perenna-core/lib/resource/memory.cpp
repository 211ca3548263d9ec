#include "resource/memory.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/fmt.h"

namespace orvik::resource {

namespace {

constexpr uint64_t KiB = 1024;

uint64_t valueOr0(const std::unordered_map<std::string, uint64_t>& values, const std::string& key)
{
    const auto found = values.find(key);
    return found == values.end() ? 0 : found->second;
}

} // namespace

std::optional<MemInfoLine> parseMemInfoLine(const std::string& line)
{
    if (line.empty()) {
        return std::nullopt;
    }
    const std::vector<std::string> parts = orvik::fmt::split(line, ":", true);
    if (parts.size() != 2) {
        return std::nullopt;
    }
    const std::string valueText = orvik::fmt::ltrim(parts[1], " \t");
    if (valueText.empty() || !std::isdigit(static_cast<unsigned char>(valueText.front()))) {
        return std::nullopt;
    }
    // Leading digits only: the unit ("kB") after them is ignored.
    errno = 0;
    const uint64_t value = std::strtoull(valueText.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return MemInfoLine{parts[0], value};
}

std::unordered_map<std::string, uint64_t> parseMemInfo(const Path& filePath)
{
    std::unordered_map<std::string, uint64_t> values;
    std::ifstream in(filePath.str());
    std::string line;
    while (std::getline(in, line)) {
        if (const std::optional<MemInfoLine> parsed = parseMemInfoLine(line)) {
            values.emplace(parsed->key, parsed->value);
        }
    }
    return values;
}

SystemMem getSystemMem(const Path& filePath)
{
    const std::unordered_map<std::string, uint64_t> values = parseMemInfo(filePath);
    const auto total = values.find("MemTotal");
    if (total == values.end()) {
        ORVIK_THROW(orvik::exception::Exception, "MemTotal missing in %s", filePath.c_str());
    }
    SystemMem mem{0, total->second};
    if (const auto available = values.find("MemAvailable"); available != values.end()) {
        mem.available = available->second;
    } else {
        const uint64_t used = mem.total - valueOr0(values, "MemFree") - valueOr0(values, "Buffers") -
                              valueOr0(values, "Cached") - valueOr0(values, "SReclaimable") + valueOr0(values, "Shmem");
        mem.available = mem.total > used ? mem.total - used : 0;
    }
    mem.available *= KiB;
    mem.total *= KiB;
    return mem;
}

std::optional<uint64_t> getVmRSS(pid_t pid, StatusFilePathGetter pathGetter)
{
    std::ifstream in(pathGetter(pid).str());
    std::string line;
    while (std::getline(in, line)) {
        const std::optional<MemInfoLine> parsed = parseMemInfoLine(line);
        if (parsed && parsed->key == "VmRSS") {
            return parsed->value * KiB;
        }
    }
    return std::nullopt;
}

} // namespace orvik::resource
