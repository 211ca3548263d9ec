/*
 * Small helpers for strings, paths and the local time zone, independent of each other. parentPath
 * and RetrieveVolumeUuid work on backslash-style names, although the system slash given here is
 * '/'.
 */
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace agentbackuputils {

std::string argReplace(std::string fmt, ...)
{
    // vsnprintf keeps one byte for the terminator, so output is cut after 4095 characters.
    char buffer[4096] = {};
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof(buffer), fmt.c_str(), args);
    va_end(args);
    return buffer;
}

std::string trim(const std::string& text, const std::string& characters)
{
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos) {
        return {};
    }
    // For "  ab " and a space, first is 2 and the last kept index is 3, giving length 2.
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty
    // piece.
    for (size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

char getSystemPathsSlash()
{
    return '/';
}

std::string RetrieveVolumeUuid(const std::string& name)
{
    static const std::string kVolumePrefix = "\\\\?\\Volume{";
    static constexpr size_t kSuffixLength = 2;
    // The prefix has 11 characters and the suffix 2, so a name of 13 or fewer leaves nothing to
    // return.
    if (name.size() <= kVolumePrefix.size() + kSuffixLength) {
        return {};
    }
    return name.substr(kVolumePrefix.size(), name.size() - kVolumePrefix.size() - kSuffixLength);
}

std::string normalizeMountPath(const std::string& path)
{
    return path;
}

std::string parentPath(const std::string& path)
{
    const size_t last = path.rfind('\\');
    if (last == std::string::npos || last == 0) {
        return "\\";
    }
    return path.substr(0, last);
}

int getLocalTimeOffset()
{
    const time_t now = std::time(nullptr);
    struct tm local = {};
    ::localtime_r(&now, &local);
    char zone[16] = {};
    std::strftime(zone, sizeof(zone), "%z\n", &local);
    // The sign is read apart from the hours because "-0030" would lose it in hours of 0; that zone
    // gives -1800.
    const int sign = zone[0] == '-' ? -1 : 1;
    const int hours = std::atoi(std::string(zone + 1, 2).c_str());
    const int minutes = std::atoi(std::string(zone + 3, 2).c_str());
    const int offset = sign * (hours * 3600 + minutes * 60);
    AB_LOG_DEBUG("default_component", "current time offset: %d\n", offset);
    return offset;
}

} // namespace agentbackuputils
