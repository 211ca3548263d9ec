#include <agent-backup-utils/platform/unix/process.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace agentbackuputils::process {

namespace {

// Room for "/proc/<pid>/fd" with any pid.
constexpr size_t kFdDirPathSize = 32;

// "/proc/<pid>/fd" without printf, which is not async-signal-safe.
void formatFdDir(pid_t pid, char (&path)[kFdDirPathSize])
{
    char digits[16];
    size_t count = 0;
    auto value = static_cast<uint64_t>(pid < 0 ? 0 : pid);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t at = 0;
    for (const char c : "/proc/") {
        if (c != '\0') {
            path[at++] = c;
        }
    }
    while (count > 0) {
        path[at++] = digits[--count];
    }
    for (const char c : "/fd") {
        path[at++] = c;
    }
}

// A directory entry's name as a descriptor number; -1 for anything else.
int descriptorOf(const char* name)
{
    if (*name < '0' || *name > '9') {
        return -1;
    }
    long value = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || value > 0x7fffffffL / 10) {
            return -1;
        }
        value = value * 10 + (*name - '0');
    }
    return static_cast<int>(value);
}

// Calls `visit` with each descriptor listed in the fd directory of `pid` but the one reading it. Raw getdents64
// into a stack buffer: no allocation, so it is safe between fork and exec. The listing may be changed by `visit`
// closing descriptors; each read continues from the directory's current offset.
template <typename Visit> void forEachListedFd(pid_t pid, Visit&& visit)
{
    char path[kFdDirPathSize];
    formatFdDir(pid, path);
    const int dirFd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return;
    }
    const bool ownListing = pid == ::getpid();
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dirFd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            if (entry->d_name[0] == '.') {
                continue;
            }
            const int fd = descriptorOf(entry->d_name);
            if (fd >= 0 && !(ownListing && fd == dirFd)) {
                visit(fd);
            }
        }
    }
    ::close(dirFd);
}

} // namespace

bool is_std_fd(int fd)
{
    return fd == STDIN_FILENO || fd == STDOUT_FILENO || fd == STDERR_FILENO;
}

std::vector<int> list_fds(pid_t pid)
{
    const int savedErrno = errno;
    std::vector<int> fds;
    forEachListedFd(pid, [&fds](int fd) { fds.push_back(fd); });
    errno = savedErrno;
    return fds;
}

void close_other_fds(const std::set<int>& fd_reserved)
{
    const int savedErrno = errno;
    forEachListedFd(::getpid(), [&fd_reserved](int fd) {
        if (!is_std_fd(fd) && fd_reserved.count(fd) == 0) {
            ::close(fd);
        }
    });
    errno = savedErrno;
}

} // namespace agentbackuputils::process
