// Named shared memory: a fixed-size file in /tmp/orvik_shm mapped by several processes at once.
// The creator sizes the file and removes its name when it is done; others open the same name.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "orvik/path.h"

namespace orvik {

class ScopedMmap;

// The directory must be a real directory of root, of this process's user or of the user it was handed
// to (PrepareAndSetOwnShareMemDir) that neither group nor others can write. The constructor by name
// makes it when missing and moves aside anything else at its name (another local user may have taken
// the name while no process of ours had made it); the constructor by path and removeFiles refuse
// anything else with NoPerm.
// One thread uses an object; objects in several threads and processes may map the same name.
class ScopedSharedMem {
public:
    static const Path _SharemMemDirParentPath;
    static const std::string SharemMemDirName;
    static const Path SharemMemDirPath;

    // `name` is one file name. Makes the directory when it is missing, in place of whatever else holds its name.
    ScopedSharedMem(const std::string& name, int oflag, mode_t mode, size_t size, int prot, int flags, off_t offset);
    // `shmPath` is a file directly in SharemMemDirPath. With O_CREAT the file is built as
    // "<shmPath>.preparing", sized to offset + size and renamed into place, replacing any block of
    // that name; O_EXCL then refuses only a working file left by a crashed creator.
    ScopedSharedMem(const Path& shmPath, int oflag, mode_t mode, size_t size, int prot, int flags, int64_t offset);
    ScopedSharedMem(const ScopedSharedMem&) = delete;
    ScopedSharedMem& operator=(const ScopedSharedMem&) = delete;
    // A creator removes its file, unless the name was meanwhile given to another block.
    virtual ~ScopedSharedMem();

    void* get() const;
    const void* cget() const;
    bool isReadOnly() const;
    size_t size() const { return _size; }
    std::string name() const { return _name; }
    void bzero();
    // Removes the name now; the mapping stays valid.
    void unlinkShmFile();

    // Removes the plain files of the directory whose names `pick` chooses, after holding the directory to the
    // constructor's rule; a missing directory holds nothing. Returns how many went.
    static size_t removeFiles(const std::function<bool(const std::string& name)>& pick);

    // Makes the directory as the constructor by name does (one of `owner` is kept too) and hands it to `owner` and
    // `group`; this process then uses a directory of `owner` as its own.
    static void PrepareAndSetOwnShareMemDir(uid_t owner, gid_t group);

private:
    void _removeCreatedFile() const noexcept;

    // Serialises handing the directory to its owner.
    static std::mutex ChownMutex;

    const std::string _name;
    const size_t _size;
    std::unique_ptr<ScopedMmap> _pmem;
    bool _created = false;
    // Identity of the file this object created.
    dev_t _createdDev = 0;
    ino_t _createdIno = 0;
};

Path get_shared_memory_relative_path(const std::string& name);
Path get_shared_memory_path(const std::string& name);

} // namespace orvik
