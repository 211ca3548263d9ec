#include "orvik/process/process_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sprintf.h"
#include "owned_fd.h"

namespace orvik::process {

namespace {

// A status value is one scanned word, as long as the reader's buffer allows.
constexpr size_t kMaxStatusValueBytes = 255;

std::string procPath(pid_t pid, const char* name)
{
    return orvik::util::sprintf("/proc/%d/%s", static_cast<int>(pid), name);
}

pid_t toPid(const std::string& digits)
{
    return static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
}

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// getline's buffer.
struct LineBuffer {
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { ::free(data); }

    char* data = nullptr;
    size_t capacity = 0;
};

// The key, a colon, any white space, then a word; the key is matched as text, never as a format.
std::optional<std::string> statusValue(std::string_view line, const std::string& key)
{
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') {
        return std::nullopt;
    }
    size_t begin = key.size() + 1;
    while (begin < line.size() && isBlank(line[begin])) {
        ++begin;
    }
    size_t end = begin;
    while (end < line.size() && !isBlank(line[end]) && end - begin < kMaxStatusValueBytes) {
        ++end;
    }
    if (end == begin) {
        return std::nullopt;
    }
    return std::string(line.substr(begin, end - begin));
}

// ENOENT before the open, ESRCH when the process ends while its entry is read.
bool isVanished(int error)
{
    return error == ENOENT || error == ESRCH;
}

// The raw NUL-separated argument list; empty for kernel threads and zombies.
std::string readCmdline(pid_t pid)
{
    const std::string path = procPath(pid, "cmdline");
    detail::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (isVanished(errno)) {
            ORVIK_THROW(orvik::exception::NotFound, "Error: not found process [%s]", path.c_str());
        }
        ORVIK_THROW_ERRNO("failed to open[%s]", path.c_str());
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && isVanished(errno)) {
            ORVIK_THROW(orvik::exception::NotFound, "Error: not found process [%s]", path.c_str());
        }
        if (got < 0) {
            ORVIK_THROW_ERRNO("failed to read[%s]", path.c_str());
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(got));
    }
}

std::string lastComponent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string firstArgument(const std::string& cmdline)
{
    return cmdline.substr(0, cmdline.find('\0'));
}

} // namespace

bool is_number(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsPrivilegedProcess()
{
    return false;
}

bool isAlive(pid_t pid)
{
    const int savedErrno = errno;
    const bool alive = ::kill(pid, 0) == 0 || errno != ESRCH;
    errno = savedErrno;
    return alive;
}

bool waitPid(pid_t pid)
{
    for (;;) {
        int status = 0;
        const pid_t ret = ::waitpid(pid, &status, WNOHANG);
        if (ret >= 0) {
            return ret > 0;
        }
        if (errno != EINTR) {
            return errno == ECHILD;
        }
    }
}

void killProcess(pid_t pid)
{
    ::kill(pid, SIGKILL);
}

std::string read_proc_status(pid_t pid, const std::string& key)
{
    if (pid < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "pid should not be negative");
    }
    const std::string path = procPath(pid, "status");
    const std::unique_ptr<FILE, int (*)(FILE*)> file(::fopen(path.c_str(), "re"), &::fclose);
    if (!file) {
        const int error = errno;
        if (isVanished(error)) {
            ORVIK_THROW(orvik::exception::NotFound, "pid [%u] is not found", static_cast<unsigned>(pid));
        }
        char text[256];
        ORVIK_THROW(orvik::exception::Exception, "failed to fopen[%s], errno[%s]", path.c_str(),
                    ::strerror_r(error, text, sizeof text));
    }
    LineBuffer line;
    std::optional<std::string> value;
    for (ssize_t length; !value && (length = ::getline(&line.data, &line.capacity, file.get())) >= 0;) {
        value = statusValue(std::string_view(line.data, static_cast<size_t>(length)), key);
    }
    if (!value && ::ferror(file.get()) != 0 && isVanished(errno)) {
        ORVIK_THROW(orvik::exception::NotFound, "pid [%u] is not found", static_cast<unsigned>(pid));
    }
    if (!value) {
        ORVIK_THROW(orvik::exception::Exception, "key [%s] is not found", key.c_str());
    }
    return *value;
}

pid_t getProcTgid(pid_t pid)
{
    return static_cast<pid_t>(std::stol(read_proc_status(pid, "Tgid")));
}

uint64_t getCurrentMemoryUsage(pid_t pid)
{
    return std::stoull(read_proc_status(pid, "VmRSS"), nullptr, 10) * 1024;
}

std::string getProcCmd(pid_t pid)
{
    if (pid <= 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "bad param: pid[%d]", static_cast<int>(pid));
    }
    const std::string cmdline = readCmdline(pid);
    return cmdline.empty() ? std::string() : lastComponent(firstArgument(cmdline));
}

pid_t getProcessId(const std::string& name)
{
    orvik::ScopedDir proc("/proc");
    while (const char* entry = proc.read()) {
        const std::string entryName(entry);
        if (!is_number(entryName)) {
            continue;
        }
        std::string cmdline;
        try {
            cmdline = readCmdline(toPid(entryName));
        } catch (const orvik::exception::Exception&) {
            continue; // gone, or not ours to read: no command line
        }
        cmdline = cmdline.substr(0, cmdline.find('\n'));
        if (!cmdline.empty() && lastComponent(firstArgument(cmdline)) == name) {
            return toPid(entryName);
        }
    }
    ORVIK_THROW(orvik::exception::NotFound, "failed to found process [%s]", name.c_str());
}

uint32_t getProcessFdCount(pid_t pid)
{
    orvik::ScopedDir fds(procPath(pid, "fd"));
    uint32_t count = 0;
    while (fds.read() != nullptr) {
        ++count;
    }
    return count;
}

int getProcessCount(const std::string& procNameWanted)
{
    int count = 0;
    orvik::ScopedDir proc("/proc");
    while (const char* entry = proc.read()) {
        const std::string entryName(entry);
        if (!is_number(entryName)) {
            continue;
        }
        const std::string path = "/proc/" + entryName;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            ORVIK_THROW_ERRNO("failed to lstat[%s]", path.c_str());
        }
        if (!S_ISDIR(st.st_mode)) {
            continue;
        }
        try {
            if (getProcCmd(toPid(entryName)) == procNameWanted) {
                ++count;
            }
        } catch (const orvik::exception::NotFound&) {
            // ended between the two reads
        }
    }
    return count;
}

} // namespace orvik::process
