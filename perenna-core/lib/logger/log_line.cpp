#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "logger_info.h"

namespace orvik::logging {

namespace {

constexpr size_t TIME_TEXT_SIZE = 512;
constexpr size_t LINE_BUFFER_SIZE = 2048;

// "%Y/%m/%d %H:%M:%S %z ", at DEBUG followed by ":<ms> "; nothing above DEBUG.
size_t formatTimeText(int level, char* out, size_t size)
{
    if (level > static_cast<int>(Logger::L_DEBUG)) {
        out[0] = '\0';
        return 0;
    }
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
    const time_t wholeSeconds = static_cast<time_t>(seconds.count());
    struct tm local {};
    ::localtime_r(&wholeSeconds, &local);
    size_t length = ::strftime(out, size, "%Y/%m/%d %H:%M:%S %z ", &local);
    if (level == static_cast<int>(Logger::L_DEBUG)) {
        const int added = ::snprintf(out + length, size - length, ":%d ", static_cast<int>(millis));
        if (added > 0) {
            length += static_cast<size_t>(added);
        }
    }
    return length;
}

} // namespace

int64_t writeLine(FILE* fp, int level, const char* format, va_list args)
{
    if (fp == nullptr) {
        return 0;
    }
    char line[LINE_BUFFER_SIZE];
    const size_t timeLength = formatTimeText(level, line, TIME_TEXT_SIZE);

    va_list measured;
    va_copy(measured, args);
    const int messageLength = ::vsnprintf(line + timeLength, sizeof(line) - timeLength, format, measured);
    const int formatErrno = errno;
    va_end(measured);

    std::string longLine;
    const char* text = line;
    size_t textLength = timeLength + static_cast<size_t>(messageLength);
    if (messageLength < 0) {
        // No newline is added: the format that would have carried it could not be expanded.
        longLine.assign(line, timeLength);
        longLine += "Format log failed. errorno[" + std::to_string(formatErrno) + "] fmt: " + format;
        text = longLine.data();
        textLength = longLine.size();
    } else if (textLength >= sizeof(line)) {
        // Lines are never cut: format again into a buffer of the measured length.
        longLine.resize(textLength + 1);
        std::memcpy(longLine.data(), line, timeLength);
        va_list again;
        va_copy(again, args);
        ::vsnprintf(longLine.data() + timeLength, longLine.size() - timeLength, format, again);
        va_end(again);
        text = longLine.data();
    }

    const size_t written = ::fwrite(text, 1, textLength, fp);
    ::fflush(fp);
    return static_cast<int64_t>(written);
}

int64_t writeLineF(FILE* fp, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int64_t written = writeLine(fp, level, format, args);
    va_end(args);
    return written;
}

} // namespace orvik::logging
