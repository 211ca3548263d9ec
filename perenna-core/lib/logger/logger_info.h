#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "orvik/logger.h"

namespace orvik::logging {

// Bytes written since the last rotation and the number of rotations so far. A process-safe
// logger keeps them in a shared anonymous mapping, so the children it forks see the same values.
struct LogCounters {
    int64_t size = 0;
    uint64_t rotations = 0;
};

struct LogCountersRelease {
    bool mapped = false;
    void operator()(LogCounters* counters) const;
};
using LogCountersPtr = std::unique_ptr<LogCounters, LogCountersRelease>;

} // namespace orvik::logging

struct Logger::LoggerInfo {
    LoggerInfo() = default;
    LoggerInfo(const LoggerInfo&) = delete;
    LoggerInfo& operator=(const LoggerInfo&) = delete;
    ~LoggerInfo();

    std::map<std::string, int, std::less<>> _log_level;
    Type _log_type = STDOUT_LOGGER;
    FILE* _log_fp = stderr;
    orvik::logging::LogCountersPtr _counters;
    int _rotate_cnt = 50;
    // The tag with '%' doubled: it is put in front of the caller's format.
    std::string _log_tag_format;
    std::string _log_path;
    std::unique_ptr<std::mutex> _log_lock;
    int _log_flock = -1;
    SafetyScope _safety_scope = ThreadSafe;
    uint64_t _log_rotated_count_private = 0;
    bool _log_initialized = true;
    // Set once a lost stream was reported, so an outage costs one line on standard error.
    bool _log_stream_reported_lost = false;
};

namespace orvik::logging {

// Holds the logger's mutex, then its lock file, for one line.
class LogLock {
public:
    explicit LogLock(Logger::LoggerInfo& info);
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
    ~LogLock();

private:
    Logger::LoggerInfo& _info;
};

// Opens a log file for appending, creating it with mode 0640.
FILE* openLogFile(const std::string& path);
// Closes the stream a file logger owns.
void closeLogStream(Logger::LoggerInfo& info);
int64_t currentFileSize(Logger::LoggerInfo& info);

void initializeLock(Logger::LoggerInfo& info);
void initializeFileLock(Logger::LoggerInfo& info);
void destroyFileLock(Logger::LoggerInfo& info);
bool initializeSharedData(Logger::LoggerInfo& info);

// Reopens the live file after another process rotated it, or after the stream was lost.
void reloadLogFile(Logger::LoggerInfo& info);
int rotateIfFileBig(Logger::LoggerInfo& info, int64_t size);
int rotate(Logger::LoggerInfo& info);
std::string rotatedLogName(const std::string& logPath, int index);

// One timestamped line: time text by level, then the formatted message; flushed. Returns the
// bytes written.
int64_t writeLine(FILE* fp, int level, const char* format, va_list args);
int64_t writeLineF(FILE* fp, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // namespace orvik::logging
