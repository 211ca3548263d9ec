// SQLite's unix file layer with every write, sync and removal passing the I/O fault hook first, so that a
// database's commits join the writer fault table like every other durable writer.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_database.h"
#include "os/io_fault.h"

namespace orvik {

namespace {

using os::IoCall;

struct HookedFile {
    sqlite3_file base;
    sqlite3_file* real;
    // A read-only descriptor of the same file for the hook; -1 for a file without a name.
    int observer;
    // The unix layer syncs the folder of a journal it created at the journal's first sync.
    bool syncFolderOnce;
    char folder[512];
};

sqlite3_vfs* unixVfs = nullptr;

int fault(IoCall call, int fd, size_t& request)
{
    return os::injectedIoFault(call, fd, request);
}

int fault(IoCall call, int fd)
{
    size_t request = 0;
    return fault(call, fd, request);
}

std::string folderOf(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? "." : (slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path)));
}

// The hook sees the folder's sync before it runs.
bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = fault(IoCall::Fsync, fd) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

HookedFile* hooked(sqlite3_file* file)
{
    return reinterpret_cast<HookedFile*>(file);
}

sqlite3_file* real(sqlite3_file* file)
{
    return hooked(file)->real;
}

int hookedClose(sqlite3_file* file)
{
    HookedFile* self = hooked(file);
    if (self->observer >= 0) {
        ::close(self->observer);
        self->observer = -1;
    }
    return self->real->pMethods->xClose(self->real);
}

int hookedRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int hookedWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset)
{
    size_t request = static_cast<size_t>(amount);
    const int injected = fault(IoCall::Write, hooked(file)->observer, request);
    if (injected != 0) {
        return injected == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    }
    if (request < static_cast<size_t>(amount)) {
        real(file)->pMethods->xWrite(real(file), buffer, static_cast<int>(request), offset);
        return SQLITE_FULL;
    }
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}

int hookedTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    return real(file)->pMethods->xTruncate(real(file), size);
}

int hookedSync(sqlite3_file* file, int flags)
{
    HookedFile* self = hooked(file);
    if (fault(IoCall::Fsync, self->observer) != 0) {
        return SQLITE_IOERR_FSYNC;
    }
    if (self->syncFolderOnce) {
        size_t request = 0;
        const int fd = ::open(self->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int injected = fd >= 0 ? fault(IoCall::Fsync, fd, request) : 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (injected != 0) {
            return SQLITE_IOERR_DIR_FSYNC;
        }
    }
    const int result = self->real->pMethods->xSync(self->real, flags);
    if (result == SQLITE_OK) {
        self->syncFolderOnce = false;
    }
    return result;
}

int hookedFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return real(file)->pMethods->xFileSize(real(file), size);
}

int hookedLock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xLock(real(file), level);
}

int hookedUnlock(sqlite3_file* file, int level)
{
    return real(file)->pMethods->xUnlock(real(file), level);
}

int hookedCheckReservedLock(sqlite3_file* file, int* out)
{
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
}

int hookedFileControl(sqlite3_file* file, int op, void* arg)
{
    return real(file)->pMethods->xFileControl(real(file), op, arg);
}

int hookedSectorSize(sqlite3_file* file)
{
    return real(file)->pMethods->xSectorSize(real(file));
}

int hookedDeviceCharacteristics(sqlite3_file* file)
{
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

int hookedShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out)
{
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
}

int hookedShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}

void hookedShmBarrier(sqlite3_file* file)
{
    real(file)->pMethods->xShmBarrier(real(file));
}

int hookedShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}

int hookedFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}

int hookedUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

const sqlite3_io_methods hookedMethods = {
    3,
    hookedClose,
    hookedRead,
    hookedWrite,
    hookedTruncate,
    hookedSync,
    hookedFileSize,
    hookedLock,
    hookedUnlock,
    hookedCheckReservedLock,
    hookedFileControl,
    hookedSectorSize,
    hookedDeviceCharacteristics,
    hookedShmMap,
    hookedShmLock,
    hookedShmBarrier,
    hookedShmUnmap,
    hookedFetch,
    hookedUnfetch,
};

constexpr int kRealOffset = static_cast<int>((sizeof(HookedFile) + 15) / 16 * 16);

int hookedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    HookedFile* self = hooked(file);
    self->base.pMethods = nullptr;
    self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    self->observer = -1;
    self->syncFolderOnce = false;
    self->folder[0] = '\0';
    const int result = unixVfs->xOpen(unixVfs, name, self->real, flags, outFlags);
    if (result != SQLITE_OK) {
        return result;
    }
    if (name != nullptr) {
        self->observer = ::open(name, O_RDONLY | O_CLOEXEC);
        const std::string folder = folderOf(name);
        const bool journal = (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL)) != 0;
        if (journal && (flags & SQLITE_OPEN_CREATE) != 0 && folder.size() < sizeof(self->folder)) {
            std::memcpy(self->folder, folder.c_str(), folder.size() + 1);
            self->syncFolderOnce = true;
        }
    }
    self->base.pMethods = &hookedMethods;
    return SQLITE_OK;
}

// The name goes, then its folder is synced when asked; the hook sees each step before it runs. Once the name
// is gone the commit it marks has happened for every reader: a failed sync of the folder is logged, not
// reported, as syncDirectoryOf does.
int hookedDelete(sqlite3_vfs*, const char* name, int syncDir)
{
    if (fault(IoCall::Unlink, -1) != 0) {
        return SQLITE_IOERR_DELETE;
    }
    const int result = unixVfs->xDelete(unixVfs, name, 0);
    if (result == SQLITE_OK && syncDir != 0 && !syncFolder(folderOf(name))) {
        ORVIK_LOG_WARNING("failed to sync the folder of[%s] after its removal", name);
    }
    return result;
}

int hookedAccess(sqlite3_vfs*, const char* name, int flags, int* out)
{
    return unixVfs->xAccess(unixVfs, name, flags, out);
}

int hookedFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    return unixVfs->xFullPathname(unixVfs, name, size, out);
}

sqlite3_vfs* makeVfs()
{
    unixVfs = sqlite3_vfs_find("unix");
    if (unixVfs == nullptr) {
        return nullptr;
    }
    static sqlite3_vfs vfs = *unixVfs;
    vfs.szOsFile = kRealOffset + unixVfs->szOsFile;
    vfs.pNext = nullptr;
    vfs.zName = "orvik-durable";
    vfs.pAppData = nullptr;
    vfs.xOpen = hookedOpen;
    vfs.xDelete = hookedDelete;
    vfs.xAccess = hookedAccess;
    vfs.xFullPathname = hookedFullPathname;
    // The dynamic-library, randomness, sleep and time calls stay those of the unix layer: they take it as their
    // first argument only to reach its own data, which the copy shares.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? &vfs : nullptr;
}

} // namespace

const char* durableVfs(bool asDefault)
{
    static std::once_flag once;
    static sqlite3_vfs* vfs = nullptr;
    std::call_once(once, [] { vfs = makeVfs(); });
    if (vfs == nullptr) {
        return nullptr;
    }
    if (asDefault) {
        sqlite3_vfs_register(vfs, 1);
    }
    return vfs->zName;
}

} // namespace orvik
