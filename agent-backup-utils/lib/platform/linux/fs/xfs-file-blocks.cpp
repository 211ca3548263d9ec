/*
 * Lists the blocks that a regular file occupies by parsing its XFS inode from the device. The path
 * becomes an inode number through the mounted file system, and that number becomes a device
 * offset. Extent records held in the inode are decoded directly, while a B+tree is descended along
 * its left edge and its leaves are then followed through their right-sibling links. Both routes
 * end in appendExtentBlocks, which turns group-encoded block numbers into device-wide ones. The
 * geometry members must be set beforehand, because all the conversions and range checks rest on
 * them.
 */
#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include "xfs-format.h"

#include <agent-backup-utils/utils/log.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "bitmap";

// Sets the low `bits` bits, so mask(4) is 0xF. `bits` must stay below 64, as a wider shift is
// undefined.
uint64_t mask(unsigned bits)
{
    return (1ULL << bits) - 1;
}

// Every version other than 2 gets the version 3 size, so the version must be checked before this
// is called, as getInodeUsedBlock does.
int inodeCoreSize(uint8_t version)
{
    return version == 2 ? xfs::kInodeCoreSizeV2 : xfs::kInodeCoreSizeV3;
}

} // namespace

// An empty result means either a failure or a file without extents; only the log tells them apart.
// Blocks collected before a failure are dropped, so a caller never gets a partial list.
std::vector<uint64_t> XfsFileSystem::getFileUsedDataBlockNumbers(const std::string& path)
{
    uint64_t inode_num = 0;
    if (getPathInode(path, inode_num) != 0) {
        AB_LOG_ERR(kComponent, "get inode number from path failed, path: %s", path.c_str());
        return {};
    }
    std::vector<uint64_t> used_block;
    if (getInodeUsedBlock(inode_num, used_block) != 0) {
        AB_LOG_ERR(kComponent, "Cannot get Inode Used Block, path: %s", path.c_str());
        return {};
    }
    return used_block;
}

// lookupFile may mount the device itself to resolve the path. `inode_num` is written only on
// success.
int XfsFileSystem::getPathInode(std::string path, uint64_t& inode_num)
{
    const FileLookup file = lookupFile(path);
    switch (file.error) {
    case LookupError::None:
        inode_num = file.inode;
        return 0;
    case LookupError::NotAbsolute:
        AB_LOG_ERR(kComponent, "path is not absolute path");
        break;
    case LookupError::NoMountPoint:
        AB_LOG_ERR(kComponent, "Failed to get mount point of '%s'", _bdev.c_str());
        break;
    case LookupError::MountFailed:
        AB_LOG_ERR(kComponent, "Failed to mount '%s' on '/tmp%s'", _bdev.c_str(), _bdev.c_str());
        break;
    case LookupError::StatFailed:
        AB_LOG_ERR(kComponent, "Failed to stat %s(%d)", file.full_path.c_str(), -file.error_number);
        break;
    case LookupError::SymbolicLink:
        AB_LOG_ERR(kComponent, "%s: symbolic link refused", file.full_path.c_str());
        break;
    case LookupError::OtherDevice:
        AB_LOG_ERR(kComponent, "%s is not on device %s", file.full_path.c_str(), _bdev.c_str());
        break;
    }
    return -1;
}

// An inode number packs the group index, the block within the group and the slot within the block,
// from high bits to low. With m_agblocklog 4 and m_inodepblog 3, inode 149 is group 1, block 2,
// slot 5.
bool XfsFileSystem::isInodeNumberValid(uint64_t inode_num) const
{
    if (m_ag_count == 0) {
        return false;
    }
    const uint64_t ag_index = inode_num >> (m_agblocklog + m_inodepblog);
    const uint64_t ag_block = (inode_num >> m_inodepblog) & mask(m_agblocklog);
    // The block field can hold values beyond the group size, hence the second test. The third
    // catches a last group that is shorter than the others.
    return ag_index < m_ag_count && ag_block < m_ag_block && ag_index * m_ag_block + ag_block < m_total_block;
}

// The whole range must lie inside one group: with m_ag_block 10, block 8 with count 2 passes and
// count 3 fails. The group index is tested first, so the later product is formed only for an
// existing group.
bool XfsFileSystem::isFsblockRangeValid(uint64_t fsblock_num, uint64_t count) const
{
    const uint64_t ag_index = fsblock_num >> m_agblocklog;
    const uint64_t ag_block = fsblock_num & mask(m_agblocklog);
    return ag_index < m_ag_count && ag_block + count <= m_ag_block &&
           ag_index * m_ag_block + ag_block + count <= m_total_block;
}

// Encoded numbers have gaps when the group size is not a power of two, so they cannot be used as
// device block numbers. With m_agblocklog 4 and m_ag_block 10, encoded block 18 is group 1, block
// 2, which gives device block 12.
uint64_t XfsFileSystem::fsblockToBlockNumber(uint64_t fsblock_num) const
{
    return (fsblock_num >> m_agblocklog) * m_ag_block + (fsblock_num & mask(m_agblocklog));
}

uint64_t XfsFileSystem::fsblockToOffset(uint64_t fsblock_num) const
{
    return fsblockToBlockNumber(fsblock_num) * m_block_size;
}

// Takes a number that isInodeNumberValid has accepted. In the example of inode 149, with 10 blocks
// per group, 4096-byte blocks and 512-byte inodes, the result is 12 * 4096 + 5 * 512 = 51712.
uint64_t XfsFileSystem::inodeToOffset(uint64_t inode_num) const
{
    const uint64_t ag_index = inode_num >> (m_agblocklog + m_inodepblog);
    const uint64_t ag_block = (inode_num >> m_inodepblog) & mask(m_agblocklog);
    return (ag_index * m_ag_block + ag_block) * m_block_size + (inode_num & mask(m_inodepblog)) * m_inode_size;
}

int XfsFileSystem::getInodeUsedBlock(uint64_t current_inode, std::vector<uint64_t>& used_block)
{
    if (!isInodeNumberValid(current_inode)) {
        AB_LOG_ERR(kComponent, "XFS inode number %lu out of range", static_cast<unsigned long>(current_inode));
        return -1;
    }
    const uint64_t offset = inodeToOffset(current_inode);
    uint8_t raw[xfs::kDinodeReadSize];
    // One read size serves both versions, since the fields picked out below sit at the same
    // offsets in each.
    if (readRaw(offset, sizeof(raw), raw) != 0) {
        AB_LOG_ERR(kComponent, "read failed in location %lu", static_cast<unsigned long>(offset));
        return -1;
    }
    xfs_dinode inode;
    inode.di_magic = fieldAt<uint16_t>(raw, xfs::kDiMagic);
    inode.di_mode = fieldAt<uint16_t>(raw, xfs::kDiMode);
    inode.di_version = fieldAt<uint8_t>(raw, xfs::kDiVersion);
    inode.di_format = fieldAt<uint8_t>(raw, xfs::kDiFormat);
    inode.di_nextents = fieldAt<uint32_t>(raw, xfs::kDiNextents);
    inode.di_forkoff = fieldAt<uint8_t>(raw, xfs::kDiForkoff);

    // The magic shows that the computed offset really holds an inode; the other fields mean
    // nothing until it matches.
    if (inode.di_magic != xfs::kDinodeMagic) {
        AB_LOG_ERR(kComponent, "XFS inode magic mismatch");
        return -1;
    }
    if (inode.di_version == 1) {
        AB_LOG_ERR(kComponent, "inode version 1 is obselete, skip");
        return -1;
    }
    if (inode.di_version != 2 && inode.di_version != 3) {
        AB_LOG_ERR(kComponent, "unsupported inode version %u", static_cast<unsigned>(inode.di_version));
        return -1;
    }
    const int core_size = inodeCoreSize(inode.di_version);
    if ((inode.di_mode & xfs::kFileTypeMask) != xfs::kRegularFile) {
        AB_LOG_ERR(kComponent, "path is not file");
        return -1;
    }
    // The data fork starts right after the core, so both parsers get offset + core_size. Formats
    // without extent records, such as inline data, are refused.
    switch (inode.di_format) {
    case xfs::XFS_DINODE_FMT_EXTENTS:
        return parseFileExtent(inode, offset + core_size, used_block);
    case xfs::XFS_DINODE_FMT_BTREE:
        return parseFileTree(inode, core_size, offset + core_size, used_block);
    default:
        AB_LOG_ERR(kComponent, "unsupported file format");
        return -1;
    }
}

namespace {

// Bytes of the inode's data fork; 0 when the attribute-fork offset does not fit the inode.
uint64_t dataForkSize(const xfs_dinode& inode, int inode_core_size, uint16_t inode_size)
{
    // A 512-byte version 3 inode leaves 512 - 176 = 336 bytes for the forks.
    const uint64_t after_core = inode_size - static_cast<uint64_t>(inode_core_size);
    if (inode.di_forkoff == 0) {
        return after_core;
    }
    // di_forkoff counts units of 8 bytes, so 24 means a data fork of 192 bytes. A returned 0 makes
    // both callers refuse the inode, because not even one record fits.
    const uint64_t fork_size = inode.di_forkoff * 8ULL;
    return fork_size < after_core ? fork_size : 0;
}

} // namespace

// Expands each extent into single block numbers, in the order of the records. With the 10-block
// groups above, an extent at encoded block 18 with count 3 adds 12, 13 and 14. On failure the
// blocks of earlier extents stay in `used_block`, so the caller must discard it.
int XfsFileSystem::appendExtentBlocks(const std::vector<XfsExtent>& extents, std::vector<uint64_t>& used_block) const
{
    for (const XfsExtent& extent : extents) {
        const uint64_t count = extent.getBlockCount();
        if (!isFsblockRangeValid(extent.getBlockNumber(), count)) {
            AB_LOG_ERR(kComponent, "XFS extent out of range: block %lu, count %lu",
                       static_cast<unsigned long>(extent.getBlockNumber()), static_cast<unsigned long>(count));
            return -1;
        }
        const uint64_t start = fsblockToBlockNumber(extent.getBlockNumber());
        for (uint64_t i = 0; i < count; ++i) {
            used_block.push_back(start + i);
        }
    }
    return 0;
}

int XfsFileSystem::parseFileExtent(const xfs_dinode& inode, uint64_t offset, std::vector<uint64_t>& used_block)
{
    const uint64_t count = inode.di_nextents;
    // A file without extents is a success with no blocks, not an error.
    if (count == 0) {
        return 0;
    }
    // The count comes from disk, so it is bounded before it sizes the buffer: a fork of 336 bytes
    // holds at most 21 records. This also keeps the later cast to int in range.
    if (count > dataForkSize(inode, inodeCoreSize(inode.di_version), m_inode_size) / xfs::kExtentRecSize) {
        AB_LOG_ERR(kComponent, "XFS extent count %lu does not fit the inode", static_cast<unsigned long>(count));
        return -1;
    }
    std::vector<uint8_t> raw(count * xfs::kExtentRecSize);
    if (readRaw(offset, static_cast<int>(raw.size()), raw.data()) != 0) {
        AB_LOG_ERR(kComponent, "read file extent failed");
        return -1;
    }
    std::vector<XfsExtent> extents;
    extents.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        extents.push_back(XfsExtent::fromRaw(raw.data() + i * xfs::kExtentRecSize));
    }
    return appendExtentBlocks(extents, used_block);
}

// `fsblock_offset` is a byte offset on the device. It first points at the root's first child, then
// at the leftmost leaf, where getAllExtents has to start to see the whole chain.
int XfsFileSystem::parseFileTree(const xfs_dinode& inode, int inode_core_size, uint64_t offset,
                                 std::vector<uint64_t>& used_block)
{
    uint64_t fsblock_offset = 0;
    if (getInodeFirstPtrOffset(inode, offset, inode_core_size, fsblock_offset) != 0) {
        AB_LOG_ERR(kComponent, "Cannot get correct offset of first inode ptr");
        return -1;
    }
    if (getLeftMostExtentBlockOffset(fsblock_offset) != 0) {
        AB_LOG_ERR(kComponent, "Cannot get correct offset of inode lv=0 leftest leaf");
        return -1;
    }
    std::vector<XfsExtent> extents;
    if (getAllExtents(fsblock_offset, extents) != 0) {
        AB_LOG_ERR(kComponent, "Cannot get All extents in inode tree");
        return -1;
    }
    return appendExtentBlocks(extents, used_block);
}

int XfsFileSystem::getInodeFirstPtrOffset(const xfs_dinode& inode, uint64_t offset, int inode_core_size,
                                          uint64_t& fsblock_offset)
{
    const uint64_t fork_size = dataForkSize(inode, inode_core_size, m_inode_size);
    // The root needs room for its header and one key/pointer pair. Without this check the
    // subtraction below could wrap around.
    if (fork_size < xfs::kBmdrHeaderSize + xfs::kBmbtKeyPtrSize) {
        AB_LOG_ERR(kComponent, "XFS block map root does not fit the inode");
        return -1;
    }
    const uint64_t maxrecs = (fork_size - xfs::kBmdrHeaderSize) / xfs::kBmbtKeyPtrSize;
    uint8_t root[xfs::kBmdrHeaderSize];
    uint8_t pointer[8];
    int read = readRaw(offset, sizeof(root), root);
    if (read == 0) {
        // Pointers follow the space reserved for `maxrecs` keys, not just the `numrecs` in use. A
        // fork of 336 bytes gives maxrecs 20, so the first pointer lies at 4 + 20 * 8 = 164 bytes
        // into the fork.
        read = readRaw(offset + xfs::kBmdrHeaderSize + maxrecs * 8, sizeof(pointer), pointer);
    }
    if (read != 0) {
        AB_LOG_ERR(kComponent, "read failed in fsblock_ptr location %s", std::strerror(-read));
        return -1;
    }
    const uint16_t level = fieldAt<uint16_t>(root, 0);
    const uint16_t numrecs = fieldAt<uint16_t>(root, 2);
    const uint64_t first_child = fieldAt<uint64_t>(pointer, 0);
    // Level 0 would be a leaf, which has no child pointers, so a root in the inode must be at
    // least level 1.
    if (level == 0 || level >= xfs::kMaxTreeLevels || numrecs == 0 || numrecs > maxrecs ||
        !isFsblockRangeValid(first_child, 1)) {
        AB_LOG_ERR(kComponent, "XFS block map root is corrupted");
        return -1;
    }
    fsblock_offset = fsblockToOffset(first_child);
    return 0;
}

// Reads the fields that both block formats keep at the same offsets; the magic decides whether
// records start after 24 or 72 bytes. The outputs are set only once the magic is accepted.
// `numrecs` is returned unchecked, so callers must compare it with what the block can hold before
// using it.
int XfsFileSystem::readBmbtHeader(uint64_t fsblock_offset, uint32_t& header_length, uint16_t& level, uint16_t& numrecs,
                                  uint64_t& rightsib, const char* read_failure)
{
    uint8_t header[xfs::kLongHeaderLength];
    if (const int read = readRaw(fsblock_offset, sizeof(header), header); read != 0) {
        AB_LOG_ERR(kComponent, "%s %s", read_failure, std::strerror(-read));
        return -1;
    }
    const uint32_t magic = fieldAt<uint32_t>(header, xfs::kBbMagic);
    if (magic == xfs::kBmapMagic) {
        header_length = xfs::kLongHeaderLength;
    } else if (magic == xfs::kBma3Magic) {
        header_length = xfs::kLongCrcHeaderLength;
    } else {
        AB_LOG_ERR(kComponent, "magic number mismatch in trace xfs_bmbt_block %x", magic);
        return -1;
    }
    level = fieldAt<uint16_t>(header, xfs::kBbLevel);
    numrecs = fieldAt<uint16_t>(header, xfs::kBbNumrecs);
    rightsib = fieldAt<uint64_t>(header, xfs::kBmbtRightsib);
    return 0;
}

// Replaces `fsblock_offset` with the offset of the leftmost leaf, or leaves it alone when it
// already points at a leaf. Following the first pointer is enough, because the leaves are linked
// to each other.
int XfsFileSystem::getLeftMostExtentBlockOffset(uint64_t& fsblock_offset)
{
    uint32_t header_length = 0;
    uint16_t level = 0;
    uint16_t numrecs = 0;
    uint64_t rightsib = 0;
    if (readBmbtHeader(fsblock_offset, header_length, level, numrecs, rightsib,
                       "read failed in fsblock_offset location") != 0) {
        return -1;
    }
    if (level >= xfs::kMaxTreeLevels) {
        AB_LOG_ERR(kComponent, "XFS block map tree is corrupted");
        return -1;
    }
    while (level > 0) {
        // As in the root, pointers start after the space for `maxrecs` keys. A 4096-byte block
        // with a 72-byte header has maxrecs 251, so its first pointer is at 72 + 251 * 8 = 2080.
        const uint64_t maxrecs = (m_block_size - header_length) / xfs::kBmbtKeyPtrSize;
        if (numrecs == 0 || numrecs > maxrecs) {
            AB_LOG_ERR(kComponent, "XFS block map tree is corrupted");
            return -1;
        }
        uint8_t pointer[8];
        if (const int read = readRaw(fsblock_offset + header_length + maxrecs * 8, sizeof(pointer), pointer);
            read != 0) {
            AB_LOG_ERR(kComponent, "read failed in fsblock ptr location %s", std::strerror(-read));
            return -1;
        }
        const uint64_t child = fieldAt<uint64_t>(pointer, 0);
        // The pointer is checked before it becomes an offset, so a damaged block cannot send the
        // next read outside the file system.
        if (!isFsblockRangeValid(child, 1)) {
            AB_LOG_ERR(kComponent, "XFS block map tree is corrupted");
            return -1;
        }
        fsblock_offset = fsblockToOffset(child);
        const uint16_t parent_level = level;
        if (readBmbtHeader(fsblock_offset, header_length, level, numrecs, rightsib,
                           "read failed in fsblock_offset location") != 0) {
            return -1;
        }
        // Levels must go down by one per step, which also ends a descent through a looping tree.
        if (level + 1 != parent_level) {
            AB_LOG_ERR(kComponent, "XFS block map tree is corrupted");
            return -1;
        }
    }
    return 0;
}

int XfsFileSystem::getAllExtents(uint64_t fsblock_offset, std::vector<XfsExtent>& extents)
{
    // Offsets of the leaves already read; meeting one again means the sibling links form a loop,
    // which would otherwise never end.
    std::unordered_set<uint64_t> visited;
    std::vector<uint8_t> raw;
    for (;;) {
        if (!visited.insert(fsblock_offset).second) {
            AB_LOG_ERR(kComponent, "XFS block map tree is corrupted");
            return -1;
        }
        uint32_t header_length = 0;
        uint16_t level = 0;
        uint16_t numrecs = 0;
        uint64_t rightsib = 0;
        if (readBmbtHeader(fsblock_offset, header_length, level, numrecs, rightsib,
                           "read failed in fsblock_ptr location") != 0) {
            return -1;
        }
        // Siblings of a leaf must be leaves too, since node entries would decode as false extents.
        // The record limit keeps the read inside the block: 251 records for 4096 bytes with a
        // 72-byte header.
        if (level != 0 || numrecs > (m_block_size - header_length) / xfs::kExtentRecSize) {
            AB_LOG_ERR(kComponent, "XFS block map tree is corrupted");
            return -1;
        }
        // An empty leaf is tolerated, and the walk goes on to its right sibling.
        if (numrecs == 0) {
            AB_LOG_INFO(kComponent, "numrecs is zero");
        } else {
            raw.resize(numrecs * xfs::kExtentRecSize);
            if (readRaw(fsblock_offset + header_length, static_cast<int>(raw.size()), raw.data()) != 0) {
                AB_LOG_ERR(kComponent, "read failed in extent location");
                return -1;
            }
            for (size_t i = 0; i < numrecs; ++i) {
                extents.push_back(XfsExtent::fromRaw(raw.data() + i * xfs::kExtentRecSize));
            }
        }
        // A right sibling of all ones marks the last leaf. It must be tested before the range
        // check, which would reject it as corruption.
        if (rightsib == xfs::kNullFsBlock) {
            return 0;
        }
        if (!isFsblockRangeValid(rightsib, 1)) {
            AB_LOG_ERR(kComponent, "XFS block map tree is corrupted");
            return -1;
        }
        fsblock_offset = fsblockToOffset(rightsib);
    }
}

} // namespace agentbackuputils
