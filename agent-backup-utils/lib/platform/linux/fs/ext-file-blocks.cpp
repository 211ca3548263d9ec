/*
 * Lists the blocks that an ext2/3/4 inode maps, read from the device itself. A path is looked up
 * to an inode number, getInode fetches that inode from its group's table, and the inode flags
 * choose between the extent tree and the older block map. Both walks share one BlockWalk: data
 * runs go through appendDataBlocks, and tree blocks must pass claimTreeBlock before they are read.
 * A branch that fails is logged and left out, while the walk goes on with its siblings.
 */
#include <agent-backup-utils/platform/linux/fs/ext.h>

#include "ext-format.h"

#include <agent-backup-utils/utils/log.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <unordered_set>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
// Deeper trees do not exist; the bound also keeps the recursion short on a corrupt volume.
constexpr uint16_t kMaxExtentDepth = 5;

} // namespace

// State of one inode's walk. `blocks` is the result in the order found and holds data blocks only;
// `visited` holds the tree blocks already claimed.
struct ExtFileSystem::BlockWalk {
    std::vector<uint64_t> blocks;
    std::unordered_set<uint64_t> visited;
    // Set once the list holds as many blocks as the file system: the rest can only be corrupt.
    bool full = false;
};

// An empty list means either a failure, which is logged, or a file without mapped blocks.
std::vector<uint64_t> ExtFileSystem::getFileUsedDataBlockNumbers(const std::string& path)
{
    const FileLookup file = lookupFile(path);
    switch (file.error) {
    case LookupError::None:
        break;
    case LookupError::NotAbsolute:
        AB_LOG_ERR(kComponent, "path is not absolute path");
        return {};
    case LookupError::NoMountPoint:
        AB_LOG_ERR(kComponent, "Failed to get mount point of '%s'", _bdev.c_str());
        return {};
    case LookupError::MountFailed:
        AB_LOG_ERR(kComponent, "Failed to mount '%s' on '/tmp%s' (%d)", _bdev.c_str(), _bdev.c_str(),
                   file.error_number);
        return {};
    case LookupError::StatFailed:
        AB_LOG_ERR(kComponent, "Failed to stat %s(%d)", file.full_path.c_str(), -file.error_number);
        return {};
    case LookupError::SymbolicLink:
        AB_LOG_ERR(kComponent, "%s: symbolic link refused", file.full_path.c_str());
        return {};
    case LookupError::OtherDevice:
        AB_LOG_ERR(kComponent, "%s is not on device %s", file.full_path.c_str(), _bdev.c_str());
        return {};
    }
    // Only a regular file's inode holds a block list (a fast symlink keeps text there).
    if (!S_ISREG(file.mode)) {
        AB_LOG_ERR(kComponent, "%s is not a regular file", file.full_path.c_str());
        return {};
    }
    return getInodeBlockNumbers(file.inode);
}

// The file system keeps its bad blocks as the data of a reserved inode, so the normal walk lists
// them.
std::vector<uint64_t> ExtFileSystem::getBadBlockNumbers()
{
    return getInodeBlockNumbers(ext::kBadBlocksInode);
}

std::vector<uint64_t> ExtFileSystem::getInodeBlockNumbers(uint64_t inode_number) const
{
    ext4_inode inode;
    if (getInode(inode_number, inode) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get inode_number: '%lu'", inode_number);
        return {};
    }
    // With inline data, the block area holds file content, which must not be read as block
    // numbers.
    if ((inode.i_flags & ext::kInodeInlineDataFlag) != 0) {
        return {};
    }
    BlockWalk walk;
    if ((inode.i_flags & ext::kInodeExtentsFlag) != 0) {
        traceUsedBlocksForExtentInode(inode, walk);
    } else {
        traceUsedBlocksForNormalInode(inode, walk);
    }
    // A member of a local is not moved implicitly on return; without std::move the vector would be
    // copied.
    return std::move(walk.blocks);
}

// Inodes count from 1: with 8192 per group, 8192 is in group 0 and 8193 in group 1. Zero would
// wrap, so getInode refuses it first.
uint64_t ExtFileSystem::getBlockGroupNumber(uint64_t inode_number) const
{
    return (inode_number - 1) / m_super.s_inodes_per_group;
}

// Byte offset within the group's own table: with 8192 inodes of 256 bytes, inode 8194 has index 1
// and offset 256.
uint64_t ExtFileSystem::getInodeInTableOffset(uint64_t inode_number) const
{
    return ((inode_number - 1) % m_super.s_inodes_per_group) * getInodeSize();
}

// Leaves `inode` untouched unless it returns 0; failures are negative errno values.
int ExtFileSystem::getInode(uint64_t inode_number, ext4_inode& inode) const
{
    if (!isDeviceOpen() || inode_number == 0 || inode_number > m_super.s_inodes_count) {
        return -EINVAL;
    }
    const uint64_t group = getBlockGroupNumber(inode_number);
    const uint64_t table = getInodeTableLocation(group);
    if (group >= m_group_count || table == 0 || table >= getTotalBlockCount()) {
        return -EINVAL;
    }
    const uint64_t offset = table * m_block_size + getInodeInTableOffset(inode_number);
    // The first 128 bytes are enough for any inode size: the flags are at 32 and the block map
    // ends at 100.
    uint8_t raw[ext::kInodeReadSize];
    size_t done = 0;
    const int read = readDevice(offset, raw, sizeof(raw), done);
    if (read == -EINVAL) {
        AB_LOG_ERR(kComponent, "Failed to lseek fd to %lu(%d)", offset, read);
        return read;
    }
    if (read != 0) {
        AB_LOG_ERR(kComponent, "Failed to read fd(%d), %zd bytes read", read, static_cast<ssize_t>(done));
        return read;
    }
    inode = ext::decodeInode(raw);
    return 0;
}

// Avoids start + count, which could wrap. With 1000 blocks, 990+10 is valid and 990+11 is not.
bool ExtFileSystem::isDataRangeValid(uint64_t start, uint64_t count) const
{
    const uint64_t total = getTotalBlockCount();
    return start < total && count <= total - start;
}

// Takes a run whole or not at all. A run outside the file system is skipped and later ones may
// still be added, but once `full` is set all are refused.
bool ExtFileSystem::appendDataBlocks(BlockWalk& walk, uint64_t start, uint64_t count) const
{
    if (walk.full) {
        return false;
    }
    if (!isDataRangeValid(start, count)) {
        AB_LOG_ERR(kComponent, "Data blocks %lu+%lu out of file system", start, count);
        return false;
    }
    // The list never outgrows the total, so the subtraction cannot wrap. With 1000 blocks and 990
    // listed, a run of 11 sets `full`.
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

// Recording the block before it is read is what ends a loop in the tree. The range is checked
// first, so `visited` holds only blocks that exist.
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
    // decodeInode turned these words into host order. Putting them back as little-endian bytes
    // lets the root be parsed by the same code as nodes read from disk.
    uint8_t root[ext::kBlockMapEntries * 4];
    for (size_t i = 0; i < inode.i_block.size(); ++i) {
        const uint32_t word = htole32(inode.i_block[i]);
        std::memcpy(root + 4 * i, &word, sizeof(word));
    }
    // The root's own depth sets the expectation for the levels below, hence the separate limit.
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
    // The header is as long as one record: the 60-byte root holds 4 records, a 4096-byte block
    // 340. The stored entry count is cut to that, so records are never read past the node.
    const size_t capacity = (node_size - ext::kExtentRecordSize) / ext::kExtentRecordSize;
    const size_t entries = std::min<size_t>(ext::leField<uint16_t>(node, ext::kEhEntries), capacity);
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* record = node + ext::kExtentRecordSize * (i + 1);
        if (depth == 0) {
            // 32768 is still an initialised extent of that many blocks, while 32769 means one
            // uninitialised block.
            const uint16_t length = ext::leField<uint16_t>(record, ext::kEeLen);
            // Longer extents are uninitialised ones; their blocks are allocated all the same.
            const uint64_t count =
                length > ext::kMaxInitializedExtentLength ? length - ext::kMaxInitializedExtentLength : length;
            // The block number has 48 bits: a high half of 1 and a low word of 5 give 4294967301.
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

// Claims the block, reads it whole and parses it; traceExtentNode and this method call each other,
// one depth lower each time.
int ExtFileSystem::readExtentBlock(uint64_t block_number, int expected_depth, BlockWalk& walk) const
{
    if (!claimTreeBlock(walk, block_number)) {
        return -EUCLEAN;
    }
    std::vector<uint8_t> node;
    size_t done = 0;
    const int read = readMapBlock(block_number, node, done);
    if (read == -EINVAL) {
        AB_LOG_ERR(kComponent, "Failed to lseek fd to block %lu(%d)", block_number, read);
        return read;
    }
    if (read != 0) {
        AB_LOG_ERR(kComponent, "Failed to read fd(%d), %zd bytes read", read, static_cast<ssize_t>(done));
        return read;
    }
    return traceExtentNode(node.data(), node.size(), expected_depth, walk);
}

int ExtFileSystem::traceUsedBlocksForNormalInode(const ext4_inode& inode, BlockWalk& walk) const
{
    for (size_t i = 0; i < inode.i_block.size(); ++i) {
        // A hole of a sparse file: later entries may still map data.
        if (inode.i_block[i] == 0) {
            continue;
        }
        if (i < ext::kDirectBlocks) {
            appendDataBlocks(walk, inode.i_block[i], 1);
        } else {
            // Entries 12, 13 and 14 start trees of one, two and three levels: i = 13 gives depth
            // 2.
            readIndirectBlock(static_cast<int>(i - ext::kDirectBlocks + 1), inode.i_block[i], walk);
        }
    }
    return 0;
}

int ExtFileSystem::readMapBlock(uint64_t block, std::vector<uint8_t>& content, size_t& done) const
{
    done = 0;
    // Keeps the byte offset from wrapping in 64 bits.
    if (block > std::numeric_limits<uint64_t>::max() / m_block_size) {
        return -EINVAL;
    }
    content.resize(m_block_size);
    return readDevice(block * m_block_size, content.data(), content.size(), done);
}

// `depth` counts the map levels left, this block included, so at depth 1 the entries are data
// blocks. A 4096-byte block holds 1024 entries. Results of deeper calls are not passed up, so one
// bad subtree does not end the loop.
int ExtFileSystem::readIndirectBlock(int depth, uint64_t block_address, BlockWalk& walk) const
{
    if (!claimTreeBlock(walk, block_address)) {
        return -EUCLEAN;
    }
    std::vector<uint8_t> entries;
    size_t done = 0;
    const int read = readMapBlock(block_address, entries, done);
    if (read == -EINVAL) {
        AB_LOG_ERR(kComponent, "Failed to lseek fd(%d) to block %lu", read, block_address);
        return read;
    }
    if (read != 0) {
        AB_LOG_ERR(kComponent, "Faile to read fd(%d), %zd bytes read", read, static_cast<ssize_t>(done));
        return read;
    }
    for (size_t offset = 0; offset < entries.size(); offset += 4) {
        const uint32_t entry = ext::leField<uint32_t>(entries.data(), offset);
        // A hole of a sparse file: nothing allocated here, but later entries may be.
        if (entry == 0) {
            continue;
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
