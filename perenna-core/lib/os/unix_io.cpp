/*
 * Wraps file system calls so that a test hook can make them fail. Except for fallocate, each
 * wrapper first asks the hook for a fault and, given one, returns -1 with errno set. The real call
 * is then skipped, except in close.
 */
#include "orvik/os/unix_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "io_fault.h"

namespace orvik::os {

namespace {

// -1 with errno set when the hook injects a fault into this call.
int injected(IoCall call, FileHandle fd)
{
    // These calls transfer no bytes, so the hook gets a zero whose new value is not read back.
    size_t request = 0;
    const int fault = injectedIoFault(call, fd, request);
    if (fault != 0) {
        errno = fault;
        return -1;
    }
    return 0;
}

} // namespace

int fallocate(FileHandle fd, int mode, uint64_t offset, uint64_t len)
{
    return ::fallocate(fd, mode, static_cast<off_t>(offset), static_cast<off_t>(len));
}

int rename(const char* from, const char* to)
{
    return injected(IoCall::Rename, -1) != 0 ? -1 : ::rename(from, to);
}

int renameat(FileHandle fromDir, const char* from, FileHandle toDir, const char* to)
{
    return injected(IoCall::Rename, toDir) != 0 ? -1 : ::renameat(fromDir, from, toDir, to);
}

int link(const char* from, const char* to)
{
    return injected(IoCall::Link, -1) != 0 ? -1 : ::link(from, to);
}

int unlink(const char* path)
{
    return injected(IoCall::Unlink, -1) != 0 ? -1 : ::unlink(path);
}

int rmdir(const char* path)
{
    return injected(IoCall::Unlink, -1) != 0 ? -1 : ::rmdir(path);
}

int syncfs(FileHandle fd)
{
    return injected(IoCall::Syncfs, fd) != 0 ? -1 : ::syncfs(fd);
}

int close(FileHandle fd)
{
    // The descriptor is closed even under an injected fault, so a test does not leak it. The fault
    // is put back into errno afterwards because ::close may overwrite it.
    const int fault = injected(IoCall::Close, fd) != 0 ? errno : 0;
    const int result = ::close(fd);
    if (fault != 0) {
        errno = fault;
        return -1;
    }
    return result;
}

} // namespace orvik::os
