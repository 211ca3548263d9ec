// POSIX file operations of the command-line client: item information, directory creation, copy, move and
// removal of trees, directory listing and extended attributes. Every operation reports by return code and logs
// its failures under "file_op_debug"; none throws.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

class PObject;

using FSFileType = int32_t;
enum : FSFileType {
    FS_FILE_TYPE_UNKNOWN = 0,
    // Also the type of a path that does not exist.
    FS_FILE_TYPE_REGULAR = 1,
    FS_FILE_TYPE_DIRECTORY = 2,
    FS_FILE_TYPE_SYMLINK = 3,
    FS_FILE_TYPE_DEVICE = 5,
    FS_FILE_TYPE_FIFO = 6,
    FS_FILE_TYPE_SOCKET = 7,
};

struct FSFileInfo {
    // The path asked about, or its resolved full path when the item exists.
    std::string path;
    // Filled by no operation here; compared by ==.
    std::string name;
    FSFileType type = FS_FILE_TYPE_UNKNOWN;
    // Seconds since the epoch, cut to 32 bits.
    int32_t atime = 0;
    int32_t mtime = 0;
    int64_t size = 0;
    bool exists = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // File-type and permission bits.
    uint32_t mode = 0;
    // Filled by no operation here.
    std::string owner;
    int32_t flags = 0;
    int32_t reserved = 0;

    // Compares exists, size, mtime, type, path and name only.
    bool operator==(const FSFileInfo& other) const;
    bool operator!=(const FSFileInfo& other) const { return !(*this == other); }
};

// 0 (a missing path gives exists false, type regular and the current time); -1 empty path; -2 unreadable.
int FSGetInfo(const std::string& path, FSFileInfo& info);
bool FSExists(const std::string& path);
// True only when access(2) fails with EACCES or EPERM.
bool FSIsAccessDenied(const std::string& path, int mode);
bool FSHasAccess(const std::string& path, int mode);
FILE* FSOpenFile(const std::string& path, const char* mode);
int FSSetTimes(const std::string& path, int64_t atime, int64_t mtime);

// The owner given to directories that FSMKDir and FSMKPath create; -1 leaves that half unchanged.
void FSSetOwner(uid_t uid, gid_t gid);
int FSApplyOwner(const std::string& path);

// Creates every missing directory of `path` with mode 0755.
int FSMKPath(const std::string& path);
// `stop` receives the position just past the last component handled. With `replace`, a non-directory in the way
// is removed. `mode` -1 creates with 0777 under the umask; any other mode is set exactly (the umask untouched).
// -1 with errno ENOTDIR or EEXIST when a non-directory is in the way.
int FSMKPath(const std::string& path, size_t* stop, bool replace, int mode);
// 0 created or already a directory; -1 empty, unreadable or a non-directory; -2 creation failed.
int FSMKDir(const std::string& path, bool recursive);
// Creates the directories of `target` below `root`, one level at a time; the root itself is never created.
int FSMKDirFromRoot(const std::string& target, const std::string& root);
bool FSIsParentFolder(const std::string& parent, const std::string& child);

// 0; -1 failure; -2 the destination's file system is full or over quota.
int FSCopy(const std::string& source, const std::string& destination, bool removeSource);
// 0; -1 an empty path; -2 source unreadable or absent; -3 failure; -100 a name too long.
int FSMove(const std::string& source, const std::string& destination);
// 0 removed or absent; -1 empty path or unreadable; -3 failure. A symbolic link goes, never its target.
int FSRemove(const std::string& path);

// An empty file of mode 0644 named `dir` + "/" + six random characters.
int FSCreateTempFile(const std::string& dir, std::string& path);
int FSRandomName(const std::string& prefix, std::string& name);
// 0 and `path` resolved; -1 with `path` unchanged.
int FSGetFullPath(std::string& path);
// True when the path lies on a CIFS/SMB or NFS file system.
bool isMountPoint(const std::string& path);

// An open directory; closed by FSCloseDir or when it goes away.
struct FSDirHandle {
    FSDirHandle() = default;
    ~FSDirHandle();
    FSDirHandle(const FSDirHandle&) = delete;
    FSDirHandle& operator=(const FSDirHandle&) = delete;

    std::string path;
    // Bit 0: read every entry's modification time and size.
    int32_t flags = 0;
    DIR* stream = nullptr;
};

inline constexpr int32_t FS_DIR_WITH_INFO = 0x1;

struct FSDirEntry {
    std::string name;
    FSFileType type = FS_FILE_TYPE_UNKNOWN;
    int32_t mtime = 0;
    int64_t size = 0;
};

// 0, or the negated error number.
int FSOpenDir(const std::string& path, int32_t flags, FSDirHandle& handle);
// 1 an entry; 0 the end; the negated error number on a read error; -1 when the entry's information is unreadable.
int FSReadDir(FSDirHandle& handle, FSDirEntry& entry);
void FSCloseDir(FSDirHandle& handle);

// Adds member "xattrs" (attribute name to binary value, empty values left out) to `record`; 0 or -1. Only regular
// files and directories are read; a symbolic link, FIFO or device is refused.
int FSGetXattrs(const std::string& path, PObject& record);
// Sets every member of `xattrs` (binary values; others set empty) as an attribute; 0 or -1.
int FSSetXattrs(const std::string& path, const PObject& xattrs);
