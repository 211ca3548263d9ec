#include "disk_image_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "orvik/exception/exception"
#include "orvik/os/fs_util.h"
#include "perenna-client/base/component_log.h"
#include "platform/linux/utilities.h"

namespace {
constexpr const char* kComponent = "default_component";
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
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

int32_t DiskImageFile::open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int sectorSize = 0;
    if (::ioctl(fd, BLKSSZGET, &sectorSize) == 0) {
        m_sectorSize = sectorSize;
        if (m_badClusterContext != nullptr && !m_badClusterContext->getAllBadIntervals().empty()) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) < 0) {
                PERENNA_LOG_WARNING(kComponent, "DiskImageFile open fcntl SETFL failed.\n ");
            }
        }
    } else {
        PERENNA_LOG_WARNING(kComponent, "DiskImageFile open fileno or ioctl BLKSSZGET failed.\n ");
    }
    closeFile();
    m_fd = fd;
    m_position = 0;
    m_eof = false;
    m_error = false;
    m_errno = 0;
    m_path = path;
    return 0;
}

uint64_t DiskImageFile::read(void* buffer, uint64_t length)
{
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
