/*
 * Fills the bitmap of used device blocks by reading the file system's own trees. Chunk mappings
 * come first, because later logical addresses are turned into device offsets through them; then
 * the extent tree, the super blocks, the reserved start of the device and the log trees add their
 * ranges. The extent and log callbacks pass logical ranges to `markLogicalRange`, which hands each
 * copy to `markDeviceRange`, the place where bytes become blocks. Bits are only set here, and an
 * error stops the work with what was marked so far left in place.
 */
#include <agent-backup-utils/platform/linux/fs/btrfs.h>

#include <agent-backup-utils/platform/linux/fs/btrfs-node.h>

#include <agent-backup-utils/utils/log.h>

#include "bit-range.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";

// The super block and its mirrors.
constexpr std::array<uint64_t, 4> super_blocks = {0x10000, 0x4000000, 0x4000000000, 0x4000000000000};

} // namespace

int Btrfs::readRootTree()
{
    // The system chunks from the super block map the chunk tree itself, so they have to be in
    // place before it can be read.
    if (readSysChunkArray() != 0) {
        return -1;
    }
    // The chunk tree has its address and level in the super block, so a root record is made up
    // from these instead of looked up.
    btrfs_root_item chunk_root{};
    chunk_root.bytenr = _sb.chunk_root;
    chunk_root.level = _sb.chunk_root_level;
    if (readTree(chunk_root, [this](const BtrfsNode& node) { return chunkLeafCb(node); }) != 0) {
        return -1;
    }

    // `physical` is not used further: the call checks that the root tree can be mapped before it
    // is searched.
    uint64_t physical = 0;
    if (mapLogicalAddress(_sb.root, physical) != 0) {
        AB_LOG_ERR(kComponent, "failed to map root tree logical address");
        return -1;
    }
    btrfs_root_item extent_root{};
    if (findRootItem({BTRFS_ROOT_ITEM_KEY, BTRFS_EXTENT_TREE_OBJECTID}, extent_root) != 0) {
        AB_LOG_ERR(kComponent, "failed to find extent tree item");
        return -1;
    }
    if (readTree(extent_root, [this](const BtrfsNode& node) { return extentLeafCb(node); }) != 0) {
        return -1;
    }
    // Mirrors beyond the end of a smaller device are dropped by `markDeviceRange`.
    for (const uint64_t offset : super_blocks) {
        markDeviceRange(offset, BTRFS_SUPER_INFO_SIZE);
    }
    // A boot loader may live in the range before the first chunk.
    markDeviceRange(0, BTRFS_DEVICE_RANGE_RESERVED);
    return readLogTrees();
}

int Btrfs::chunkLeafCb(const BtrfsNode& node)
{
    const int count = static_cast<int>(node.size());
    for (int i = 0; i < count; ++i) {
        const btrfs_item* item = node.itemAt<btrfs_item>(i);
        if (!item) {
            return -1;
        }
        if (item->key.type != BTRFS_CHUNK_ITEM_KEY) {
            continue;
        }
        const auto* chunk = node.itemDataAt<btrfs_chunk>(i);
        if (!chunk) {
            return -1;
        }
        // System chunks came with the super block already.
        if ((chunk->type & BTRFS_BLOCK_GROUP_SYSTEM) == 0 && addMapping(item->key.offset, *chunk, item->size) != 0) {
            return -1;
        }
    }
    return 0;
}

int Btrfs::extentLeafCb(const BtrfsNode& node)
{
    const int count = static_cast<int>(node.size());
    for (int i = 0; i < count; ++i) {
        const btrfs_item* item = node.itemAt<btrfs_item>(i);
        if (!item) {
            return -1;
        }
        uint64_t length = 0;
        if (item->key.type == BTRFS_EXTENT_ITEM_KEY) {
            length = item->key.offset;
        } else if (item->key.type == BTRFS_METADATA_ITEM_KEY) {
            // A metadata key's offset holds the tree level, not a length; such an extent is one
            // node long.
            length = _sb.nodesize;
        } else {
            continue;
        }
        if (length == 0 || markLogicalRange(item->key.object_id, length) != 0) {
            return -1;
        }
    }
    return 0;
}

// Log trees hold what was synced since the last commit: the extent tree lists neither their
// blocks nor the data extents they point to, yet mounting replays them.
int Btrfs::readLogTrees()
{
    // Zero means that there is no log to replay.
    if (_sb.log_root == 0) {
        return 0;
    }
    const int result = walkTree(_sb.log_root, _sb.log_root_level, [this](const BtrfsNode& node) {
        if (markLogicalRange(node.getHeader()->bytenr, _sb.nodesize) != 0) {
            return -1;
        }
        // Inner nodes are marked as used but have no items to search.
        const int count = node.isLeaf() ? static_cast<int>(node.size()) : 0;
        for (int i = 0; i < count; ++i) {
            const btrfs_item* item = node.itemAt<btrfs_item>(i);
            if (item->key.type != BTRFS_ROOT_ITEM_KEY || item->key.object_id != BTRFS_TREE_LOG_OBJECTID) {
                continue;
            }
            const auto* record = node.itemDataAt<btrfs_root_item>(i);
            if (!record) {
                return -1;
            }
            btrfs_root_item log_root{};
            // The record may be shorter than the struct on old file systems; the copy is cut to
            // the item's size and the remaining fields stay zero.
            std::memcpy(&log_root, record, std::min<uint64_t>(item->size, sizeof(log_root)));
            if (walkTree(log_root.bytenr, log_root.level,
                         [this](const BtrfsNode& log_node) { return logTreeNodeCb(log_node); }) != 0) {
                return -1;
            }
        }
        return 0;
    });
    if (result != 0) {
        AB_LOG_ERR(kComponent, "failed to read log tree");
    }
    return result;
}

int Btrfs::logTreeNodeCb(const BtrfsNode& node)
{
    if (markLogicalRange(node.getHeader()->bytenr, _sb.nodesize) != 0) {
        return -1;
    }
    const int count = node.isLeaf() ? static_cast<int>(node.size()) : 0;
    for (int i = 0; i < count; ++i) {
        const btrfs_item* item = node.itemAt<btrfs_item>(i);
        if (item->key.type != BTRFS_EXTENT_DATA_KEY) {
            continue;
        }
        const auto* extent = node.itemDataAt<btrfs_file_extent_item>(i);
        if (!extent) {
            return -1;
        }
        if (extent->type == BTRFS_FILE_EXTENT_INLINE) {
            continue;
        }
        if (item->size < sizeof(btrfs_file_extent_item)) {
            return -1;
        }
        // A zero address is a hole. Otherwise the whole extent on disk is marked, not just the
        // part the file refers to.
        if (extent->disk_bytenr != 0 && markLogicalRange(extent->disk_bytenr, extent->disk_num_bytes) != 0) {
            return -1;
        }
    }
    return 0;
}

int Btrfs::markLogicalRange(uint64_t logical, uint64_t length)
{
    const address_mapping* mapping = findMapping(logical, length);
    if (!mapping) {
        return -1;
    }
    // Every stripe of a single or DUP chunk is a whole copy of it.
    for (const btrfs_stripe& stripe : mapping->stripes) {
        markDeviceRange(stripe.offset + (logical - mapping->logical), length);
    }
    return 0;
}

void Btrfs::markDeviceRange(uint64_t offset, uint64_t length)
{
    const uint64_t sector = _sb.sectorsize;
    const uint64_t block_count = (_sb.total_bytes + sector - 1) / sector;
    if (offset >= _sb.total_bytes || length == 0) {
        return;
    }
    // Partly covered blocks count as used.
    const uint64_t block = offset / sector;
    // Clipped by subtraction so that offset plus length cannot overflow. On a large enough device
    // with 4096-byte sectors, offset 6144 and length 4096 reach byte 10240, so blocks 1 and 2 are
    // marked.
    const uint64_t end_byte = offset + std::min(length, _sb.total_bytes - offset);
    const uint64_t end = std::min(block_count, (end_byte + sector - 1) / sector);
    setBitRange(_bitmap, block, end - block, true);
}

} // namespace agentbackuputils
