#include "service_threads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "log/syslog_manager.h"
#include "orvik/threads/wait_clock.h"
#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/cache/cache_keys.h"
#include "perenna-client/cache/kv_service.h"
#include "perenna-client/protocol/connection_info.h"
#include "state/backup_data_manager.h"
#include "utility/control_utility.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr std::chrono::seconds kTimestampPeriod{3};
constexpr int32_t kMaxRecords = 864000;
constexpr int32_t kKeptRecords = 432000;
constexpr off_t kKeptBytes = off_t{kKeptRecords} * 4;
constexpr size_t kCopyChunk = 4096;

// The heartbeat files live in the log directory that the debug upload packs: never through a planted link.
int openTimestampFile(const std::string& path, int flags)
{
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

void copyTail(int from, int to)
{
    if (::lseek(from, -kKeptBytes, SEEK_END) < 0) {
        return;
    }
    char buffer[kCopyChunk];
    for (;;) {
        const ssize_t count = ::read(from, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || ::write(to, buffer, static_cast<size_t>(count)) != count) {
            return;
        }
    }
}

// The current file becomes the old one, the last 15 days of it go into a new current file; -1 (the thread ends)
// when the rename fails.
int rotate(const std::string& current, const std::string& old, int& fd)
{
    ::close(fd);
    fd = -1;
    if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
        PERENNA_LOG_WARNING(kComponent, "Remove old timestamp file fail, errno %d", errno);
    }
    if (::rename(current.c_str(), old.c_str()) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Rename timestamp file fail, errno %d", errno);
        return -1;
    }
    fd = openTimestampFile(current, O_WRONLY | O_APPEND | O_CREAT);
    const int oldFd = openTimestampFile(old, O_RDONLY);
    if (oldFd >= 0) {
        if (fd >= 0) {
            copyTail(oldFd, fd);
        }
        ::close(oldFd);
    }
    if (::unlink(old.c_str()) != 0) {
        PERENNA_LOG_WARNING(kComponent, "Remove timestamp file fail, errno %d", errno);
    }
    return 0;
}

bool readKey(const char* key, std::string& value)
{
    if (Cache::KVService::getInstance().get(key, value) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService get failed key: %s", key);
        return false;
    }
    return true;
}

int storeBootTime(uint32_t bootTime)
{
    const std::string text = std::to_string(bootTime);
    if (Cache::KVService::getInstance().set(CacheKey::LastBootTime, text) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService set failed key: %s value:%s", CacheKey::LastBootTime,
                          text.c_str());
        return -1;
    }
    return 0;
}

// A text the service did not write as a decimal number reads as not set.
bool parseUnsigned(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
        return false;
    }
    value = std::stoull(text);
    return true;
}

bool parseInt(const std::string& text, int& value)
{
    size_t used = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size();
}

} // namespace

void StopSignal::fulfil()
{
    orvik::threads::MutexLock lock(_mutex);
    _fulfilled = true;
    _changed.notify_all();
}

bool StopSignal::waitFor(std::chrono::milliseconds bound)
{
    orvik::threads::WaitableMutexLock lock(_mutex);
    return orvik::threads::waitUntil(_changed, lock.native(), orvik::threads::waitClockNow() + bound,
                                     [this]() ORVIK_REQUIRES(_mutex) { return _fulfilled; });
}

void StopSignal::wait()
{
    orvik::threads::WaitableMutexLock lock(_mutex);
    _changed.wait(lock.native(), [this]() ORVIK_REQUIRES(_mutex) { return _fulfilled; });
}

void runTimestampThread(std::string logDirectory, StopSignal& stop)
{
    PERENNA_LOG_INFO(kComponent, "timestamp thread start");
    const std::string current = logDirectory + "/timestamp";
    const std::string old = logDirectory + "/timestamp_old";
    off_t size = 0;
    if (::access(current.c_str(), F_OK) != 0) {
        if (errno != ENOENT) {
            PERENNA_LOG_ERROR(kComponent, "access path '%s' fail, errno %d", current.c_str(), errno);
        }
    } else {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            PERENNA_LOG_ERROR(kComponent, "cannot get file info of '%s'", current.c_str());
            return;
        }
        size = info.st_size;
    }
    int32_t remaining = kMaxRecords - static_cast<int32_t>(size / 4);
    int fd = openTimestampFile(current, O_WRONLY | O_APPEND | O_CREAT);
    while (!stop.waitFor(kTimestampPeriod)) {
        if (remaining <= 0) {
            if (rotate(current, old, fd) != 0) {
                break;
            }
            remaining = kKeptRecords;
        }
        const uint32_t now = static_cast<uint32_t>(orvik::threads::wallClockSeconds());
        if (fd >= 0) {
            (void)::write(fd, &now, sizeof(now));
        }
        --remaining;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    PERENNA_LOG_INFO(kComponent, "timestamp thread end");
}

void runCallbackThread(StopSignal& stop)
{
    PERENNA_LOG_INFO(kComponent, "intial callback");
    stop.wait();
    PERENNA_LOG_INFO(kComponent, "finalize callback");
}

int checkSystemStartup()
{
    PERENNA_LOG_INFO(kComponent, "checkSystemStartup()");
    std::ifstream uptimeFile(kUptimeFile);
    if (!uptimeFile) {
        PERENNA_LOG_ERROR(kComponent, "fieled to open /proc/uptime");
        return -1;
    }
    double uptime = 0;
    if (!(uptimeFile >> uptime) || uptime < 0) {
        PERENNA_LOG_ERROR(kComponent, "fieled to get boot time");
        return -1;
    }
    const auto bootAt = orvik::threads::wallClockNow() - std::chrono::milliseconds(static_cast<int64_t>(uptime * 1000));
    const uint32_t bootTime =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(bootAt.time_since_epoch()).count());
    PERENNA_LOG_INFO(kComponent, "last_boot_time is %u", bootTime);
    std::string stored;
    if (!readKey(CacheKey::LastBootTime, stored)) {
        return -1;
    }
    uint64_t last = 0;
    if (!parseUnsigned(stored, last)) {
        return storeBootTime(bootTime);
    }
    if (last == bootTime) {
        PERENNA_LOG_INFO(kComponent, "not system startup");
        return 0;
    }
    if (last < bootTime) {
        PERENNA_LOG_INFO(kComponent, "system startup send event!");
        if (ControlUtility::triggerSystemEventTasks(ControlUtility::kSystemEventDeviceStartup) < 0) {
            PERENNA_LOG_ERROR(kComponent, "checkSystemStartup() HandleSystemEvent failed");
            return -1;
        }
    } else {
        PERENNA_LOG_ERROR(kComponent, "strange case last_boot_time: %u > boot_time: %u", static_cast<unsigned>(last),
                          bootTime);
    }
    return storeBootTime(bootTime);
}

void restoreShutdownNextBackupTime()
{
    std::string timeText;
    if (Cache::KVService::getInstance().get(CacheKey::ServerNextBackupTime, timeText) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService get next_backup_time failed ");
        return;
    }
    std::string offsetText;
    if (Cache::KVService::getInstance().get(CacheKey::NextBackupTimeOffset, offsetText) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Cache::KVService get next_backup_time_offset failed");
        return;
    }
    uint64_t time = 0;
    int offset = 0;
    if (!parseUnsigned(timeText, time) || !parseInt(offsetText, offset) || time > UINT32_MAX) {
        PERENNA_LOG_INFO(kComponent, "checkMissSchedule: server_next_backup_time_str is empty. skip ");
        return;
    }
    PERENNA_LOG_INFO(kComponent, "next backup time before service shutdown: %u, offset: %d",
                     static_cast<unsigned>(time), offset);
    if (time != 0) {
        BackupDataManager::getInstance().setNextBackupTime(static_cast<uint32_t>(time), offset);
    }
}

bool hasConnection()
{
    ConnectionInfo connection;
    ProxyInfo proxy;
    return loadConnectionInfo(getConnectionInfoMutex(), connection, proxy) == 0;
}

void onDriverCheckLog(agentbackuputils::SnapshotDriver::LogType type, const std::string& message)
{
    using Driver = agentbackuputils::SnapshotDriver;
    switch (type) {
    case Driver::PC_DRIVER_CHECK_START:
        SyslogManager::instance().insertEvent(7133, message);
        break;
    case Driver::PC_DRIVER_TRY_INSTALL:
        SyslogManager::instance().insertEvent(7134, message);
        break;
    case Driver::PC_DRIVER_CHECK_FINISH:
        SyslogManager::instance().insertEvent(7135, message);
        break;
    default:
        PERENNA_LOG_INFO(kComponent, "log_type: %d, message: %s", static_cast<int>(type), message.c_str());
    }
}
