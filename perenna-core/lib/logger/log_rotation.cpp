#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "logger_info.h"
#include "orvik/os/fs_util.h"

namespace orvik::logging {

namespace {

constexpr mode_t LOG_FILE_MODE = 0640;
constexpr mode_t LOCK_FILE_MODE = 0600;

bool ownsStream(const Logger::LoggerInfo& info)
{
    return info._log_type == Logger::FILE_LOGGER || info._log_type == Logger::ANDROID_LOGGER;
}

// One line on standard error per outage; the logger tries to reopen at its next line.
void reportStreamLost(Logger::LoggerInfo& info, const char* action, int error)
{
    if (info._log_stream_reported_lost) {
        return;
    }
    info._log_stream_reported_lost = true;
    ::fprintf(stderr, "[ERROR] logger failed to %s log file [%s]: %s (%d), reopening at the next line\n", action,
              info._log_path.c_str(), ::strerror(error), error);
}

void reopenLogFile(Logger::LoggerInfo& info, const char* action)
{
    info._log_fp = openLogFile(info._log_path);
    if (info._log_fp == nullptr) {
        reportStreamLost(info, action, errno);
        return;
    }
    info._log_stream_reported_lost = false;
}

} // namespace

void LogCountersRelease::operator()(LogCounters* counters) const
{
    if (mapped) {
        ::munmap(counters, sizeof(LogCounters));
    } else {
        delete counters;
    }
}

LogLock::LogLock(Logger::LoggerInfo& info) : _info(info)
{
    if (_info._log_lock) {
        _info._log_lock->lock();
    }
    if (_info._log_flock != -1) {
        while (::flock(_info._log_flock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

LogLock::~LogLock()
{
    if (_info._log_flock != -1) {
        ::flock(_info._log_flock, LOCK_UN);
    }
    if (_info._log_lock) {
        _info._log_lock->unlock();
    }
}

FILE* openLogFile(const std::string& path)
{
    const int fd = orvik::os::openOwnRegularFile(orvik::Path(path), O_WRONLY | O_APPEND, LOG_FILE_MODE);
    if (fd < 0) {
        return nullptr;
    }
    FILE* fp = ::fdopen(fd, "a");
    if (fp == nullptr) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return fp;
}

void closeLogStream(Logger::LoggerInfo& info)
{
    if (info._log_fp != nullptr && ownsStream(info)) {
        ::fclose(info._log_fp);
    }
    info._log_fp = nullptr;
}

int64_t currentFileSize(Logger::LoggerInfo& info)
{
    struct stat st {};
    if (::fstat(::fileno(info._log_fp), &st) != 0) {
        const int error = errno;
        writeLineF(info._log_fp, Logger::L_INFO, "stat(%s): %s (%d)\n", info._log_path.c_str(), ::strerror(error),
                   error);
        return 0;
    }
    return static_cast<int64_t>(st.st_size);
}

void initializeFileLock(Logger::LoggerInfo& info)
{
    if (info._safety_scope != Logger::ProcessSafe || info._log_flock != -1) {
        return;
    }
    // Without the lock file the logger still serialises its own threads.
    const std::string lockPath = info._log_path + ".lock";
    info._log_flock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_SYNC | O_CLOEXEC | O_NOFOLLOW, LOCK_FILE_MODE);
}

void destroyFileLock(Logger::LoggerInfo& info)
{
    if (info._log_flock != -1) {
        ::close(info._log_flock);
        info._log_flock = -1;
    }
}

void initializeLock(Logger::LoggerInfo& info)
{
    initializeFileLock(info);
    if (info._safety_scope != Logger::NonSafe && !info._log_lock) {
        info._log_lock = std::make_unique<std::mutex>();
    }
}

bool initializeSharedData(Logger::LoggerInfo& info)
{
    if (info._counters) {
        return true;
    }
    if (info._safety_scope == Logger::ProcessSafe) {
        void* shared = ::mmap(nullptr, sizeof(LogCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            return false;
        }
        info._counters = LogCountersPtr(new (shared) LogCounters(), LogCountersRelease{true});
    } else {
        info._counters = LogCountersPtr(new (std::nothrow) LogCounters(), LogCountersRelease{false});
    }
    return info._counters != nullptr;
}

std::string rotatedLogName(const std::string& logPath, int index)
{
    return logPath + "_" + std::to_string(index);
}

void reloadLogFile(Logger::LoggerInfo& info)
{
    if (info._log_type != Logger::FILE_LOGGER || !info._counters) {
        return;
    }
    const bool rotatedElsewhere =
        info._safety_scope == Logger::ProcessSafe && info._counters->rotations != info._log_rotated_count_private;
    if (!rotatedElsewhere && info._log_fp != nullptr) {
        return;
    }
    closeLogStream(info);
    reopenLogFile(info, "reopen");
    if (info._log_fp == nullptr || !rotatedElsewhere) {
        // After a failed rotation the counter restarted at 0: the next attempt comes after another
        // threshold's worth of lines, not at every line.
        return;
    }
    info._counters->size = currentFileSize(info);
    info._log_rotated_count_private = info._counters->rotations;
}

int rotateIfFileBig(Logger::LoggerInfo& info, int64_t size)
{
    if (info._log_type != Logger::FILE_LOGGER || size < 0 || !info._counters) {
        return 0;
    }
    info._counters->size += size;
    if (info._counters->size <= Logger::ROTATE_THRESHOLD) {
        return 0;
    }
    const int result = rotate(info);
    info._counters->size = 0;
    return result;
}

int rotate(Logger::LoggerInfo& info)
{
    const std::string& path = info._log_path;
    const int keep = info._rotate_cnt;
    for (int k = keep - 2; k >= 0; --k) {
        ::rename(rotatedLogName(path, k).c_str(), rotatedLogName(path, k + 1).c_str());
    }
    if (keep >= 1) {
        ::remove(rotatedLogName(path, keep - 1).c_str());
    }
    closeLogStream(info);
    if (::rename(path.c_str(), rotatedLogName(path, 0).c_str()) != 0) {
        reportStreamLost(info, "rotate", errno);
        return -1;
    }
    // Counted as soon as the live file moved, so sharing processes leave it even if our reopen fails.
    ++info._counters->rotations;
    ++info._log_rotated_count_private;
    reopenLogFile(info, "reopen");
    return info._log_fp != nullptr ? 0 : -1;
}

} // namespace orvik::logging
