// Named loggers with per-component levels, to files, standard streams or syslog.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace agentbackuputils {

namespace exception {
class Exception;
}

// Process-wide table of named loggers, each writing to a file, stdout, stderr or syslog,
// filtered by a level per component.
// Shared by every thread: a logger's messages are serialised by its lock (ThreadSafe), and with a file lock
// across processes (ProcessSafe); a NonSafe logger belongs to one thread.
class Logger {
public:
    enum Type { ANDROID_LOGGER = 0, SYSLOG_LOGGER = 1, STDOUT_LOGGER = 2, STDERR_LOGGER = 3, FILE_LOGGER = 4 };
    enum Level {
        L_EMERG = 0,
        L_ALERT = 1,
        L_CRIT = 2,
        L_ERR = 3,
        L_WARNING = 4,
        L_NOTICE = 5,
        L_INFO = 6,
        L_DEBUG = 7
    };
    enum SafetyScope { NonSafe = 0, ThreadSafe = 1, ProcessSafe = 2 };

    struct LoggerInfo {
        std::map<std::string, int> _log_level;
        Type _log_type = STDOUT_LOGGER;
        FILE* _log_fp = stderr;
        std::unique_ptr<int> _log_size;
        int _rotate_cnt = 50;
        std::string _log_tag;
        std::string _log_path;
        std::unique_ptr<std::mutex> _log_lock;
        int _log_flock = -1;
        SafetyScope _safety_scope = ThreadSafe;
        std::unique_ptr<uint64_t> _log_rotated_count_shared;
        uint64_t _log_rotated_count_private = 0;
        uint64_t _log_max_size = 0;
        bool _log_initialized = true;
    };

    static int Initialize(Type type, const std::string& log_path, const std::string& level_path, const std::string& tag,
                          int rotate_cnt, SafetyScope scope, const std::string& name);

    static void LogMsg(Level level, const std::string& component, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    static void LogMsg(const std::string& name, Level level, const std::string& component, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    static void LogMsg(const std::string& name, Level level, const std::string& component, const char* fmt,
                       va_list args);
    static void LogMsg2(Level level, const std::string& component, const char* fmt, va_list args,
                        const std::string& name);
    static void LogException(Level level, const std::string& component, const std::string& prefix,
                             const std::string& file, int line, unsigned pid, unsigned long thread_id,
                             const exception::Exception& e, const std::string& name);

    static bool IsNeedToLog(Level level, const std::string& component, const std::string& name);
    static int GetCompLevel(const std::string& name, const std::string& component);
    static void SetCompLevel(const std::string& name, const std::string& component, Level level);

    static int RotateIfFileBig(const std::string& name, int size);
    static int Rotate(const std::string& name);
    // Makes standard error a duplicate of the "DEFAULT" logger's file.
    static int redirectStdErrlog();

    static void Destroy(const std::string& name);
    static void Destroy();

    static int PrintToFilePointer(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static int PrintToFilePointer(const std::string& name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    static int PrintToFilePointerV(const char* fmt, va_list args, const std::string& name);
    static int PrintToFilePointerVByLevel(Level level, const char* fmt, va_list args, const std::string& name);
    static int GetFileSize(const std::string& path, const std::string& name);

    static void InitializeLock(const std::string& name);
    static void DestroyLock(const std::string& name);
    static void Lock(const std::string& name);
    static void Unlock(const std::string& name);
    static int InitializeSharedData(const std::string& name);
    static void DestroySharedData(const std::string& name);
    static void ReloadLogFile(const std::string& name);
    static void InitializeFileLock(const std::string& name);
    static void DestroyFileLock(const std::string& name);

private:
    // The entry of `name`, created with default values when missing.
    static LoggerInfo& info(const std::string& name);
    // Guards the logger settings while a logger is set up.
    static std::mutex _settingLock;
};

constexpr const char* logTraceEnv = "PERENNA_LOG_TRACE";

// The trace tag of this process (empty when unset); inherited by child processes.
std::string getLogTrace();
void setLogTrace(const std::string& account, const std::string& trace_id);

std::string newLine(std::string text);
std::string toXString(const std::string& text);
void SetHandleFlagInheritFalse(FILE* file);

// The text after the last "/" of a source path.
constexpr const char* logBaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

namespace process {
std::string getEnv(const std::string& name, const std::string& default_value);
bool setEnv(const std::string& name, const std::string& value);
pid_t getpid();
unsigned long getThreadID();
} // namespace process

} // namespace agentbackuputils

// One line through the "DEFAULT" logger with the common prefix:
// level word, [file:line], (pid,thread), {trace tag}.
#define AB_LOG_AT(level, word, component, fmt, ...)                                                                    \
    ::agentbackuputils::Logger::LogMsg(                                                                                \
        level, component, word "[%s:%d](%u,%lu){%s} " fmt, ::agentbackuputils::logBaseName(__FILE__), __LINE__,        \
        static_cast<unsigned>(::agentbackuputils::process::getpid()), ::agentbackuputils::process::getThreadID(),      \
        ::agentbackuputils::getLogTrace().c_str() __VA_OPT__(, ) __VA_ARGS__)

#define AB_LOG_ERR(component, fmt, ...)                                                                                \
    AB_LOG_AT(::agentbackuputils::Logger::L_ERR, "[ERROR]", component, fmt __VA_OPT__(, ) __VA_ARGS__)
#define AB_LOG_WARNING(component, fmt, ...)                                                                            \
    AB_LOG_AT(::agentbackuputils::Logger::L_WARNING, "[WARNIN]", component, fmt __VA_OPT__(, ) __VA_ARGS__)
#define AB_LOG_INFO(component, fmt, ...)                                                                               \
    AB_LOG_AT(::agentbackuputils::Logger::L_INFO, "[INFO]", component, fmt __VA_OPT__(, ) __VA_ARGS__)
#define AB_LOG_DEBUG(component, fmt, ...)                                                                              \
    AB_LOG_AT(::agentbackuputils::Logger::L_DEBUG, "[DEBUG]", component, fmt __VA_OPT__(, ) __VA_ARGS__)
