#include "orvik/scoped_resource/scoped_mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_fd.h"

namespace orvik {

namespace {

bool isReadOnlyProt(int prot)
{
    return (prot & PROT_WRITE) == 0;
}

} // namespace

ScopedMmap::ScopedMmap(const Path& path, int64_t offset, size_t length, int prot, int flags, bool blSync,
                       std::optional<unsigned int> pageSize)
    : _path(path), _blReadOnly(isReadOnlyProt(prot)), _leng(length), _blSync(blSync)
{
    const ScopedFd fd(path, (_blReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    init_map(fd.get(), offset, prot, flags, pageSize);
}

ScopedMmap::ScopedMmap(const ScopedFd& fd, off_t offset, size_t length, int prot, int flags, bool blSync,
                       std::optional<unsigned int> pageSize)
    : ScopedMmap(fd.get(), fd.getPath(), offset, length, prot, flags, blSync, pageSize)
{}

ScopedMmap::ScopedMmap(os::FileHandle fd, const Path& path, off_t offset, size_t length, int prot, int flags,
                       bool blSync, std::optional<unsigned int> pageSize)
    : _path(path), _blReadOnly(isReadOnlyProt(prot)), _leng(length), _blSync(blSync)
{
    init_map(fd, offset, prot, flags, pageSize);
}

ScopedMmap::ScopedMmap(ScopedMmap&& other) noexcept
    : _path(other._path), _blReadOnly(other._blReadOnly), _leng(other._leng), _blSync(other._blSync),
      _addr(std::exchange(other._addr, nullptr)), _shiftingOffset(other._shiftingOffset)
{}

void ScopedMmap::init_map(os::FileHandle fd, int64_t offset, int prot, int flags, std::optional<unsigned int> pageSize)
{
    if (_leng == 0 || offset < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid argument for mmap[%lld][%zu]",
                    static_cast<long long>(offset), _leng);
    }
    if (_blSync && _blReadOnly) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "sync without write[%s]", _path.c_str());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ORVIK_THROW_ERRNO("failed to fstat [%d]", fd);
    }
    // Compared without forming offset + length, which could overflow.
    const uint64_t fileSize = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    if (static_cast<uint64_t>(offset) > fileSize || _leng > fileSize - static_cast<uint64_t>(offset)) {
        ORVIK_THROW(orvik::exception::InvalidArgument,
                    "file size not enough for mmap[%s], size[%lld], offset[%lld][%zu]", _path.c_str(),
                    static_cast<long long>(st.st_size), static_cast<long long>(offset), _leng);
    }
    const long systemPageSize = ::sysconf(_SC_PAGESIZE);
    if (systemPageSize < 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Unexpected negative page size[%ld]", systemPageSize);
    }
    const uint64_t alignment = pageSize.has_value() ? *pageSize : static_cast<uint64_t>(systemPageSize);
    if (alignment == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid page size[%lu] for mmap[%s]",
                    static_cast<unsigned long>(alignment), _path.c_str());
    }
    const int64_t shift = static_cast<int64_t>(static_cast<uint64_t>(offset) % alignment);
    if (shift != 0) {
        _shiftingOffset = shift;
    }
    void* addr = ::mmap(nullptr, _leng + static_cast<size_t>(shift), prot, flags, fd, offset - shift);
    if (addr == MAP_FAILED) {
        ORVIK_THROW_ERRNO("failed to mmap[%s], offset[%lld], len[%zu]", _path.c_str(), static_cast<long long>(offset),
                          _leng);
    }
    _addr = addr;
}

ScopedMmap::~ScopedMmap()
{
    if (_addr == nullptr) {
        return;
    }
    const bool reportFailures = std::uncaught_exceptions() == 0;
    if (_blSync && ::msync(_addr, mappedLength(), MS_SYNC) != 0 && reportFailures) {
        const int err = errno;
        ORVIK_LOG_ERROR("failed to msync[%s][%zu]%s", _path.c_str(), mappedLength(), std::strerror(err));
    }
    if (::munmap(_addr, mappedLength()) != 0 && reportFailures) {
        const int err = errno;
        ORVIK_LOG_ERROR("failed to unmap[%s][%zu]%s", _path.c_str(), mappedLength(), std::strerror(err));
    }
}

size_t ScopedMmap::mappedLength() const
{
    return _leng + static_cast<size_t>(_shiftingOffset.value_or(0));
}

void* ScopedMmap::requestedAddress() const
{
    if (_addr == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid mapped address");
    }
    return static_cast<char*>(_addr) + _shiftingOffset.value_or(0);
}

void* ScopedMmap::get() const
{
    if (_blReadOnly) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "get memory for write in ReadOnly mode");
    }
    return requestedAddress();
}

const void* ScopedMmap::cget() const
{
    return requestedAddress();
}

} // namespace orvik
