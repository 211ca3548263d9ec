/*
 * Hides the device reader behind a pimpl and forwards each call to it. The constructor picks the
 * reader for the device and initialises it. Without a reader the calls answer with false, zero, an
 * empty list or -1. After a failed init they still reach the reader, so callers should ask
 * isInitialized() before using the numbers.
 */
#include <agent-backup-utils/platform/linux/fs/file-system.h>
#include <agent-backup-utils/platform/linux/fs/linux-fs.h>

#include <agent-backup-utils/utils/log.h>

namespace agentbackuputils {

class FileSystem::FileSystemImpl {
public:
    explicit FileSystemImpl(const std::string& bdev) : _fs(LinuxFSFactory::createNewLinuxFS(bdev))
    {
        if (_fs) {
            _initialized = _fs->init(bdev, 0);
            if (!_initialized) {
                AB_LOG_ERR("default_component", "Failed to init filesystem '%s'", bdev.c_str());
            }
        }
    }

    // Null when no reader fits the device; kept after a failed init, which it still answers for.
    std::unique_ptr<LinuxFS> _fs;
    bool _initialized = false;
};

FileSystem::FileSystem(const std::string& bdev) : m_impl(std::make_unique<FileSystemImpl>(bdev)) {}

FileSystem::~FileSystem() = default;

bool FileSystem::isInitialized() const
{
    return m_impl->_initialized;
}

uint64_t FileSystem::getBlockSize() const
{
    // Zero here means that no reader was found, so check it before dividing by it.
    return m_impl->_fs ? m_impl->_fs->getBlockSize() : 0;
}

uint64_t FileSystem::getTotalBlockCount() const
{
    return m_impl->_fs ? m_impl->_fs->getTotalBlockCount() : 0;
}

bool FileSystem::isMounted() const
{
    return m_impl->_fs && m_impl->_fs->isMounted();
}

std::vector<uint64_t> FileSystem::getFileUsedDataBlocks(const std::string& path)
{
    return m_impl->_fs ? m_impl->_fs->getFileUsedDataBlockNumbers(path) : std::vector<uint64_t>{};
}

int FileSystem::mount(const std::string& path, bool mount)
{
    if (!m_impl->_fs) {
        return -1;
    }
    // `path` matters for mounting only; unmounting works from the device.
    return mount ? m_impl->_fs->mount(path) : m_impl->_fs->umount();
}

} // namespace agentbackuputils
