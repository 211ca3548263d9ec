/*
 * Builds a bitmap of used and free blocks for an XFS volume by reading its on-disk structures
 * straight from the device. init() drives the work: it validates the primary superblock, goes on
 * only if the log state is Clean, then for each allocation group reads the AGF, descends to the
 * leftmost free-space leaf, follows the leaf chain and reads the AGFL. The bitmap starts with all
 * bits set and the walks only clear bits, so a block that no walk reaches stays marked as used.
 * The steps depend on the geometry members stored by parsePrimarySuperBlock() and on
 * m_tree_header_length, which readTreeHeader() sets again for each tree block.
 */
#include <agent-backup-utils/platform/linux/fs/xfs.h>

#include "bit-range.h"
#include "xfs-format.h"

#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "bitmap";

// Counts how many doublings of 1 are needed to reach the argument, so 8 gives 3 and both 0 and 1
// give 0. A value that is not a power of two would be rounded up to the next exponent.
unsigned log2Of(uint64_t power_of_two)
{
    unsigned log = 0;
    while ((1ULL << log) < power_of_two) {
        ++log;
    }
    return log;
}

} // namespace

// Sizes and counts start at zero, so getBlockSize() and getTotalBlockCount() report 0 until
// parsePrimarySuperBlock() has stored accepted values.
XfsFileSystem::XfsFileSystem()
    : m_block_size(0), m_uuid{}, m_ag_count(0), m_ag_block(0), m_sector_size(0), m_total_block(0), m_free_block(0),
      m_logstart(0), m_qflags(0), m_tree_header_length(0), m_root_inode(0), m_inode_size(0), m_agblocklog(0),
      m_inodepblog(0), m_version2_ftype(true), m_log_blocks(0)
{}

XfsFileSystem::~XfsFileSystem() = default;

uint64_t XfsFileSystem::getBlockSize() const
{
    return m_block_size;
}

uint64_t XfsFileSystem::getTotalBlockCount() const
{
    return m_total_block;
}

// A set bit means the block is in use and a clear bit means it is free. The reference points at
// the member itself, so a further init() call changes what the caller sees.
const std::vector<uint8_t>& XfsFileSystem::getBlockBitmap() const
{
    return m_block_bitmap;
}

std::vector<uint64_t> XfsFileSystem::getBadBlockNumbers()
{
    return {};
}

// A negative size is refused before the cast to size_t, which would otherwise turn it into a huge
// length. Callers treat a nonzero result as failure.
int XfsFileSystem::readRaw(uint64_t location, int size, void* buf)
{
    return size < 0 ? -EINVAL : readDevice(location, buf, static_cast<size_t>(size));
}

// Takes the candidate values as parameters because it runs before they are stored in members. The
// divisions, shifts and buffer sizes used later rely on the ranges enforced here, so loosening a
// bound means checking the code that computes with it.
bool XfsFileSystem::isGeometrySane(uint64_t block_size, uint64_t total_block, uint32_t ag_count, uint64_t ag_block,
                                   uint16_t sector_size, uint16_t inode_size, uint8_t agblocklog,
                                   uint8_t inodepblog) const
{
    if (!std::has_single_bit(block_size) || block_size < 512 || block_size > 65536) {
        return false;
    }
    if (!std::has_single_bit(sector_size) || sector_size < 512 || sector_size > 32768) {
        return false;
    }
    // The range tests come first so that the division never sees a zero inode size. The stored
    // logarithm must agree with the sizes: 4096-byte blocks with 512-byte inodes hold 8 inodes, so
    // inodepblog has to be 3.
    if (!std::has_single_bit(inode_size) || inode_size < 256 || inode_size > 2048 || inode_size > block_size ||
        inodepblog != log2Of(block_size / inode_size)) {
        return false;
    }
    // The test for agblocklog below 32 keeps the shift after it defined. The power of two must
    // cover the group: 1000 blocks per group need a logarithm of at least 10.
    if (ag_count == 0 || ag_block == 0 || agblocklog >= 32 || (1ULL << agblocklog) < ag_block) {
        return false;
    }
    // The allocation-group headers (four sectors) must fit in every group.
    if (4ULL * sector_size > ag_block * block_size) {
        return false;
    }
    // Only the last group may be short, and it may not be empty. With 4 groups of 1000 blocks,
    // totals from 3001 to 4000 are accepted.
    if (total_block == 0 || total_block > ag_count * ag_block || total_block <= (ag_count - 1ULL) * ag_block) {
        return false;
    }
    // Dividing the device size avoids the overflow that multiplying an unchecked block count by
    // the block size could cause. The division rounds down, so a partial block at the end of the
    // device does not count.
    return total_block <= deviceSize() / block_size;
}

// Keeps the geometry in locals until isGeometrySane() accepts it, so a rejected superblock leaves
// the members as they were.
int XfsFileSystem::parsePrimarySuperBlock()
{
    uint8_t sb[xfs::kSuperBlockSize];
    if (readRaw(0, sizeof(sb), sb) != 0) {
        AB_LOG_ERR(kComponent, "read failed in location 0");
        return -1;
    }
    if (fieldAt<uint32_t>(sb, xfs::kSbMagicnum) != xfs::kSuperBlockMagic) {
        AB_LOG_ERR(kComponent, "XFS super block magic mismatch");
        return -1;
    }
    const uint64_t block_size = fieldAt<uint32_t>(sb, xfs::kSbBlocksize);
    const uint64_t total_block = fieldAt<uint64_t>(sb, xfs::kSbDblocks);
    const uint32_t ag_count = fieldAt<uint32_t>(sb, xfs::kSbAgcount);
    const uint64_t ag_block = fieldAt<uint32_t>(sb, xfs::kSbAgblocks);
    const uint16_t sector_size = fieldAt<uint16_t>(sb, xfs::kSbSectsize);
    const uint16_t inode_size = fieldAt<uint16_t>(sb, xfs::kSbInodesize);
    const uint8_t agblocklog = fieldAt<uint8_t>(sb, xfs::kSbAgblklog);
    const uint8_t inodepblog = fieldAt<uint8_t>(sb, xfs::kSbInopblog);
    if (!isGeometrySane(block_size, total_block, ag_count, ag_block, sector_size, inode_size, agblocklog, inodepblog)) {
        AB_LOG_ERR(kComponent, "XFS super block geometry is invalid");
        return -1;
    }

    m_block_size = block_size;
    m_total_block = total_block;
    toLittleEndian(sb + xfs::kSbUuid, m_uuid.data(), m_uuid.size());
    m_logstart = fieldAt<uint64_t>(sb, xfs::kSbLogstart);
    m_log_blocks = fieldAt<uint32_t>(sb, xfs::kSbLogblocks);
    m_root_inode = fieldAt<uint64_t>(sb, xfs::kSbRootino);
    m_ag_block = ag_block;
    m_ag_count = ag_count;
    m_sector_size = sector_size;
    m_inode_size = inode_size;
    m_inodepblog = inodepblog;
    m_agblocklog = agblocklog;
    m_free_block = fieldAt<uint64_t>(sb, xfs::kSbFdblocks);
    m_qflags = fieldAt<uint16_t>(sb, xfs::kSbQflags);

    const uint16_t versionnum = fieldAt<uint16_t>(sb, xfs::kSbVersionnum);
    const uint32_t features2 = fieldAt<uint32_t>(sb, xfs::kSbFeatures2);
    const uint32_t incompat = fieldAt<uint32_t>(sb, xfs::kSbFeaturesIncompat);
    m_version2_ftype = ((versionnum & 0x0005) != 0 && (incompat & 0x1) != 0) ||
                       ((versionnum & 0x8005) != 0 && (features2 & 0x200) != 0);
    return 0;
}

// Returns true only when each group has been walked without an error. After a failure partway
// through, the bitmap may hold the free blocks of some groups only, so callers must not use it
// unless this succeeded.
bool XfsFileSystem::init(const std::string& bdev, int flags)
{
    // The error is negated for strerror(), so openDevice() is expected to report failure as a
    // negative errno value.
    if (const int opened = openDevice(bdev, flags); opened != 0) {
        AB_LOG_ERR(kComponent, "open fail: %s", std::strerror(-opened));
        return false;
    }
    if (parsePrimarySuperBlock() != 0) {
        return false;
    }
    // Changes that sit only in the log are missing from the free-space trees.
    switch (readLogState()) {
    case LogState::Clean:
        break;
    case LogState::Dirty:
        AB_LOG_ERR(kComponent, "XFS log is dirty: the free space trees are not complete until it is replayed");
        return false;
    case LogState::External:
        AB_LOG_ERR(kComponent, "XFS log is on another device: cannot tell whether it is clean");
        return false;
    case LogState::Unreadable:
        AB_LOG_ERR(kComponent, "XFS log unreadable: cannot tell whether it is clean");
        return false;
    }
    // The size is rounded up to whole bytes: 1001 blocks take 126 bytes, or 1008 bits, and the 7
    // spare bits begin as used like the rest. This has to come before the group walks, since
    // setUnusedBitmap() checks against the size of the vector.
    m_block_bitmap.assign((m_total_block + 7) / 8, 0xFF);

    for (int ag_index = 0; static_cast<uint32_t>(ag_index) < m_ag_count; ++ag_index) {
        uint32_t tree_root = 0;
        uint32_t agfl_size = 0;
        uint32_t agfl_first = 0;
        uint32_t agfl_last = 0;
        uint32_t leftest_leaf = 0;
        // The order matters: getUnusedInfo() fills in tree_root, which the descent then starts
        // from, and the short circuit stops the descent from using a root that was not read.
        if (getUnusedInfo(ag_index, tree_root, agfl_size, agfl_first, agfl_last) != 0 ||
            getLeftMostTreeLeaf(ag_index, tree_root, leftest_leaf) != 0) {
            return false;
        }
        AB_LOG_DEBUG(kComponent, "dev: %s, AG_index: %d, unused tree root: %llu, leftest tree leaf: %llu", bdev.c_str(),
                     ag_index, static_cast<unsigned long long>(tree_root),
                     static_cast<unsigned long long>(leftest_leaf));
        AB_LOG_DEBUG(kComponent, "agfl_size: %llu, agfl_start: %llu, agfl_end: %llu",
                     static_cast<unsigned long long>(agfl_size), static_cast<unsigned long long>(agfl_first),
                     static_cast<unsigned long long>(agfl_last));
        if (getUnusedListsFromBtree(ag_index, leftest_leaf) != 0) {
            return false;
        }
        // The AGFL walk includes both of its end indexes, so it would visit at least one slot even
        // for an empty list. The count therefore decides whether to walk at all.
        if (agfl_size != 0 && getUnusedListsFromAgfl(ag_index, agfl_first, agfl_last) != 0) {
            return false;
        }
    }
    // Recorded last, so a failed init() does not change the stored device name.
    _bdev = bdev;
    return true;
}

// Turns a block number relative to a group into a byte offset on the device. With 1000 blocks per
// group and 4096-byte blocks, block 5 of group 2 is volume block 2005, at byte 8212480.
uint64_t XfsFileSystem::agBlockOffset(uint64_t ag_index, uint64_t ag_block) const
{
    return (ag_index * m_ag_block + ag_block) * m_block_size;
}

// Reads the AGF, which lies one sector into the group, after the superblock sector. Only the magic
// is checked here: the root is range-checked later by readTreeHeader() and the list indexes by
// getUnusedListsFromAgfl().
int XfsFileSystem::getUnusedInfo(const int& ag_index, uint32_t& tree_root, uint32_t& agfl_size, uint32_t& agfl_first,
                                 uint32_t& agfl_last)
{
    uint8_t agf[xfs::kAgfSize];
    const uint64_t location = agBlockOffset(ag_index, 0) + m_sector_size;
    if (readRaw(location, sizeof(agf), agf) != 0) {
        AB_LOG_ERR(kComponent, "read failed in location %lu", static_cast<unsigned long>(location));
        return -1;
    }
    if (fieldAt<uint32_t>(agf, xfs::kAgfMagicnum) != xfs::kAgfMagic) {
        AB_LOG_ERR(kComponent, "XFS agf block magic mismatch in index %d", ag_index);
        return -1;
    }
    tree_root = fieldAt<uint32_t>(agf, xfs::kAgfBnoRoot);
    agfl_size = fieldAt<uint32_t>(agf, xfs::kAgfFlcount);
    agfl_first = fieldAt<uint32_t>(agf, xfs::kAgfFlfirst);
    agfl_last = fieldAt<uint32_t>(agf, xfs::kAgfFllast);
    return 0;
}

// Loads the header of one free-space tree block and checks its position and magic. The caller's
// buffer must hold kTreeHeaderReadSize bytes. As a side effect it sets m_tree_header_length for
// this block, so offsets into a block have to be computed after its header was read and before the
// next one is.
int XfsFileSystem::readTreeHeader(const int& ag_index, uint32_t block, uint8_t* header)
{
    // Block 0 holds the group's headers, never a tree block.
    if (block == 0 || block >= m_ag_block) {
        AB_LOG_ERR(kComponent, "XFS free space tree block out of range in index %d, block %u", ag_index, block);
        return -1;
    }
    const uint64_t location = agBlockOffset(ag_index, block);
    if (readRaw(location, xfs::kTreeHeaderReadSize, header) != 0) {
        AB_LOG_ERR(kComponent, "read failed in location %lu", static_cast<unsigned long>(location));
        return -1;
    }
    // The magic tells the plain format from the one with checksums, whose header is longer.
    // Records or keys begin right after the header, so a wrong length would shift every value read
    // from the block.
    const uint32_t magic = fieldAt<uint32_t>(header, xfs::kBbMagic);
    if (magic == xfs::kAbtbMagic) {
        m_tree_header_length = xfs::kShortHeaderLength;
    } else if (magic == xfs::kAb3bMagic) {
        m_tree_header_length = xfs::kShortCrcHeaderLength;
    } else {
        AB_LOG_ERR(kComponent, "XFS ABTB node magic mismatch in index %d, block %u", ag_index, block);
        return -1;
    }
    return 0;
}

// Goes down from the root by following the first pointer of each node until it meets level 0. A
// root that is itself a leaf is returned at once.
int XfsFileSystem::getLeftMostTreeLeaf(const int& ag_index, const uint32_t& tree_root, uint32_t& leftest_leaf)
{
    uint8_t header[xfs::kTreeHeaderReadSize];
    uint32_t current = tree_root;
    if (readTreeHeader(ag_index, current, header) != 0) {
        return -1;
    }
    unsigned level = fieldAt<uint16_t>(header, xfs::kBbLevel);
    // This bounds the depth of the descent, as each step below must lower the level by exactly
    // one.
    if (level >= xfs::kMaxTreeLevels) {
        AB_LOG_ERR(kComponent, "XFS free space tree is corrupted in index %d, block %u", ag_index, current);
        return -1;
    }
    while (level > 0) {
        // A node stores all its keys first and then all its pointers, and the pointer array begins
        // after room for maxrecs keys, not after the numrecs keys in use. With 4096-byte blocks, a
        // 56-byte header and 12-byte entries, maxrecs is 336 and the first pointer is at 56 + 336
        // * 8 = 2744.
        const uint64_t maxrecs = (m_block_size - m_tree_header_length) / xfs::kTreeNodeEntrySize;
        const uint16_t numrecs = fieldAt<uint16_t>(header, xfs::kBbNumrecs);
        // A node without entries has no first pointer to follow, and a count above the capacity
        // cannot be genuine.
        if (numrecs == 0 || numrecs > maxrecs) {
            AB_LOG_ERR(kComponent, "XFS free space tree is corrupted in index %d, block %u", ag_index, current);
            return -1;
        }
        uint8_t pointer[4];
        const uint64_t location = agBlockOffset(ag_index, current) + m_tree_header_length + maxrecs * 8;
        if (readRaw(location, sizeof(pointer), pointer) != 0) {
            AB_LOG_ERR(kComponent, "read failed in location %lu", static_cast<unsigned long>(location));
            return -1;
        }
        current = fieldAt<uint32_t>(pointer, 0);
        // Replaces the parent's header with the child's, so the next pass takes its record count
        // and header length from the block it is about to read.
        if (readTreeHeader(ag_index, current, header) != 0) {
            return -1;
        }
        // Levels must go down by one per step, which also ends a descent through a looping tree.
        const unsigned child_level = fieldAt<uint16_t>(header, xfs::kBbLevel);
        if (child_level + 1 != level) {
            AB_LOG_ERR(kComponent, "XFS free space tree is corrupted in index %d, block %u", ag_index, current);
            return -1;
        }
        level = child_level;
    }
    leftest_leaf = current;
    return 0;
}

// Visits the leaves from left to right through their right-sibling links, clearing the bits of
// each free extent, until the null block number ends the chain. The inner nodes are not needed
// again once the leftmost leaf is known.
int XfsFileSystem::getUnusedListsFromBtree(const int& ag_index, const uint32_t& leftest_leaf)
{
    uint8_t header[xfs::kTreeHeaderReadSize];
    std::vector<uint8_t> records;
    std::unordered_set<uint32_t> visited;
    for (uint32_t current = leftest_leaf; current != xfs::kNullAgBlock;) {
        // Sibling links come from disk and could form a loop. insert() reports a block already
        // seen, which ends the walk with an error instead of letting it run forever.
        if (!visited.insert(current).second) {
            AB_LOG_ERR(kComponent, "XFS free space tree is corrupted in index %d, block %u", ag_index, current);
            return -1;
        }
        if (readTreeHeader(ag_index, current, header) != 0) {
            return -1;
        }
        const uint16_t numrecs = fieldAt<uint16_t>(header, xfs::kBbNumrecs);
        const uint32_t rightsib = fieldAt<uint32_t>(header, xfs::kBbRightsibShort);
        // Siblings of a leaf must be leaves too. The bound on numrecs keeps the record read inside
        // this block.
        if (fieldAt<uint16_t>(header, xfs::kBbLevel) != 0 ||
            numrecs > (m_block_size - m_tree_header_length) / xfs::kTreeRecSize) {
            AB_LOG_ERR(kComponent, "XFS free space tree is corrupted in index %d, block %u", ag_index, current);
            return -1;
        }
        // An empty leaf has nothing to read, but its right sibling is still followed.
        if (numrecs != 0) {
            records.resize(numrecs * xfs::kTreeRecSize);
            const uint64_t location = agBlockOffset(ag_index, current) + m_tree_header_length;
            if (readRaw(location, static_cast<int>(records.size()), records.data()) != 0) {
                AB_LOG_ERR(kComponent, "read failed in location %lu", static_cast<unsigned long>(location));
                return -1;
            }
            for (size_t i = 0; i < numrecs; ++i) {
                // Each record is a start block and a length, both 32 bits on disk. They are
                // widened to 64 bits so that the sum in the check below cannot wrap around.
                const uint64_t startblock = fieldAt<uint32_t>(records.data(), i * xfs::kTreeRecSize);
                const uint64_t blockcount = fieldAt<uint32_t>(records.data(), i * xfs::kTreeRecSize + 4);
                // An extent may end exactly at the end of its group: in a group of 1000 blocks,
                // start 990 with length 10 passes and length 11 fails.
                if (startblock + blockcount > m_ag_block) {
                    AB_LOG_ERR(kComponent, "XFS free space tree is corrupted in index %d, block %u", ag_index, current);
                    return -1;
                }
                // Records count blocks within the group, while the bitmap covers the whole volume.
                // Start block 5 in group 2 becomes bit 2005 when groups have 1000 blocks.
                if (setUnusedBitmap(ag_index * m_ag_block + startblock, blockcount) != 0) {
                    return -1;
                }
            }
        }
        current = rightsib;
    }
    return 0;
}

// Clears the bits of the blocks held in the group's free list, which the free-space tree does not
// contain. The list is a circular array in the fourth sector of the group, and both indexes are
// inclusive.
int XfsFileSystem::getUnusedListsFromAgfl(const int& ag_index, const uint32_t& agfl_first, const uint32_t& agfl_last)
{
    const uint64_t location = agBlockOffset(ag_index, 0) + 3ULL * m_sector_size;
    uint8_t header[xfs::kAgflHeaderReadSize];
    if (readRaw(location, sizeof(header), header) != 0) {
        AB_LOG_ERR(kComponent, "read failed in location %lu", static_cast<unsigned long>(location));
        return -1;
    }
    // The array either follows a header that carries a magic or starts at the first byte of the
    // sector. A 512-byte sector holds 128 entries without a header, and 119 after a 36-byte one.
    const bool has_header = fieldAt<uint32_t>(header, 0) == xfs::kAgflMagic;
    const uint64_t entries_offset = has_header ? xfs::kAgflHeaderSize : 0;
    const uint32_t entry_count = static_cast<uint32_t>((m_sector_size - entries_offset) / 4);
    // Must come before the walk, because both indexes come from disk and are used to address the
    // entries buffer.
    if (agfl_first >= entry_count || agfl_last >= entry_count) {
        AB_LOG_ERR(kComponent, "XFS agfl index out of range in index %d", ag_index);
        return -1;
    }
    std::vector<uint8_t> entries(entry_count * 4ULL);
    if (readRaw(location + entries_offset, static_cast<int>(entries.size()), entries.data()) != 0) {
        AB_LOG_ERR(kComponent, "read failed in location %lu", static_cast<unsigned long>(location + entries_offset));
        return -1;
    }
    auto visit = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i <= to; ++i) {
            const uint32_t entry = fieldAt<uint32_t>(entries.data(), i * 4ULL);
            // Block 0 of a group holds its headers and can never be free, so a zero entry is
            // passed over rather than treated as an error.
            if (entry == 0) {
                continue;
            }
            if (entry >= m_ag_block) {
                AB_LOG_ERR(kComponent, "XFS agfl entry out of range in index %d, block %u", ag_index, entry);
                return -1;
            }
            if (setUnusedBitmap(ag_index * m_ag_block + entry, 1) != 0) {
                return -1;
            }
        }
        return 0;
    };
    // If the first index is greater than the last, the list is read in two parts. With 119
    // entries, first 117 and last 2, slots 0 to 2 and then 117 to 118 are visited. The order has
    // no effect on the result, since both parts only clear bits.
    if (agfl_first <= agfl_last) {
        return visit(agfl_first, agfl_last);
    }
    // The list wraps around the end of the array.
    return visit(0, agfl_last) != 0 ? -1 : visit(agfl_first, entry_count - 1);
}

// Marks a range of volume blocks as free. A range that runs past the bitmap has its fitting part
// cleared and is then reported as an error: with 1008 bits, start 1000 and count 20, 8 bits are
// cleared and the result is -1.
int XfsFileSystem::setUnusedBitmap(const uint64_t& startblock, const uint64_t& blockcount)
{
    const uint64_t bit_capacity = m_block_bitmap.size() * 8ULL;
    // A start beyond the end is handled separately because the unsigned subtraction would wrap to
    // a huge number.
    const uint64_t clearable = startblock >= bit_capacity ? 0 : std::min(blockcount, bit_capacity - startblock);
    setBitRange(m_block_bitmap, startblock, clearable, false);
    if (clearable < blockcount) {
        AB_LOG_ERR(kComponent, "setUnusedBitmap failed, index out of bound");
        AB_LOG_ERR(kComponent,
                   "startblock = %llu, blockcount = %llu, index = %llu, bitmap size = %llu, total blocks = %llu",
                   static_cast<unsigned long long>(startblock), static_cast<unsigned long long>(blockcount),
                   static_cast<unsigned long long>(clearable), static_cast<unsigned long long>(m_block_bitmap.size()),
                   static_cast<unsigned long long>(m_total_block));
        return -1;
    }
    return 0;
}

void XfsFileSystem::printDebug()
{
    // parsePrimarySuperBlock() fills m_uuid through toLittleEndian(), which is why the bytes are
    // printed from index 15 down to 0.
    const auto& u = m_uuid;
    AB_LOG_DEBUG(kComponent,
                 "Filesystem UUID:          %hhx%hhx%hhx%hhx-%hhx%hhx-%hhx%hhx-%hhx%hhx-%hhx%hhx%hhx%hhx%hhx%hhx",
                 u[15], u[14], u[13], u[12], u[11], u[10], u[9], u[8], u[7], u[6], u[5], u[4], u[3], u[2], u[1], u[0]);
    AB_LOG_DEBUG(kComponent, "AG total number:          %d", static_cast<int>(m_ag_count));
    AB_LOG_DEBUG(kComponent, "Block per AG:             %lu", static_cast<unsigned long>(m_ag_block));
    AB_LOG_DEBUG(kComponent, "Block size:               %lu", static_cast<unsigned long>(m_block_size));
    AB_LOG_DEBUG(kComponent, "Sector size:              %u", static_cast<unsigned>(m_sector_size));
    AB_LOG_DEBUG(kComponent, "Total block number:       %lu", static_cast<unsigned long>(m_total_block));
    AB_LOG_DEBUG(kComponent, "Total free block:         %lu", static_cast<unsigned long>(m_free_block));
    AB_LOG_DEBUG(kComponent, "Log start block:          %lu", static_cast<unsigned long>(m_logstart));
    AB_LOG_DEBUG(kComponent, "AG flag:                  %u", static_cast<unsigned>(m_qflags));
    AB_LOG_DEBUG(kComponent, "==========================================");
    AB_LOG_DEBUG(kComponent, "Root inode:               %lu", static_cast<unsigned long>(m_root_inode));
    AB_LOG_DEBUG(kComponent, "Inode size:               %u", static_cast<unsigned>(m_inode_size));
    AB_LOG_DEBUG(kComponent, "m_version2_ftype:         %d", m_version2_ftype ? 1 : 0);
    AB_LOG_DEBUG(kComponent, "Log(blocks in each ag):   %u", static_cast<unsigned>(m_agblocklog));
    AB_LOG_DEBUG(kComponent, "Log(inode size):          %u", static_cast<unsigned>(m_inodepblog));
}

} // namespace agentbackuputils
