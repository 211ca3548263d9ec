// Named loggers and the logging macros of the system.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvik/log_trace.h"

namespace orvik::exception {
class Exception;
}

// Process-wide table of named loggers. "DEFAULT" is a program's main log; a name that was never
// initialised writes to standard error at level INFO.
class Logger {
public:
    enum Type : uint32_t {
        ANDROID_LOGGER = 0,
        SYSLOG_LOGGER = 1,
        STDOUT_LOGGER = 2,
        STDERR_LOGGER = 3,
        FILE_LOGGER = 4
    };
    enum Level : uint32_t {
        L_EMERG = 0,
        L_ALERT = 1,
        L_CRIT = 2,
        L_ERR = 3,
        L_WARNING = 4,
        L_NOTICE = 5,
        L_INFO = 6,
        L_DEBUG = 7,
    };
    enum SafetyScope : uint32_t { NonSafe = 0, ThreadSafe = 1, ProcessSafe = 2 };

    static constexpr const char* DEFAULT_FLAG = "DEFAULT";
    static constexpr const char* DEFAULT_COMPONENT = "default_component";
    static constexpr int DEFAULT_COMP_LEVEL = L_INFO;
    // A file log is rotated once more than this many bytes were written to it.
    static constexpr int64_t ROTATE_THRESHOLD = 1048576;

    struct LoggerInfo;

    // 0 on success; -1 when the log cannot be opened, and the logger's lines then go to standard error
    // until it is initialised again.
    static int Initialize(Type type, const std::string& log_path, const std::string& level_path,
                          const std::string& log_tag, int rotate_cnt, SafetyScope safety_scope, std::string_view flag);

    static void LogMsg(int level, std::string_view comp, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    static void LogMsg(std::string_view flag, int level, std::string_view comp, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    static void LogMsg(std::string_view flag, int level, std::string_view comp, const char* fmt, va_list args)
        __attribute__((format(printf, 4, 0)));
    static void LogMsg2(int level, std::string_view comp, const char* fmt, va_list args, std::string_view flag)
        __attribute__((format(printf, 3, 0)));

    // Class line, "prefix file:line(pid,tid)trace Code: [..] What: [..]", then the backtrace
    // frames without the last dropCount ones.
    static void LogException(int level, std::string_view comp, const std::string& prefix, const std::string& filename,
                             int line, uint32_t pid, uint64_t threadId, const orvik::exception::Exception& e,
                             std::string_view flag, uint32_t dropCount);

    static void SetCompLevel(std::string_view flag, std::string_view component, int level);
    static int GetCompLevel(std::string_view flag, std::string_view comp);
    static bool IsNeedToLog(int level, std::string_view comp, std::string_view flag);

    // A child forked after Initialize calls this before its first line: it needs its own lock
    // file descriptor, the shared one would share the parent's flock.
    static int AfterFork(std::string_view flag);

    static void Destroy(std::string_view flag);
    static void Destroy();
};

namespace orvik::detail {

constexpr const char* sourceBaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

} // namespace orvik::detail

// Caller-prefixed lines through "DEFAULT" for "default_component":
//   ORVIK_LOG_ERROR("failed to remove[%s]", path.c_str());
// writes "[ERROR][file.cpp:12](pid,tid){trace} failed to remove[...]". Arguments are evaluated only
// when the level is enabled.
#define ORVIK_LOG_WITH_PREFIX(level, word, format, ...)                                                                \
    do {                                                                                                               \
        if (::Logger::IsNeedToLog((level), ::Logger::DEFAULT_COMPONENT, ::Logger::DEFAULT_FLAG)) {                     \
            ::Logger::LogMsg(::Logger::DEFAULT_FLAG, (level), ::Logger::DEFAULT_COMPONENT,                             \
                             word "[%s:%d](%u,%lu)%s " format, ::orvik::detail::sourceBaseName(__FILE__), __LINE__,    \
                             static_cast<unsigned>(::getpid()), static_cast<unsigned long>(::pthread_self()),          \
                             ::orvik::getLogTrace().c_str() __VA_OPT__(, ) __VA_ARGS__);                               \
        }                                                                                                              \
    } while (0)

#define ORVIK_LOG_ERROR(format, ...)                                                                                   \
    ORVIK_LOG_WITH_PREFIX(::Logger::L_ERR, "[ERROR]", format __VA_OPT__(, ) __VA_ARGS__)
#define ORVIK_LOG_WARNING(format, ...)                                                                                 \
    ORVIK_LOG_WITH_PREFIX(::Logger::L_WARNING, "[WARNIN]", format __VA_OPT__(, ) __VA_ARGS__)
#define ORVIK_LOG_NOTICE(format, ...)                                                                                  \
    ORVIK_LOG_WITH_PREFIX(::Logger::L_NOTICE, "[NOTE]", format __VA_OPT__(, ) __VA_ARGS__)
#define ORVIK_LOG_INFO(format, ...) ORVIK_LOG_WITH_PREFIX(::Logger::L_INFO, "[INFO]", format __VA_OPT__(, ) __VA_ARGS__)
#define ORVIK_LOG_DEBUG(format, ...)                                                                                   \
    ORVIK_LOG_WITH_PREFIX(::Logger::L_DEBUG, "[DEBUG]", format __VA_OPT__(, ) __VA_ARGS__)
