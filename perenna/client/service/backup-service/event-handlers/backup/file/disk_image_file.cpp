#include "disk_image_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "perenna-client/base/component_log.h"
#include "platform/linux/utilities.h"

namespace {
constexpr const char* kComponent = "default_component";
// Look-ahead of a file without a read-ahead setting of its own (a regular file).
constexpr uint64_t kDefaultAheadBytes = 2 * 1024 * 1024;
// Pieces advised per read at most, so that small reads (an unaligned head, fallback clusters) stay cheap.
constexpr uint64_t kMaxAheadPieces = 8;

// Turns direct I/O of the descriptor on or off; false when the kernel refuses.
bool setDirect(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// The kernel's read-ahead of the device in bytes; 0 when it reads ahead nothing.
uint64_t deviceReadAhead(int fd)
{
    long sectors = 0;
    if (::ioctl(fd, BLKRAGET, &sectors) != 0) {
        return kDefaultAheadBytes;
    }
    return sectors > 0 ? static_cast<uint64_t>(sectors) * 512 : 0;
}
} // namespace

std::shared_ptr<FileInterface> DiskImageFile::create(const agentbackuputils::UsedContext* usedContext,
                                                     const agentbackuputils::CbtContext* cbtContext,
                                                     const BadClusterContext* badClusterContext)
{
    auto file = std::make_shared<DiskImageFile>();
    file->setFilters(usedContext, cbtContext, badClusterContext);
    return file;
}

DiskImageFile::~DiskImageFile()
{
    closeFile();
}

void DiskImageFile::setFilters(const agentbackuputils::UsedContext* usedContext,
                               const agentbackuputils::CbtContext* cbtContext,
                               const BadClusterContext* badClusterContext)
{
    m_usedContext = usedContext;
    m_cbtContext = cbtContext;
    m_badClusterContext = badClusterContext;
}

void DiskImageFile::closeFile()
{
    for (int* fd : {&m_fd, &m_directFd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

int32_t DiskImageFile::open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int sectorSize = 0;
    bool direct = false;
    const bool filtered = m_usedContext != nullptr || m_cbtContext != nullptr;
    const bool device = ::ioctl(fd, BLKSSZGET, &sectorSize) == 0;
    if (device) {
        m_sectorSize = sectorSize;
        if (m_badClusterContext != nullptr && !m_badClusterContext->getAllBadIntervals().empty()) {
            direct = setDirect(fd, true);
            if (!direct) {
                PERENNA_LOG_WARNING(kComponent, "DiskImageFile open fcntl SETFL failed.\n ");
            }
        }
    } else {
        PERENNA_LOG_WARNING(kComponent, "DiskImageFile open fileno or ioctl BLKSSZGET failed.\n ");
    }
    // The kernel's read-ahead runs on past the end of each needed run into the area skipped next: with 1 MiB
    // reads of a volume 30% in use, that reads about twice the needed bytes. A device reads the sector-aligned
    // pieces with direct I/O instead (no page cache to fill and copy); a regular file, and the odd pieces of a
    // device, read with read-ahead off, the needed ranges asked for ahead.
    bool switchable = false;
    uint64_t aheadBytes = 0;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (filtered && !direct && size > 0 && ::lseek(fd, 0, SEEK_SET) == 0 &&
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0) {
        switchable = device && setDirect(fd, true) && setDirect(fd, false);
        aheadBytes = switchable ? 0 : deviceReadAhead(fd);
    }
    ::lseek(fd, 0, SEEK_SET);
    const int directFd = switchable ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT) : -1;
    closeFile();
    m_fd = fd;
    m_directFd = directFd;
    m_switchable = switchable;
    m_direct = direct;
    m_aheadBytes = aheadBytes;
    m_advisedEnd = 0;
    m_size = size > 0 ? static_cast<uint64_t>(size) : 0;
    m_position = 0;
    m_eof = false;
    m_error = false;
    m_errno = 0;
    m_path = path;
    return 0;
}

void DiskImageFile::adviseAhead(uint64_t position, uint64_t length)
{
    if (length == 0) {
        return;
    }
    // Pieces of the read's own length after it, so each lines up with one later read.
    const uint64_t from = position + length;
    const uint64_t pieces = std::clamp<uint64_t>(m_aheadBytes / length, 1, kMaxAheadPieces);
    const uint64_t to = std::min(m_size, from + pieces * length);
    uint64_t piece = from;
    if (m_advisedEnd > from) {
        piece += (m_advisedEnd - from + length - 1) / length * length;
    }
    for (; piece < to; piece += length) {
        const uint64_t n = std::min(length, to - piece);
        const auto [used, changed] = isRangeNeeded(piece, n);
        if (used && changed) {
            ::posix_fadvise(m_fd, static_cast<off_t>(piece), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
        }
    }
    m_advisedEnd = std::max(m_advisedEnd, to);
}

uint64_t DiskImageFile::read(void* buffer, uint64_t length)
{
    if (m_switchable) {
        const auto sector = static_cast<uint64_t>(m_sectorSize);
        const bool aligned = reinterpret_cast<uintptr_t>(buffer) % sector == 0 &&
                             static_cast<uint64_t>(m_position) % sector == 0 && length % sector == 0;
        if (aligned != m_direct) {
            if (setDirect(m_fd, aligned)) {
                m_direct = aligned;
            } else {
                m_switchable = false;
            }
        }
    }
    if (m_aheadBytes != 0) {
        adviseAhead(static_cast<uint64_t>(m_position), length);
    }
    try {
        const size_t count = orvik::os::readAdv(m_fd, buffer, length);
        if (count < length) {
            m_eof = true;
        }
        m_position += count;
        return count;
    } catch (const orvik::exception::Exception& e) {
        m_error = true;
        m_errno = e.getErrorCode();
    }
    // A failed read leaves the position where it began, so the same range is read again.
    ::lseek(m_fd, m_position, SEEK_SET);
    return 0;
}

int32_t DiskImageFile::seek(int64_t offset, int32_t whence)
{
    const off_t position = ::lseek(m_fd, offset, whence == 1 ? SEEK_CUR : SEEK_SET);
    if (position < 0) {
        return -1;
    }
    m_position = position;
    m_eof = false;
    return 0;
}

int32_t DiskImageFile::eof()
{
    return m_eof ? 1 : 0;
}

bool DiskImageFile::hasSnapshotStatus()
{
    return ::hasSnapshotStatus(m_path);
}

int32_t DiskImageFile::getSnapshotStatus()
{
    return ::getSnapshotStatus(m_path);
}

bool DiskImageFile::shouldStopSnapshotAndKeepCBT()
{
    return ::shouldStopSnapshotAndKeepCBT(m_path);
}

std::pair<int32_t, bool> DiskImageFile::getIoError()
{
    return {m_errno, m_error && m_errno == EIO};
}

std::pair<bool, bool> DiskImageFile::isRangeNeeded(uint64_t offset, uint64_t length)
{
    const bool used = m_usedContext == nullptr || m_usedContext->isIntervalMeaningful(offset, length);
    const bool changed = m_cbtContext == nullptr || m_cbtContext->isIntervalMeaningful(offset, length);
    return {used, changed};
}

std::vector<ClusterInterval> DiskImageFile::getBadIntervals(uint64_t offset, uint64_t length)
{
    if (m_badClusterContext == nullptr) {
        return {};
    }
    return m_badClusterContext->getBadIntervals(offset, length);
}

int32_t DiskImageFile::getSectorSize()
{
    return m_sectorSize;
}

bool DiskImageFile::isSectorAligned(const iovec* buffers, int count, uint64_t offset) const
{
    const auto sector = static_cast<uint64_t>(m_sectorSize);
    if (offset % sector != 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (reinterpret_cast<uintptr_t>(buffers[i].iov_base) % sector != 0 || buffers[i].iov_len % sector != 0) {
            return false;
        }
    }
    return true;
}

int64_t DiskImageFile::readAt(const iovec* buffers, int count, uint64_t offset)
{
    // The shared descriptor's direct I/O is switched by read(); with a direct descriptor of its own a piece that
    // direct I/O cannot take is left to read().
    int fd = m_fd;
    if (m_directFd >= 0) {
        if (!isSectorAligned(buffers, count, offset)) {
            return -1;
        }
        fd = m_directFd;
    } else if (m_direct) {
        return -1;
    }
    try {
        return static_cast<int64_t>(orvik::os::preadvAdv(fd, buffers, count, offset));
    } catch (const orvik::exception::Exception&) {
        return -1;
    }
}
