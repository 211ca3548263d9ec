#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "config.h"
#include "logger_info.h"
#include "orvik/exception/exception_base.h"

using orvik::logging::LogLock;

namespace {

struct LoggerTable {
    // Held by Initialize for its whole run; shared by lookups, exclusive for inserts and changes.
    std::shared_mutex settingLock;
    std::map<std::string, Logger::LoggerInfo, std::less<>> loggers;
};

// Never destroyed, so objects destroyed at exit can still log.
LoggerTable& table()
{
    static auto* loggers = new LoggerTable();
    return *loggers;
}

Logger::LoggerInfo& lookupLocked(LoggerTable& loggers, std::string_view flag)
{
    return loggers.loggers.try_emplace(std::string(flag)).first->second;
}

// Runs fn on the named logger, inserting a default entry for an unknown name.
template <typename Fn> decltype(auto) withLogger(std::string_view flag, Fn&& fn)
{
    LoggerTable& loggers = table();
    {
        std::shared_lock lock(loggers.settingLock);
        if (auto it = loggers.loggers.find(flag); it != loggers.loggers.end()) {
            return fn(it->second);
        }
    }
    std::unique_lock lock(loggers.settingLock);
    return fn(lookupLocked(loggers, flag));
}

int componentLevel(const Logger::LoggerInfo& info, std::string_view comp)
{
    const auto it = info._log_level.find(comp);
    return it != info._log_level.end() ? it->second : Logger::DEFAULT_COMP_LEVEL;
}

std::string escapeFormat(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        escaped += c;
        if (c == '%') {
            escaped += '%';
        }
    }
    return escaped;
}

std::map<std::string, int, std::less<>> readLevelFile(const std::string& levelPath)
{
    std::map<std::string, int, std::less<>> levels;
    if (levelPath.empty()) {
        return levels;
    }
    Config config;
    config.read(levelPath);
    for (const auto& entry : config) {
        levels[entry.first] = config.get_int(entry.first);
    }
    return levels;
}

// Caller's format behind the tag, ending in exactly one added newline unless it has its own.
std::string lineFormat(const Logger::LoggerInfo& info, const char* fmt)
{
    std::string format = info._log_tag_format;
    format += fmt;
    if (fmt[0] == '\0' || fmt[std::strlen(fmt) - 1] != '\n') {
        format += '\n';
    }
    return format;
}

// A program whose log cannot be opened still tells a person why it fails: its lines go to standard
// error, behind the tag, at the levels asked for.
void writeToStandardErrorInstead(Logger::LoggerInfo& info, const char* reason)
{
    ::fprintf(stderr, "[ERROR] logger cannot open log file [%s]: %s, writing to standard error\n",
              info._log_path.c_str(), reason);
    info._log_type = Logger::STDERR_LOGGER;
    info._log_fp = stderr;
    info._log_path.clear();
    info._log_initialized = true;
}

} // namespace

Logger::LoggerInfo::~LoggerInfo()
{
    orvik::logging::closeLogStream(*this);
    orvik::logging::destroyFileLock(*this);
}

int Logger::Initialize(Type type, const std::string& log_path, const std::string& level_path,
                       const std::string& log_tag, int rotate_cnt, SafetyScope safety_scope, std::string_view flag)
{
    // Read before taking the setting lock: reading may report a malformed line through a logger.
    const auto levels = readLevelFile(level_path);

    LoggerTable& loggers = table();
    std::unique_lock lock(loggers.settingLock);
    if (auto it = loggers.loggers.find(flag); it != loggers.loggers.end()) {
        loggers.loggers.erase(it);
    }
    LoggerInfo& info = lookupLocked(loggers, flag);
    info._log_initialized = false;
    info._log_path = log_path;
    info._safety_scope = type == FILE_LOGGER ? safety_scope : NonSafe;

    info._log_level[DEFAULT_COMPONENT] = DEFAULT_COMP_LEVEL;
    for (const auto& [component, level] : levels) {
        info._log_level[component] = level;
    }
    info._log_tag_format = escapeFormat(log_tag);

    orvik::logging::initializeLock(info);
    if (!orvik::logging::initializeSharedData(info)) {
        writeToStandardErrorInstead(info, "its counters cannot be set up");
        return -1;
    }
    info._log_type = type;

    switch (type) {
    case SYSLOG_LOGGER:
    case STDOUT_LOGGER:
    case STDERR_LOGGER:
        info._log_fp = type == SYSLOG_LOGGER ? nullptr : (type == STDOUT_LOGGER ? stdout : stderr);
        info._log_path.clear();
        info._counters->size = -1;
        info._counters->rotations = 0;
        info._log_rotated_count_private = 0;
        info._log_initialized = true;
        return 0;
    default:
        info._log_fp = nullptr;
        if (info._log_path.empty()) {
            writeToStandardErrorInstead(info, "no log file given");
            return -1;
        }
        info._log_fp = orvik::logging::openLogFile(info._log_path);
        if (info._log_fp == nullptr) {
            const int error = errno;
            writeToStandardErrorInstead(info, std::strerror(error));
            return -1;
        }
        info._rotate_cnt = rotate_cnt;
        info._counters->rotations = 0;
        info._log_rotated_count_private = 0;
        info._counters->size = orvik::logging::currentFileSize(info);
        info._log_initialized = true;
        return 0;
    }
}

void Logger::LogMsg(int level, std::string_view comp, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogMsg(DEFAULT_FLAG, level, comp, fmt, args);
    va_end(args);
}

void Logger::LogMsg(std::string_view flag, int level, std::string_view comp, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogMsg(flag, level, comp, fmt, args);
    va_end(args);
}

void Logger::LogMsg2(int level, std::string_view comp, const char* fmt, va_list args, std::string_view flag)
{
    LogMsg(flag, level, comp, fmt, args);
}

void Logger::LogMsg(std::string_view flag, int level, std::string_view comp, const char* fmt, va_list args)
{
    // The level test comes before any lock, formatting or clock reading.
    LoggerInfo* found = nullptr;
    const bool wanted = withLogger(flag, [&](LoggerInfo& info) {
        found = &info;
        return info._log_initialized && level <= componentLevel(info, comp);
    });
    if (!wanted) {
        return;
    }
    LoggerInfo& info = *found;
    LogLock lock(info);
    orvik::logging::reloadLogFile(info);
    // While a file log is lost (reported once), its lines go to standard error.
    const bool logLost = info._log_type == FILE_LOGGER && info._log_fp == nullptr;
    FILE* destination = logLost ? stderr : info._log_fp;
    if (info._log_type != SYSLOG_LOGGER && destination == nullptr) {
        return;
    }

    int64_t written = 0;
    switch (info._log_type) {
    case SYSLOG_LOGGER: {
        const std::string format = info._log_tag_format + fmt;
        ::vsyslog(LOG_ERR, format.c_str(), args);
        break;
    }
    case STDOUT_LOGGER:
    case STDERR_LOGGER:
    case FILE_LOGGER:
        written = orvik::logging::writeLine(destination, level, lineFormat(info, fmt).c_str(), args);
        break;
    default:
        ::vfprintf(stderr, fmt, args);
        break;
    }
    if (!logLost) {
        orvik::logging::rotateIfFileBig(info, written);
    }
}

void Logger::LogException(int level, std::string_view comp, const std::string& prefix, const std::string& filename,
                          int line, uint32_t pid, uint64_t threadId, const orvik::exception::Exception& e,
                          std::string_view flag, uint32_t dropCount)
{
    const std::string trace = orvik::getLogTrace();
    const auto tid = static_cast<unsigned long>(threadId);
    LogMsg(flag, level, comp, "========== Exception Class [%s] ==========", e.getExceptionName().c_str());
    LogMsg(flag, level, comp, "%s %s:%d(%u,%lu)%s Code: [%d] What: [%s]", prefix.c_str(), filename.c_str(), line, pid,
           tid, trace.c_str(), e.getErrorCode(), e.what());
    const auto frames = e.getBacktrace();
    if (frames.size() <= dropCount) {
        return;
    }
    size_t remaining = frames.size() - dropCount;
    for (auto it = frames.begin(); remaining > 0; ++it, --remaining) {
        LogMsg(flag, level, comp, "%s(%u,%lu){%s} %s", filename.c_str(), pid, tid, trace.c_str(), it->c_str());
    }
}

void Logger::SetCompLevel(std::string_view flag, std::string_view component, int level)
{
    LoggerTable& loggers = table();
    std::unique_lock lock(loggers.settingLock);
    LoggerInfo& info = lookupLocked(loggers, flag);
    if (info._log_initialized) {
        info._log_level.insert_or_assign(std::string(component), level);
    }
}

int Logger::GetCompLevel(std::string_view flag, std::string_view comp)
{
    return withLogger(flag, [&](LoggerInfo& info) { return componentLevel(info, comp); });
}

bool Logger::IsNeedToLog(int level, std::string_view comp, std::string_view flag)
{
    return withLogger(flag,
                      [&](LoggerInfo& info) { return info._log_initialized && level <= componentLevel(info, comp); });
}

int Logger::AfterFork(std::string_view flag)
{
    withLogger(flag, [](LoggerInfo& info) {
        orvik::logging::destroyFileLock(info);
        orvik::logging::initializeFileLock(info);
    });
    return 0;
}

void Logger::Destroy(std::string_view flag)
{
    LoggerTable& loggers = table();
    std::unique_lock lock(loggers.settingLock);
    if (auto it = loggers.loggers.find(flag); it != loggers.loggers.end()) {
        loggers.loggers.erase(it);
    }
}

void Logger::Destroy()
{
    LoggerTable& loggers = table();
    std::unique_lock lock(loggers.settingLock);
    loggers.loggers.clear();
}
