#include <agent-backup-utils/platform/linux/fs/ext.h>

#include "ext-format.h"

#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
// Deeper trees do not exist; the bound also keeps the recursion short on a corrupt volume.
constexpr uint16_t kMaxExtentDepth = 5;

} // namespace

struct ExtFileSystem::BlockWalk {
    std::vector<uint64_t> blocks;
    std::unordered_set<uint64_t> visited;
    // Set once the list holds as many blocks as the file system: the rest can only be corrupt.
    bool full = false;
};

std::string ExtFileSystem::findOrMountFileSystem()
{
    std::string mount_path;
    // Without a successful init there is no device to look up.
    if (_bdev.empty() || getMountPath(_bdev, mount_path) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get mount point of '%s'", _bdev.c_str());
        return {};
    }
    if (!mount_path.empty()) {
        return mount_path;
    }
    const std::string own_mount_path = "/tmp" + _bdev;
    if (mount(own_mount_path) != 0 || getMountPath(_bdev, mount_path) != 0 || mount_path.empty()) {
        AB_LOG_ERR(kComponent, "Failed to mount '%s' on '/tmp%s' (%d)", _bdev.c_str(), _bdev.c_str(), errno);
        return {};
    }
    // Someone else may have mounted the device meanwhile; only our own mount is ours to remove.
    m_need_umount = mount_path == own_mount_path;
    return mount_path;
}

std::vector<uint64_t> ExtFileSystem::getFileUsedDataBlockNumbers(const std::string& path)
{
    if (path.empty() || path.front() != '/') {
        AB_LOG_ERR(kComponent, "path is not absolute path");
        return {};
    }
    const std::string mount_path = findOrMountFileSystem();
    if (mount_path.empty()) {
        return {};
    }
    const std::string full_path = mount_path + path;
    struct stat file_stat {};
    struct stat root_stat {};
    if (::stat(full_path.c_str(), &file_stat) != 0 || ::stat(mount_path.c_str(), &root_stat) != 0) {
        AB_LOG_ERR(kComponent, "Failed to stat %s(%d)", full_path.c_str(), -errno);
        return {};
    }
    // The inode is read from this device, so the file must be on it; and only a regular file's
    // inode holds a block list (a fast symlink keeps text there).
    if (file_stat.st_dev != root_stat.st_dev) {
        AB_LOG_ERR(kComponent, "%s is not on device %s", full_path.c_str(), _bdev.c_str());
        return {};
    }
    if (!S_ISREG(file_stat.st_mode)) {
        AB_LOG_ERR(kComponent, "%s is not a regular file", full_path.c_str());
        return {};
    }
    return getInodeBlockNumbers(file_stat.st_ino);
}

std::vector<uint64_t> ExtFileSystem::getBadBlockNumbers()
{
    return getInodeBlockNumbers(ext::kBadBlocksInode);
}

std::vector<uint64_t> ExtFileSystem::getInodeBlockNumbers(uint64_t inode_number)
{
    ext4_inode inode;
    if (getInode(inode_number, inode) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get inode_number: '%lu'", inode_number);
        return {};
    }
    if ((inode.i_flags & ext::kInodeInlineDataFlag) != 0) {
        return {};
    }
    BlockWalk walk;
    if ((inode.i_flags & ext::kInodeExtentsFlag) != 0) {
        traceUsedBlocksForExtentInode(inode, walk);
    } else {
        traceUsedBlocksForNormalInode(inode, walk);
    }
    return std::move(walk.blocks);
}

uint64_t ExtFileSystem::getBlockGroupNumber(uint64_t inode_number) const
{
    return (inode_number - 1) / m_super.s_inodes_per_group;
}

uint64_t ExtFileSystem::getInodeInTableOffset(uint64_t inode_number) const
{
    return ((inode_number - 1) % m_super.s_inodes_per_group) * getInodeSize();
}

int ExtFileSystem::getInode(uint64_t inode_number, ext4_inode& inode) const
{
    if (m_fd < 0 || inode_number == 0 || inode_number > m_super.s_inodes_count) {
        return -EINVAL;
    }
    const uint64_t group = getBlockGroupNumber(inode_number);
    const uint64_t table = getInodeTableLocation(group);
    if (group >= m_group_count || table == 0 || table >= getTotalBlockCount()) {
        return -EINVAL;
    }
    const uint64_t offset = table * m_block_size + getInodeInTableOffset(inode_number);
    uint8_t raw[ext::kInodeReadSize];
    ssize_t actual = 0;
    const ReadStatus status = readAt(offset, sizeof(raw), raw, actual);
    const int error = errno;
    if (status == ReadStatus::SeekFailed) {
        AB_LOG_ERR(kComponent, "Failed to lseek fd to %lu(%d)", offset, -error);
        return -error;
    }
    if (status == ReadStatus::ReadFailed) {
        AB_LOG_ERR(kComponent, "Failed to read fd(%d), %zd bytes read", -error, actual);
        return -error;
    }
    inode = ext::decodeInode(raw);
    return 0;
}

bool ExtFileSystem::isDataRangeValid(uint64_t start, uint64_t count) const
{
    const uint64_t total = getTotalBlockCount();
    return start < total && count <= total - start;
}

bool ExtFileSystem::appendDataBlocks(BlockWalk& walk, uint64_t start, uint64_t count) const
{
    if (walk.full) {
        return false;
    }
    if (!isDataRangeValid(start, count)) {
        AB_LOG_ERR(kComponent, "Data blocks %lu+%lu out of file system", start, count);
        return false;
    }
    if (count > getTotalBlockCount() - walk.blocks.size()) {
        AB_LOG_ERR(kComponent, "More data blocks than the file system holds");
        walk.full = true;
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        walk.blocks.push_back(start + i);
    }
    return true;
}

bool ExtFileSystem::claimTreeBlock(BlockWalk& walk, uint64_t block) const
{
    if (!isDataRangeValid(block, 1)) {
        AB_LOG_ERR(kComponent, "Tree block %lu out of file system", block);
        return false;
    }
    if (!walk.visited.insert(block).second) {
        AB_LOG_ERR(kComponent, "Tree block %lu referenced twice", block);
        return false;
    }
    return true;
}

int ExtFileSystem::traceUsedBlocksForExtentInode(const ext4_inode& inode, BlockWalk& walk) const
{
    uint8_t root[ext::kBlockMapEntries * 4];
    for (size_t i = 0; i < inode.i_block.size(); ++i) {
        const uint32_t word = htole32(inode.i_block[i]);
        std::memcpy(root + 4 * i, &word, sizeof(word));
    }
    const uint16_t depth = ext::leField<uint16_t>(root, ext::kEhDepth);
    if (depth > kMaxExtentDepth) {
        AB_LOG_ERR(kComponent, "Invalid extent tree depth %u", static_cast<unsigned>(depth));
        return -EUCLEAN;
    }
    return traceExtentNode(root, sizeof(root), depth, walk);
}

int ExtFileSystem::traceExtentNode(const uint8_t* node, size_t node_size, int expected_depth, BlockWalk& walk) const
{
    const uint16_t depth = ext::leField<uint16_t>(node, ext::kEhDepth);
    // Each level lies one above its children, which bounds the walk on a corrupt tree.
    if (depth != expected_depth) {
        AB_LOG_ERR(kComponent, "Extent node depth %u where %d was expected", static_cast<unsigned>(depth),
                   expected_depth);
        return -EUCLEAN;
    }
    const size_t capacity = (node_size - ext::kExtentRecordSize) / ext::kExtentRecordSize;
    const size_t entries = std::min<size_t>(ext::leField<uint16_t>(node, ext::kEhEntries), capacity);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* record = node + ext::kExtentRecordSize * (i + 1);
        if (depth == 0) {
            const uint16_t length = ext::leField<uint16_t>(record, ext::kEeLen);
            // Longer extents are uninitialised ones; their blocks are allocated all the same.
            const uint64_t count =
                length > ext::kMaxInitializedExtentLength ? length - ext::kMaxInitializedExtentLength : length;
            const uint64_t start = static_cast<uint64_t>(ext::leField<uint16_t>(record, ext::kEeStartHi)) << 32 |
                                   ext::leField<uint32_t>(record, ext::kEeStart);
            appendDataBlocks(walk, start, count);
        } else {
            const uint64_t child = static_cast<uint64_t>(ext::leField<uint16_t>(record, ext::kEiLeafHi)) << 32 |
                                   ext::leField<uint32_t>(record, ext::kEiLeaf);
            readExtentBlock(child, depth - 1, walk);
        }
    }
    return 0;
}

int ExtFileSystem::readExtentBlock(uint64_t block_number, int expected_depth, BlockWalk& walk) const
{
    if (!claimTreeBlock(walk, block_number)) {
        return -EUCLEAN;
    }
    std::vector<uint8_t> node(m_block_size);
    ssize_t actual = 0;
    const ReadStatus status = readAt(block_number * m_block_size, node.size(), node.data(), actual);
    const int error = errno;
    if (status == ReadStatus::SeekFailed) {
        AB_LOG_ERR(kComponent, "Failed to lseek fd to block %lu(%d)", block_number, -error);
        return -error;
    }
    if (status == ReadStatus::ReadFailed) {
        AB_LOG_ERR(kComponent, "Failed to read fd(%d), %zd bytes read", -error, actual);
        return -error;
    }
    return traceExtentNode(node.data(), node.size(), expected_depth, walk);
}

int ExtFileSystem::traceUsedBlocksForNormalInode(const ext4_inode& inode, BlockWalk& walk) const
{
    for (size_t i = 0; i < inode.i_block.size() && inode.i_block[i] != 0; ++i) {
        if (i < ext::kDirectBlocks) {
            appendDataBlocks(walk, inode.i_block[i], 1);
        } else {
            readIndirectBlock(static_cast<int>(i - ext::kDirectBlocks + 1), inode.i_block[i], walk);
        }
    }
    return 0;
}

int ExtFileSystem::readIndirectBlock(int depth, uint64_t block_address, BlockWalk& walk) const
{
    if (!claimTreeBlock(walk, block_address)) {
        return -EUCLEAN;
    }
    std::vector<uint8_t> entries(m_block_size);
    ssize_t actual = 0;
    const ReadStatus status = readAt(block_address * m_block_size, entries.size(), entries.data(), actual);
    const int error = errno;
    if (status == ReadStatus::SeekFailed) {
        AB_LOG_ERR(kComponent, "Failed to lseek fd(%d) to block %lu", -error, block_address);
        return -error;
    }
    if (status == ReadStatus::ReadFailed) {
        AB_LOG_ERR(kComponent, "Faile to read fd(%d), %zd bytes read", -error, actual);
        return -error;
    }
    for (size_t offset = 0; offset < entries.size(); offset += 4) {
        const uint32_t entry = ext::leField<uint32_t>(entries.data(), offset);
        if (entry == 0) {
            break;
        }
        if (depth == 1) {
            appendDataBlocks(walk, entry, 1);
        } else {
            readIndirectBlock(depth - 1, entry, walk);
        }
    }
    return 0;
}

} // namespace agentbackuputils
