#include "palisor/testing/block_image.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <agent-backup-utils/platform/linux/fs/unique-fd.h>

namespace palisor::testing {

namespace {

constexpr size_t kChunk = 1 << 20;

void check(bool ok, const std::string& what)
{
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

using Fd = agentbackuputils::UniqueFd;

std::string canonical(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        return path;
    }
    std::string result = real;
    std::free(real);
    return result;
}

// How long a freeze whose taker died without thawing is kept: long past the seconds the agent has to thaw it, so
// that a test that kills the snapshot tool sees the agent's thaw, while the host is never left frozen.
constexpr unsigned kOrphanedFreezeSeconds = 30;
// How long a freeze is held at most while the frozen marker exists.
constexpr auto kLongestHold = std::chrono::seconds(60);

// Keeps the file system open in a process of its own that outlives the freezing one, as a kernel driver's freeze
// outlives the tool that asked for it: told "thawed" it ends; when its parent dies without telling it (killed while
// the file system is frozen) it thaws after kOrphanedFreezeSeconds. Only async-signal-safe calls after the fork.
class FreezeKeeper {
public:
    explicit FreezeKeeper(int mountFd)
    {
        int ends[2];
        check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(ends[0], 0);
            ::dup2(mountFd, 1);
            ::syscall(SYS_close_range, 2u, ~0u, 0u);
            char told = 0;
            ssize_t got;
            while ((got = ::read(0, &told, 1)) < 0 && errno == EINTR) {
            }
            if (got <= 0) {
                timespec wait{kOrphanedFreezeSeconds, 0};
                while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
                }
                ::ioctl(1, FITHAW, 0);
            }
            ::_exit(0);
        }
        ::close(ends[0]);
        _told = ends[1];
        check(_pid > 0, "fork the freeze keeper");
    }
    ~FreezeKeeper()
    {
        const char thawed = 't';
        (void)!::write(_told, &thawed, 1);
        ::close(_told);
        int status = 0;
        while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    FreezeKeeper(const FreezeKeeper&) = delete;
    FreezeKeeper& operator=(const FreezeKeeper&) = delete;

private:
    pid_t _pid = -1;
    int _told = -1;
};

// Holds the freeze while `marker`, made here, exists (a test kills the freezing process meanwhile); a marker that
// exists already holds nothing.
void holdWhileMarked(const std::string& marker)
{
    const Fd made(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (marker.empty() || made.get() < 0) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + kLongestHold;
    while (::access(marker.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Thaws the frozen file system when it goes.
class Freeze {
public:
    Freeze(const std::string& mount_point, const std::string& frozenMarker)
        : _fd(mount_point.empty() ? -1 : ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (!mount_point.empty()) {
            check(_fd.get() >= 0, "open " + mount_point);
            _keeper.emplace(_fd.get());
            check(::ioctl(_fd.get(), FIFREEZE, 0) == 0, "freeze " + mount_point);
            _frozen = true;
            holdWhileMarked(frozenMarker);
        }
    }
    ~Freeze()
    {
        if (_frozen) {
            ::ioctl(_fd.get(), FITHAW, 0);
        }
    }

private:
    Fd _fd;
    // Declared after the descriptor: the keeper is told "thawed" before the descriptor closes.
    std::optional<FreezeKeeper> _keeper;
    bool _frozen = false;
};

size_t readUpTo(int fd, char* buffer, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        check(got >= 0, "read");
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

struct AlignedFree {
    void operator()(char* p) const { std::free(p); }
};

// Reads unit after unit of two files, a missing tail as zeros.
class UnitComparer {
public:
    UnitComparer(const std::string& a, const std::string& b, uint64_t unit)
        : _first(::open(a.c_str(), O_RDONLY | O_CLOEXEC)), _second(::open(b.c_str(), O_RDONLY | O_CLOEXEC)),
          _unit(unit), _left(unit), _right(unit)
    {
        check(_first.get() >= 0 && _second.get() >= 0, "open " + a + " and " + b);
        struct stat first {};
        struct stat second {};
        check(::fstat(_first.get(), &first) == 0 && ::fstat(_second.get(), &second) == 0, "stat " + a + " and " + b);
        const auto longest = static_cast<uint64_t>(std::max(first.st_size, second.st_size));
        _units = (longest + unit - 1) / unit;
    }

    int first() const { return _first.get(); }
    int second() const { return _second.get(); }
    // Units up to the end of the longer file.
    uint64_t units() const { return _units; }

    // Whether the `length` bytes from `offset`, at most one unit, differ.
    bool differs(uint64_t offset, uint64_t length)
    {
        std::fill(_left.begin(), _left.begin() + static_cast<std::ptrdiff_t>(length), 0);
        std::fill(_right.begin(), _right.begin() + static_cast<std::ptrdiff_t>(length), 0);
        readUpTo(_first.get(), _left.data(), length, offset);
        readUpTo(_second.get(), _right.data(), length, offset);
        return std::memcmp(_left.data(), _right.data(), length) != 0;
    }

private:
    Fd _first;
    Fd _second;
    uint64_t _unit;
    uint64_t _units = 0;
    std::vector<char> _left;
    std::vector<char> _right;
};

struct Extent {
    uint64_t logical = 0;
    uint64_t physical = 0;
    uint64_t length = 0;
    // Its bytes are the ones stored at `physical`: not inline, packed, encoded, unwritten or not yet placed.
    bool plain = false;
};

// The file's extents up to `size`, in order; none when the file system keeps no extent map.
std::optional<std::vector<Extent>> extentsOf(int fd, uint64_t size)
{
    constexpr uint32_t kBatch = 256;
    constexpr uint32_t kNotPlain = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                   FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                                   FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_UNWRITTEN;
    std::vector<char> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    std::vector<Extent> extents;
    uint64_t next = 0;
    while (next < size) {
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = next;
        map->fm_length = size - next;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kBatch;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            return std::nullopt;
        }
        if (map->fm_mapped_extents == 0) {
            break;
        }
        bool last = false;
        for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& found = map->fm_extents[i];
            const uint64_t start = std::max<uint64_t>(found.fe_logical, next);
            const uint64_t end = std::min<uint64_t>(found.fe_logical + found.fe_length, size);
            if (start < end) {
                extents.push_back({start, found.fe_physical + (start - found.fe_logical), end - start,
                                   (found.fe_flags & kNotPlain) == 0});
            }
            next = std::max<uint64_t>(next, found.fe_logical + found.fe_length);
            last = last || (found.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
        if (last) {
            break;
        }
    }
    return extents;
}

// Walks a file's extent map forward: what holds the byte at an offset, and up to where.
class ExtentCursor {
public:
    enum class Kind { Hole, Plain, Other };
    struct Piece {
        Kind kind;
        uint64_t physical; // of the offset, for a plain piece
        uint64_t end;
    };

    ExtentCursor(const std::vector<Extent>& extents, uint64_t size) : _extents(extents), _size(size) {}

    // Offsets only grow from call to call.
    Piece at(uint64_t offset)
    {
        while (_next < _extents.size() && _extents[_next].logical + _extents[_next].length <= offset) {
            ++_next;
        }
        if (offset >= _size) {
            return {Kind::Hole, 0, std::numeric_limits<uint64_t>::max()};
        }
        if (_next == _extents.size() || _extents[_next].logical > offset) {
            return {Kind::Hole, 0, _next == _extents.size() ? _size : _extents[_next].logical};
        }
        const Extent& extent = _extents[_next];
        return {extent.plain ? Kind::Plain : Kind::Other, extent.physical + (offset - extent.logical),
                extent.logical + extent.length};
    }

private:
    const std::vector<Extent>& _extents;
    uint64_t _size;
    size_t _next = 0;
};

uint64_t sizeOf(int fd)
{
    struct stat st {};
    check(::fstat(fd, &st) == 0, "stat");
    return static_cast<uint64_t>(st.st_size);
}

// Byte ranges {start, end}, in order, that the two files' extent maps do not show to hold the same bytes: a hole
// (or the missing tail) in both, or the same stored bytes in both. The whole of both files when either has no map.
std::vector<std::pair<uint64_t, uint64_t>> unsharedRanges(int a, int b)
{
    const uint64_t sizeA = sizeOf(a);
    const uint64_t sizeB = sizeOf(b);
    const uint64_t end = std::max(sizeA, sizeB);
    const auto extentsA = extentsOf(a, sizeA);
    const auto extentsB = extentsOf(b, sizeB);
    if (!extentsA || !extentsB) {
        return {{0, end}};
    }
    std::vector<std::pair<uint64_t, uint64_t>> found;
    ExtentCursor first(*extentsA, sizeA);
    ExtentCursor second(*extentsB, sizeB);
    for (uint64_t offset = 0; offset < end;) {
        const auto left = first.at(offset);
        const auto right = second.at(offset);
        const uint64_t next = std::min({left.end, right.end, end});
        const bool same = left.kind == right.kind && left.kind != ExtentCursor::Kind::Other &&
                          (left.kind == ExtentCursor::Kind::Hole || left.physical == right.physical);
        if (!same) {
            if (!found.empty() && found.back().second == offset) {
                found.back().second = next;
            } else {
                found.emplace_back(offset, next);
            }
        }
        offset = next;
    }
    return found;
}

// The whole file behind a loop device, opened; none when `device` is not a loop device over all of one file that
// this process can open.
std::optional<Fd> wholeFileBehindLoop(const std::string& device)
{
    struct stat node {};
    if (::stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
        return std::nullopt;
    }
    const Fd loop(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    if (loop.get() < 0 || ::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0 || info.lo_offset != 0 ||
        info.lo_sizelimit != 0) {
        return std::nullopt;
    }
    std::ifstream named("/sys/dev/block/" + std::to_string(major(node.st_rdev)) + ":" +
                        std::to_string(minor(node.st_rdev)) + "/loop/backing_file");
    std::string path;
    std::getline(named, path);
    Fd file(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat backing {};
    uint64_t deviceSize = 0;
    if (file.get() < 0 || ::fstat(file.get(), &backing) != 0 || backing.st_ino != info.lo_inode ||
        backing.st_dev != info.lo_device || ::ioctl(loop.get(), BLKGETSIZE64, &deviceSize) != 0 ||
        deviceSize != static_cast<uint64_t>(backing.st_size)) {
        return std::nullopt;
    }
    return file;
}

} // namespace

std::string mountPointOf(const std::string& device)
{
    const std::string wanted = canonical(device);
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        fields >> source >> target;
        if (!source.empty() && source[0] == '/' && canonical(source) == wanted) {
            return target;
        }
    }
    return "";
}

void freezeAndCopy(const std::string& device, const std::string& image, const std::string& frozenMarker)
{
    const Freeze freeze(mountPointOf(device), frozenMarker);
    // Direct reads: the frozen file system wrote its data past the device's page cache.
    const Fd in(::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    check(in.get() >= 0, "open " + device);
    const Fd out(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    check(out.get() >= 0, "create " + image);
    std::unique_ptr<char, AlignedFree> buffer(static_cast<char*>(std::aligned_alloc(4096, kChunk)));
    uint64_t offset = 0;
    while (true) {
        const size_t got = readUpTo(in.get(), buffer.get(), kChunk, offset);
        for (size_t block = 0; block < got; block += 4096) {
            const size_t size = std::min<size_t>(4096, got - block);
            const char* data = buffer.get() + block;
            if (std::any_of(data, data + size, [](char c) { return c != 0; })) {
                check(::pwrite(out.get(), data, size, static_cast<off_t>(offset + block)) == static_cast<ssize_t>(size),
                      "write " + image);
            }
        }
        offset += got;
        if (got < kChunk) {
            break;
        }
    }
    check(::ftruncate(out.get(), static_cast<off_t>(offset)) == 0 && ::fsync(out.get()) == 0, "finish " + image);
}

bool freezeAndClone(const std::string& device, const std::string& image, const std::string& frozenMarker)
{
    const auto backing = wholeFileBehindLoop(device);
    if (!backing) {
        return false;
    }
    const Freeze freeze(mountPointOf(device), frozenMarker);
    {
        // Writes made through the device's own page cache reach the file first.
        const Fd node(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
        check(node.get() >= 0 && ::fsync(node.get()) == 0, "flush " + device);
    }
    Fd out(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    check(out.get() >= 0, "create " + image);
    if (::ioctl(out.get(), FICLONE, backing->get()) != 0) {
        const int error = errno;
        out.reset();
        ::unlink(image.c_str());
        if (error == EOPNOTSUPP || error == EXDEV || error == EINVAL || error == ENOTTY) {
            return false;
        }
        errno = error;
        check(false, "clone " + device + " into " + image);
    }
    check(::fsync(out.get()) == 0, "finish " + image);
    return true;
}

std::vector<uint64_t> differingUnits(const std::string& a, const std::string& b, uint64_t unit)
{
    UnitComparer compare(a, b, unit);
    std::vector<uint64_t> units;
    for (uint64_t index = 0; index < compare.units(); ++index) {
        if (compare.differs(index * unit, unit)) {
            units.push_back(index);
        }
    }
    return units;
}

std::vector<uint64_t> differingUnitsOfClones(const std::string& a, const std::string& b, uint64_t unit)
{
    UnitComparer compare(a, b, unit);
    std::vector<uint64_t> units;
    // Bytes outside the unshared ranges are the same in both: only the ranges' own bytes are compared.
    for (const auto& [start, end] : unsharedRanges(compare.first(), compare.second())) {
        for (uint64_t at = start; at < end;) {
            const uint64_t index = at / unit;
            const uint64_t pieceEnd = std::min(end, (index + 1) * unit);
            if ((units.empty() || units.back() != index) && compare.differs(at, pieceEnd - at)) {
                units.push_back(index);
            }
            at = pieceEnd;
        }
    }
    return units;
}

void makeBlockNodeLike(const std::string& path, const std::string& device)
{
    struct stat st {};
    check(::stat(device.c_str(), &st) == 0, "stat " + device);
    ::unlink(path.c_str());
    check(::mknod(path.c_str(), S_IFBLK | 0440, st.st_rdev) == 0, "mknod " + path);
}

} // namespace palisor::testing
