#include "perenna-client/utility.h"

#include <sys/utsname.h>

#include <cerrno>

#include "perenna-client/base/component_log.h"

namespace Utility {

std::string getSystemName()
{
    struct utsname name {};
    if (::uname(&name) != 0) {
        ORVIK_LOG_ERROR("failed to get system name(%d)\n", errno);
        return {};
    }
    return name.nodename;
}

std::string getHostName()
{
    constexpr const char* blanks = " \t\r\n";
    const std::string name = getSystemName();
    const size_t first = name.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return name.substr(first, name.find_last_not_of(blanks) - first + 1);
}

int replaceFirst(const std::string& source, const std::string& pattern, const std::string& replacement,
                 std::string& out)
{
    out = source;
    const size_t at = source.find(pattern);
    if (at == std::string::npos) {
        PERENNA_LOG_DEBUG("utility_debug", "Failed to find pattern: %s\n", pattern.c_str());
        return -1;
    }
    out.replace(at, pattern.size(), replacement);
    return 0;
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return pieces;
    }
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(delimiter, start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) {
            pieces.push_back(text.substr(start, stop - start));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + delimiter.size();
    }
    return pieces;
}

} // namespace Utility
