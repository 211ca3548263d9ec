/*
 * Loads a volume's block bitmap and block size through a temporary LinuxFS. Both are copied
 * because that object dies on return; a result of -1 leaves their earlier values unchanged.
 */
#include <agent-backup-utils/platform/used-context.h>

#include <agent-backup-utils/platform/linux/fs/linux-fs.h>

namespace agentbackuputils {

int UsedContext::initialize(const std::string& volume_path)
{
    m_volume_path = volume_path;
    const std::unique_ptr<LinuxFS> fs = LinuxFSFactory::createNewLinuxFS(volume_path);
    if (!fs || !fs->init(volume_path, 0)) {
        return -1;
    }
    fs->printDebug();
    const std::vector<uint8_t>& bitmap = fs->getBlockBitmap();
    m_bitmap.assign(bitmap.begin(), bitmap.end());
    m_block_size = fs->getBlockSize();
    return 0;
}

} // namespace agentbackuputils
