// A byte range of a file mapped into memory for the lifetime of the object. Any file offset is
// accepted: the mapping starts at the alignment boundary below it and get()/cget() point at the
// requested byte.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "orvik/os/file_handle.h"
#include "orvik/path.h"

namespace orvik {

class ScopedFd;

class ScopedMmap {
public:
    // Opens `path` read-write when `prot` has PROT_WRITE, else read-only; the descriptor is closed
    // before returning, the mapping stays.
    ScopedMmap(const Path& path, int64_t offset, size_t length, int prot, int flags, bool blSync,
               std::optional<unsigned int> pageSize);
    // The descriptor stays the caller's.
    ScopedMmap(const ScopedFd& fd, off_t offset, size_t length, int prot, int flags, bool blSync,
               std::optional<unsigned int> pageSize);
    // `path` is for messages only.
    ScopedMmap(os::FileHandle fd, const Path& path, off_t offset, size_t length, int prot, int flags, bool blSync,
               std::optional<unsigned int> pageSize);
    // The source keeps its values but unmaps nothing.
    ScopedMmap(ScopedMmap&& other) noexcept;
    ScopedMmap(const ScopedMmap&) = delete;
    ScopedMmap& operator=(const ScopedMmap&) = delete;
    ScopedMmap& operator=(ScopedMmap&&) = delete;
    // Flushes first when built with blSync; failures are logged, never thrown.
    virtual ~ScopedMmap();

    // The requested byte, for writing; InvalidArgument on a read-only or empty mapping.
    void* get() const;
    const void* cget() const;
    const Path& getPath() const { return _path; }
    bool isReadOnly() const { return _blReadOnly; }

private:
    void init_map(os::FileHandle fd, int64_t offset, int prot, int flags, std::optional<unsigned int> pageSize);
    void* requestedAddress() const;
    size_t mappedLength() const;

    const Path _path;
    const bool _blReadOnly;
    const size_t _leng;
    const bool _blSync;
    void* _addr = nullptr;
    std::optional<int64_t> _shiftingOffset;
};

} // namespace orvik
