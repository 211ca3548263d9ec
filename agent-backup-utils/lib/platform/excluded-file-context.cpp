#include <agent-backup-utils/platform/excluded-file-context.h>

#include <agent-backup-utils/platform/linux/fs/file-system.h>

namespace agentbackuputils {

ExcludedFileContext::ExcludedFileContext() = default;

ExcludedFileContext::~ExcludedFileContext() = default;

int ExcludedFileContext::initialize(const std::string& bdev)
{
    m_fs = std::make_unique<FileSystem>(bdev);
    if (!m_fs->isInitialized() || m_fs->getTotalBlockCount() == 0 || m_fs->getBlockSize() == 0) {
        m_bitmap.clear();
        return -1;
    }
    m_bitmap.assign((m_fs->getTotalBlockCount() + 7) / 8, 0xFF);
    m_block_size = m_fs->getBlockSize();
    return 0;
}

int ExcludedFileContext::excludeFile(const std::string& file, Filter filter_func)
{
    if (!m_fs) {
        return 0;
    }
    std::vector<uint64_t> blocks = m_fs->getFileUsedDataBlocks(file);
    if (blocks.empty()) {
        return 0;
    }
    if (filter_func) {
        filter_func(blocks, m_block_size);
    }
    for (const uint64_t block : blocks) {
        // A number past the bitmap cannot belong to this volume.
        if (block / 8 < m_bitmap.size()) {
            m_bitmap[block / 8] &= static_cast<uint8_t>(~(1U << (block % 8)));
        }
    }
    return 0;
}

} // namespace agentbackuputils
