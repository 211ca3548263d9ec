#include "system-db/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool preparePrivateFile(const std::string& path)
{
    constexpr mode_t kMode = 0600;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kMode);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::fchmod(fd, kMode) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}
