#include <agent-backup-utils/utils/config.h>
#include <agent-backup-utils/utils/exception.h>
#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace agentbackuputils {

std::mutex Logger::_settingLock;

namespace {

constexpr uint64_t kMaxLogSize = 1048576;
const std::string kDefaultLogger = "DEFAULT";

// Guards the shape of the table only; an entry's own state is guarded by its lock.
std::mutex& tableLock()
{
    // Guards the table of named loggers.
    static std::mutex lock;
    return lock;
}

// Never destroyed, so that code running during process exit can still log.
std::map<std::string, Logger::LoggerInfo>& table()
{
    static auto* loggers = new std::map<std::string, Logger::LoggerInfo>;
    return *loggers;
}

FILE* openAppend(const std::string& path)
{
    // Close-on-exec: a child that should log here gets it as its standard error. Never through a
    // link, never waiting on a FIFO: someone else may have put either there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        return nullptr;
    }
    // A hard link would let our lines land in (and grow) a file someone else chose.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        errno = EPERM;
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "a");
    if (!file) {
        ::close(fd);
    }
    return file;
}

bool ownsFile(const Logger::LoggerInfo& info)
{
    return info._log_fp && info._log_fp != stdout && info._log_fp != stderr;
}

std::string timestamp(bool withMillis)
{
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local = {};
    ::localtime_r(&now.tv_sec, &local);
    char text[96];
    size_t length = std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S %z ", &local);
    if (withMillis) {
        length += std::snprintf(text + length, sizeof(text) - length, ":%ld ", now.tv_nsec / 1000000);
    }
    return std::string(text, length);
}

int writeStamped(FILE* file, const std::string& stamp, const char* fmt, va_list args)
{
    int written = std::fputs(stamp.c_str(), file) >= 0 ? static_cast<int>(stamp.size()) : 0;
    const int body = std::vfprintf(file, fmt, args);
    std::fflush(file);
    return written + (body > 0 ? body : 0);
}

std::string rotatedName(const std::string& path, int index)
{
    return path + "_" + std::to_string(index);
}

class LoggerLock {
public:
    explicit LoggerLock(const std::string& name) : _name(name) { Logger::Lock(_name); }
    ~LoggerLock() { Logger::Unlock(_name); }
    LoggerLock(const LoggerLock&) = delete;
    LoggerLock& operator=(const LoggerLock&) = delete;

private:
    const std::string& _name;
};

// A program whose log cannot be opened still tells a person why it fails: its lines go to standard
// error, behind the tag, at the levels asked for.
void writeToStandardErrorInstead(Logger::LoggerInfo& logger, const char* reason)
{
    std::fprintf(stderr, "[ERROR] logger cannot open log file [%s]: %s, writing to standard error\n",
                 logger._log_path.c_str(), reason);
    logger._log_type = Logger::STDERR_LOGGER;
    logger._log_fp = stderr;
    logger._log_path.clear();
    logger._log_initialized = true;
}

} // namespace

Logger::LoggerInfo& Logger::info(const std::string& name)
{
    std::lock_guard<std::mutex> guard(tableLock());
    return table()[name];
}

int Logger::Initialize(Type type, const std::string& log_path, const std::string& level_path, const std::string& tag,
                       int rotate_cnt, SafetyScope scope, const std::string& name)
{
    std::lock_guard<std::mutex> setting(_settingLock);
    Destroy(name);
    LoggerInfo& logger = info(name);
    logger._log_initialized = false;
    logger._log_path = log_path;
    logger._safety_scope = type == FILE_LOGGER ? scope : NonSafe;
    InitializeLock(name);
    if (InitializeSharedData(name) != 0) {
        return -1;
    }

    logger._log_level["default_component"] = L_INFO;
    if (!level_path.empty()) {
        Config levels;
        levels.read(level_path);
        for (const auto& entry : levels) {
            logger._log_level[entry.first] = levels.get_int(entry.first);
        }
    }
    logger._log_type = type;
    logger._log_tag = tag;

    switch (type) {
    case SYSLOG_LOGGER:
    case STDOUT_LOGGER:
    case STDERR_LOGGER:
        logger._log_fp = type == SYSLOG_LOGGER ? nullptr : (type == STDOUT_LOGGER ? stdout : stderr);
        logger._log_path.clear();
        *logger._log_size = -1;
        *logger._log_rotated_count_shared = 0;
        logger._log_rotated_count_private = 0;
        break;
    default:
        logger._log_fp = nullptr;
        if (log_path.empty()) {
            writeToStandardErrorInstead(logger, "no log file given");
            return -1;
        }
        logger._log_fp = openAppend(log_path);
        if (!logger._log_fp) {
            const int error = errno;
            writeToStandardErrorInstead(logger, std::strerror(error));
            return -1;
        }
        logger._rotate_cnt = rotate_cnt;
        *logger._log_rotated_count_shared = 0;
        logger._log_rotated_count_private = 0;
        *logger._log_size = GetFileSize(log_path, name);
        logger._log_max_size = kMaxLogSize;
        break;
    }
    logger._log_initialized = true;
    return 0;
}

void Logger::LogMsg(Level level, const std::string& component, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogMsg(kDefaultLogger, level, component, fmt, args);
    va_end(args);
}

void Logger::LogMsg(const std::string& name, Level level, const std::string& component, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogMsg(name, level, component, fmt, args);
    va_end(args);
}

void Logger::LogMsg2(Level level, const std::string& component, const char* fmt, va_list args, const std::string& name)
{
    LogMsg(name, level, component, fmt, args);
}

void Logger::LogMsg(const std::string& name, Level level, const std::string& component, const char* fmt, va_list args)
{
    LoggerInfo& logger = info(name);
    if (!logger._log_initialized) {
        return;
    }
    if (logger._log_type != SYSLOG_LOGGER && !logger._log_fp) {
        return;
    }
    if (GetCompLevel(name, component) < level) {
        return;
    }

    LoggerLock lock(name);
    ReloadLogFile(name);
    int written = -1;
    switch (logger._log_type) {
    case SYSLOG_LOGGER:
        ::vsyslog(LOG_ERR, (logger._log_tag + fmt).c_str(), args);
        break;
    case STDOUT_LOGGER:
    case STDERR_LOGGER:
    case FILE_LOGGER:
        written = PrintToFilePointerVByLevel(level, (logger._log_tag + newLine(fmt)).c_str(), args, name);
        break;
    default:
        std::vfprintf(stderr, fmt, args);
        break;
    }
    RotateIfFileBig(name, written);
}

void Logger::LogException(Level level, const std::string& component, const std::string& prefix, const std::string& file,
                          int line, unsigned pid, unsigned long thread_id, const exception::Exception& e,
                          const std::string& name)
{
    const std::string trace = getLogTrace();
    LogMsg(name, level, component, "========== Exception Class [%s] ==========", e.getExceptionName().c_str());
    LogMsg(name, level, component, "%s %s:%d(%u,%lu){%s} Code: [%d] What: [%s]", prefix.c_str(), file.c_str(), line,
           pid, thread_id, trace.c_str(), e.getErrorCode(), e.what());
    for (const auto& frame : e.getBacktrace()) {
        LogMsg(name, level, component, "%s(%u,%lu){%s} %s", file.c_str(), pid, thread_id, trace.c_str(), frame.c_str());
    }
}

bool Logger::IsNeedToLog(Level level, const std::string& component, const std::string& name)
{
    return info(name)._log_initialized && level <= GetCompLevel(name, component);
}

int Logger::GetCompLevel(const std::string& name, const std::string& component)
{
    const auto& levels = info(name)._log_level;
    const auto it = levels.find(component);
    return it == levels.end() ? L_INFO : it->second;
}

void Logger::SetCompLevel(const std::string& name, const std::string& component, Level level)
{
    LoggerInfo& logger = info(name);
    if (logger._log_initialized) {
        logger._log_level[component] = level;
    }
}

int Logger::RotateIfFileBig(const std::string& name, int size)
{
    LoggerInfo& logger = info(name);
    if (logger._log_type != FILE_LOGGER || size < 0 || !logger._log_size) {
        return 0;
    }
    *logger._log_size += size;
    if (static_cast<uint64_t>(*logger._log_size) <= logger._log_max_size) {
        return 0;
    }
    const int result = Rotate(name);
    *logger._log_size = 0;
    return result;
}

int Logger::Rotate(const std::string& name)
{
    LoggerInfo& logger = info(name);
    if (logger._log_type != FILE_LOGGER) {
        return -1;
    }
    const std::string& path = logger._log_path;
    const int count = logger._rotate_cnt;
    for (int i = count - 2; i >= 0; --i) {
        std::rename(rotatedName(path, i).c_str(), rotatedName(path, i + 1).c_str());
    }
    std::remove(rotatedName(path, count - 1).c_str());

    if (ownsFile(logger)) {
        std::fclose(logger._log_fp);
    }
    logger._log_fp = nullptr;
    if (std::rename(path.c_str(), rotatedName(path, 0).c_str()) != 0) {
        return -1;
    }
    logger._log_fp = openAppend(path);
    if (!logger._log_fp) {
        return -1;
    }
    ++*logger._log_rotated_count_shared;
    ++logger._log_rotated_count_private;
    return 0;
}

int Logger::redirectStdErrlog()
{
    FILE* file = info(kDefaultLogger)._log_fp;
    if (!file) {
        return -1;
    }
    return ::dup2(::fileno(file), STDERR_FILENO) < 0 ? -1 : 0;
}

void Logger::Destroy(const std::string& name)
{
    std::lock_guard<std::mutex> guard(tableLock());
    const auto it = table().find(name);
    if (it == table().end()) {
        return;
    }
    LoggerInfo& logger = it->second;
    logger._log_initialized = false;
    if (ownsFile(logger)) {
        std::fclose(logger._log_fp);
        logger._log_fp = nullptr;
    }
    table().erase(it);
}

void Logger::Destroy()
{
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(tableLock());
        for (const auto& entry : table()) {
            names.push_back(entry.first);
        }
    }
    for (const auto& name : names) {
        Destroy(name);
    }
    std::lock_guard<std::mutex> guard(tableLock());
    table().clear();
}

int Logger::PrintToFilePointer(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int written = PrintToFilePointerV(fmt, args, kDefaultLogger);
    va_end(args);
    return written;
}

int Logger::PrintToFilePointer(const std::string& name, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int written = PrintToFilePointerV(fmt, args, name);
    va_end(args);
    return written;
}

int Logger::PrintToFilePointerV(const char* fmt, va_list args, const std::string& name)
{
    FILE* file = info(name)._log_fp;
    return file ? writeStamped(file, timestamp(false), fmt, args) : 0;
}

int Logger::PrintToFilePointerVByLevel(Level level, const char* fmt, va_list args, const std::string& name)
{
    FILE* file = info(name)._log_fp;
    if (!file) {
        return 0;
    }
    const bool stamped = level >= L_EMERG && level <= L_DEBUG;
    return writeStamped(file, stamped ? timestamp(level == L_DEBUG) : std::string(), fmt, args);
}

int Logger::GetFileSize(const std::string& path, const std::string& name)
{
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        const int error = errno;
        PrintToFilePointer(name, "stat(%s): %s (%d)\n", path.c_str(), std::strerror(error), error);
        return 0;
    }
    return static_cast<int>(st.st_size);
}

void Logger::InitializeLock(const std::string& name)
{
    LoggerInfo& logger = info(name);
    if (logger._safety_scope >= ThreadSafe && !logger._log_lock) {
        logger._log_lock = std::make_unique<std::mutex>();
    }
}

void Logger::DestroyLock(const std::string& name)
{
    info(name)._log_lock.reset();
}

void Logger::Lock(const std::string& name)
{
    if (auto& lock = info(name)._log_lock) {
        lock->lock();
    }
}

void Logger::Unlock(const std::string& name)
{
    if (auto& lock = info(name)._log_lock) {
        lock->unlock();
    }
}

int Logger::InitializeSharedData(const std::string& name)
{
    LoggerInfo& logger = info(name);
    if (logger._log_size && logger._log_rotated_count_shared) {
        return 0;
    }
    logger._log_size.reset(new (std::nothrow) int(0));
    logger._log_rotated_count_shared.reset(new (std::nothrow) uint64_t(0));
    return logger._log_size && logger._log_rotated_count_shared ? 0 : -1;
}

void Logger::DestroySharedData(const std::string& name)
{
    LoggerInfo& logger = info(name);
    logger._log_size.reset();
    logger._log_rotated_count_shared.reset();
}

void Logger::ReloadLogFile(const std::string& name)
{
    LoggerInfo& logger = info(name);
    if (logger._log_type != FILE_LOGGER || logger._safety_scope != ProcessSafe ||
        *logger._log_rotated_count_shared == logger._log_rotated_count_private) {
        return;
    }
    if (ownsFile(logger)) {
        std::fclose(logger._log_fp);
    }
    logger._log_fp = openAppend(logger._log_path);
    if (!logger._log_fp) {
        return;
    }
    *logger._log_size = GetFileSize(logger._log_path, name);
    logger._log_rotated_count_private = *logger._log_rotated_count_shared;
}

void Logger::InitializeFileLock(const std::string&) {}

void Logger::DestroyFileLock(const std::string&) {}

} // namespace agentbackuputils
